/*
 * Decides where an image's asset directory lies and reports it as text, trying the revision's
 * fixed offset first and scanning aligned offsets only when that fails. Each offset goes through
 * directory_valid, which bounds all 50 sections before offset_count walks the offset tables inside
 * them. Nothing is kept between calls.
 */
#include "tests/support/literal_directory.h"

#include <cstddef>
#include <optional>

namespace zuv::test {
namespace {

using Image = std::span<const std::uint8_t>;

constexpr std::uint32_t kTerminator = 0xFFFFFFFF;

// Pairs a data section with the section holding its offsets; the table is read from byte first,
// every step bytes. The row {49, 48, 4, 8} reads section 48 at bytes 4, 12, 20 and so on.
struct Split {
    std::uint32_t data;
    std::uint32_t table;
    std::size_t first;
    std::size_t step;
};
constexpr Split kSplits[] = {
    {0, 1, 0, 4},   {2, 3, 0, 4},   {4, 5, 0, 4},   {6, 7, 0, 4},   {8, 9, 4, 4},   {10, 11, 0, 4}, {12, 13, 0, 4},
    {15, 16, 0, 4}, {21, 20, 0, 4}, {23, 22, 0, 4}, {25, 24, 0, 4}, {27, 26, 0, 4}, {29, 28, 0, 4}, {32, 31, 0, 4},
    {34, 33, 0, 4}, {37, 36, 0, 4}, {39, 38, 0, 4}, {41, 40, 0, 4}, {43, 42, 0, 4}, {49, 48, 4, 8},
};

// A byte range of the image.
struct Range {
    std::size_t start = 0;
    std::size_t size = 0;
};

// Big-endian. Testing at first keeps the subtraction from wrapping.
std::optional<std::uint32_t> word(Image image, std::size_t at) {
    if (at > image.size() || image.size() - at < 4) return std::nullopt;
    return std::uint32_t{image[at]} << 24 | std::uint32_t{image[at + 1]} << 16 | std::uint32_t{image[at + 2]} << 8 |
           std::uint32_t{image[at + 3]};
}

// The offsets the table of `split` holds, or none when splitting fails.
std::optional<std::size_t> offset_count(Image image, const Split& split, Range table, std::size_t data_size) {
    std::size_t count = split.data == 39 ? 1 : 0;  // the implied first offset 0
    std::uint64_t last = 0;
    for (std::size_t position = split.first;; position += split.step) {
        if (table.size < position + 4) return std::nullopt;  // no bounded terminator
        // The dereference relies on directory_valid having bounded every section within the image.
        const std::uint32_t entry = *word(image, table.start + position);
        if (entry == kTerminator) break;
        std::uint64_t offset = entry;
        // The top bit is not part of the offset here.
        if (split.data == 6) offset = entry & 0x7FFFFFFF;
        // These entries count 4-byte units, so 3 means byte 12.
        if (split.data == 15) {
            if (entry > 0x1000000) return std::nullopt;  // overflows
            offset = std::uint64_t{entry} * 4;
        }
        // Offsets may repeat but not fall, and one equal to data_size is still accepted.
        if (offset > data_size || (count > 0 && offset < last)) return std::nullopt;
        last = offset;
        if (++count > 65'536) return std::nullopt;
    }
    // Callers subtract one, so zero must not get out.
    if (count == 0) return std::nullopt;
    return count;
}

bool directory_valid(Image image, std::size_t at) {
    if (word(image, at) != 50u || word(image, at + 4) != 0u) return false;
    Range sections[50];
    for (std::size_t i = 0; i < 50; ++i) {
        // Neighbouring sections share a boundary word: 51 words after the count make the header 4
        // + 204 = 208 bytes, from which offsets are measured.
        const std::optional<std::uint32_t> start = word(image, at + 4 + 4 * i);
        const std::optional<std::uint32_t> end = word(image, at + 8 + 4 * i);
        if (!start || !end || *end < *start) return false;
        sections[i] = {at + 208 + *start, std::size_t{*end} - *start};
        if (sections[i].start + sections[i].size > image.size()) return false;
    }
    std::size_t records[50] = {};
    for (const Split& split : kSplits) {
        const std::optional<std::size_t> count =
            offset_count(image, split, sections[split.table], sections[split.data].size);
        if (!count) return false;
        // N offsets delimit N - 1 records.
        records[split.data] = *count - 1;
    }
    return records[34] >= 178 && records[23] >= 50 && records[39] >= 8;
}

}  // namespace

std::string literal_directory_outcome(Image image, std::string_view revision) {
    std::size_t fixed = 0;
    if (revision == "us.v77") {
        fixed = 969'568;
    } else if (revision == "us.v80") {
        fixed = 970'976;
    } else {
        return "This asset-layout revision has no reviewed adapter.";
    }
    if (image.size() > 67'108'864) return "Asset image exceeds its size limit.";
    // A valid fixed offset wins even if other candidates exist.
    if (directory_valid(image, fixed)) return "found at " + std::to_string(fixed);
    std::optional<std::size_t> found;
    for (std::size_t at = 4'096; at + 208 <= image.size() && at < 2'097'152; at += 4) {
        if (word(image, at) != 50u || word(image, at + 4) != 0u || !directory_valid(image, at)) continue;
        if (found) return "Patch contains ambiguous asset directories.";
        found = at;
    }
    if (!found) return "No structurally valid native asset directory was found in the patch.";
    return "found at " + std::to_string(*found);
}

}  // namespace zuv::test

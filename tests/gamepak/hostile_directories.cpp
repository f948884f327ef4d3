#include "tests/gamepak/hostile_directories.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zuv::test::gamepak {
namespace {

// The offset tables in directory order: table section, the byte of its first
// entry and the step between entries, as the game splits its data sections.
struct Table {
    std::uint32_t section;
    std::size_t first;
    std::size_t step;
};
constexpr Table kTables[] = {
    {1, 0, 4},  {3, 0, 4},  {5, 0, 4},  {7, 0, 4},  {9, 4, 4},  {11, 0, 4}, {13, 0, 4},
    {16, 0, 4}, {20, 0, 4}, {22, 0, 4}, {24, 0, 4}, {26, 0, 4}, {28, 0, 4}, {31, 0, 4},
    {33, 0, 4}, {36, 0, 4}, {38, 0, 4}, {40, 0, 4}, {42, 0, 4}, {48, 4, 8},
};
constexpr std::size_t kHeader = 208;
constexpr std::uint32_t kAudioTable = 38;  // its data section's first offset is implied

std::size_t aligned(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// A table of `entries` zero offsets (all records empty, so any data section
// fits them) ending in the terminator: the last 4 bytes, which a failing
// candidate's span leaves out.
Bytes zero_table(const Table& table, std::size_t entries) {
    const std::size_t stored = table.section == kAudioTable ? entries - 1 : entries;
    Bytes bytes(table.first + table.step * stored + 4, 0);
    put_be32(bytes, bytes.size() - 4, kTerminator);
    return bytes;
}

// Where each section of the shared region starts, relative to the region,
// and the region's size: the tables in section order, each followed by `gap`
// zero bytes that belong to the next section, every other section empty.
struct Region {
    std::array<std::size_t, kSectionCount + 1> starts{};
    std::size_t gap = 0;
    Bytes bytes;
};

Region shared_region(std::size_t entries, std::size_t gap) {
    Region region;
    region.gap = gap;
    std::size_t table = 0;
    for (std::uint32_t section = 0; section < kSectionCount; ++section) {
        region.starts[section] = region.bytes.size();
        if (table < std::size(kTables) && kTables[table].section == section) {
            const Bytes bytes = zero_table(kTables[table++], entries);
            region.bytes.insert(region.bytes.end(), bytes.begin(), bytes.end());
            region.bytes.resize(region.bytes.size() + gap);
        }
    }
    region.starts[kSectionCount] = region.bytes.size();
    return region;
}

void lay_out_valid(Bytes& image, std::uint32_t position, const Description& valid) {
    const std::array<Bytes, kSectionCount> sections = lay_out_sections(valid);
    put_be32(image, position, kSectionCount);
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < kSectionCount; ++i) {
        put_be32(image, position + 4 + 4 * i, static_cast<std::uint32_t>(offset));
        if (position + kHeader + offset + sections[i].size() > image.size())
            throw std::invalid_argument("the valid directory does not fit in the image");
        std::copy(sections[i].begin(), sections[i].end(), image.begin() + position + kHeader + offset);
        offset += sections[i].size();
    }
    put_be32(image, position + 4 + 4 * kSectionCount, static_cast<std::uint32_t>(offset));
}

std::size_t valid_extent(const Description& valid) {
    std::size_t total = kHeader;
    for (const Bytes& section : lay_out_sections(valid)) total += section.size();
    return total;
}

}  // namespace

HostileShape decoys_before_directory() {
    HostileShape shape;
    shape.tables = CandidateTables::lengthening;
    shape.candidates = 14;
    shape.entries = 65'534;
    shape.size = kImageSize;
    shape.stride = 256;
    shape.directory = 7'680;
    return shape;
}

HostileShape decoys_after_directory() {
    HostileShape shape = decoys_before_directory();
    shape.candidates = 20;
    shape.first_candidate = 131'072;
    shape.directory = 4'096;
    return shape;
}

Bytes hostile_image(const Description& valid, const HostileShape& shape) {
    const std::size_t candidates_end = shape.first_candidate + shape.stride * shape.candidates;
    std::size_t end = candidates_end;
    if (shape.directory != 0) {
        const std::size_t directory_end = shape.directory + valid_extent(valid);
        if (shape.directory % 4 != 0 || (shape.directory < candidates_end && directory_end > shape.first_candidate))
            throw std::invalid_argument("the valid directory must lie before or after the candidates, 4-aligned");
        end = std::max(end, directory_end);
    }
    Bytes image(shape.size, 0);
    put_be32(image, 0, kImageHeaderWord);
    if (shape.directory != 0) lay_out_valid(image, shape.directory, valid);

    // The tables lie after everything else; shifted candidates read up to
    // 4 bytes per candidate past the region, which stays zero. Lengthening
    // candidates end their tables inside the gap after each.
    const std::size_t gap = shape.tables == CandidateTables::lengthening ? 4 * shape.candidates : 0;
    const Region region = shared_region(shape.entries, gap);
    const std::size_t base = aligned(end, 4'096);
    if (base + region.bytes.size() + 4 * shape.candidates > image.size())
        throw std::invalid_argument("the candidate tables do not fit in the image");
    std::copy(region.bytes.begin(), region.bytes.end(), image.begin() + base);
    // All but one kind of candidate fail at the last table: it loses its terminator.
    if (shape.tables != CandidateTables::failing_in_turn)
        put_be32(image, base + region.starts[49] - gap - 4, 0);

    for (std::size_t k = 0; k < shape.candidates; ++k) {
        const std::size_t at = shape.first_candidate + shape.stride * k;
        const std::size_t shift = shape.tables == CandidateTables::shifted ? 4 * k : 0;
        std::array<std::size_t, kSectionCount + 1> starts = region.starts;
        if (shape.tables == CandidateTables::failing_in_turn) {
            // The failing table's span stops short of its terminator; the
            // section after it (never a table) starts 4 bytes early instead.
            starts[kTables[k % std::size(kTables)].section + 1] -= 4;
        }
        if (shape.tables == CandidateTables::lengthening) {
            // Every table's span takes k words of its gap: the same entries
            // as every other candidate's, in a span of its own.
            for (const Table& table : kTables) starts[table.section + 1] -= gap - 4 * k;
        }
        put_be32(image, at, kSectionCount);
        put_be32(image, at + 4, 0);  // section 0 runs from the header to the region
        for (std::uint32_t i = 1; i <= kSectionCount; ++i)
            put_be32(image, at + 4 + 4 * i, static_cast<std::uint32_t>(base + shift + starts[i] - (at + kHeader)));
    }
    return image;
}

}  // namespace zuv::test::gamepak

/*
 * Builds synthetic Game Pak images in memory from a Description of records, so that a test can
 * change a record and have matching offset tables follow. The build covers the image with
 * pseudo-random bytes, writes the header word, joins records into sections, derives table sections
 * from their data sections, lays the result out behind a directory at the requested positions and
 * applies raw edits last. Two functions supply starting descriptions, a full stock one and a
 * minimal one, and a finished image can be reordered into another byte order. Inconsistent input
 * is reported by throwing std::invalid_argument.
 */
#include "tests/gamepak/synthetic_gamepak.h"

#include "tests/gamepak/synthetic_content.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/compressed_asset.h"

namespace zuv::test::gamepak {
namespace {

// How the game splits a data section: by the table in its neighbouring
// section, entries from byte `first` on, `step` bytes apart.
struct TableSplit {
    std::uint32_t data;
    std::uint32_t table;
    // Section 9's table opens with a lead word, so its entries start at byte 4; section 48 holds
    // key and offset pairs, so its offsets sit at bytes 4, 12, 20 and on.
    std::size_t first;
    std::size_t step;
};
constexpr TableSplit kTableSplits[] = {
    {0, 1, 0, 4},    {2, 3, 0, 4},    {4, 5, 0, 4},    {6, 7, 0, 4},    {8, 9, 4, 4},
    {10, 11, 0, 4},  {12, 13, 0, 4},  {15, 16, 0, 4},  {21, 20, 0, 4},  {23, 22, 0, 4},
    {25, 24, 0, 4},  {27, 26, 0, 4},  {29, 28, 0, 4},  {32, 31, 0, 4},  {34, 33, 0, 4},
    {37, 36, 0, 4},  {39, 38, 0, 4},  {41, 40, 0, 4},  {43, 42, 0, 4},  {49, 48, 4, 8},
};
// The section count word, one offset per section and a closing offset. Section bytes start right
// behind it, and the directory's offsets count from there.
constexpr std::size_t kDirectoryHeader = 4 + 4 * (kSectionCount + 1);
constexpr std::uint32_t kCompressedSections[] = {21, 27, 29, 32};
// Gets no filler record in stock_description. An empty section shows in the directory as two equal
// offsets in a row.
constexpr std::uint32_t kEmptyStockSection = 47;

// Null means that no table cuts this section into records, which limits it to one record in
// section_bytes.
const TableSplit* split_of_data(std::uint32_t section) {
    for (const TableSplit& split : kTableSplits)
        if (split.data == section) return &split;
    return nullptr;
}

const TableSplit* split_of_table(std::uint32_t section) {
    for (const TableSplit& split : kTableSplits)
        if (split.table == section) return &split;
    return nullptr;
}

void append_be32(Bytes& bytes, std::uint32_t value) {
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::uint32_t narrow_offset(std::size_t offset) {
    // An offset equal to the terminator would read as the end of the table, so equality is refused
    // as well.
    if (offset >= kTerminator) throw std::invalid_argument("section too large for a 32-bit offset");
    return static_cast<std::uint32_t>(offset);
}

Bytes concatenated(const std::vector<Bytes>& records) {
    Bytes bytes;
    for (const Bytes& record : records) bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

// The table the game would hold for these records: n + 1 offsets (record k
// runs from offset k to offset k + 1), then the terminator.
Bytes offset_table(const Description& description, const TableSplit& split) {
    // Records of 16 and 20 bytes give the offsets 0, 16, 36. Section 39 stores 16, 36, and section
    // 15 counts in words and stores 0, 4, 9; the terminator follows in both. Without records the
    // list is still the single offset 0.
    const std::vector<Bytes>& records = description.records[split.data];
    std::vector<std::uint32_t> offsets{0};
    std::size_t end = 0;
    // The running end of one record is the start of the next, so the last value pushed closes the
    // final record.
    for (const Bytes& record : records) offsets.push_back(narrow_offset(end += record.size()));

    Bytes table;
    if (split.data == 8) append_be32(table, description.section8_lead_word);
    // Section 39's first offset is implied, not stored.
    const std::size_t skipped = split.data == 39 ? 1 : 0;
    for (std::size_t k = skipped; k < offsets.size(); ++k) {
        std::uint32_t entry = offsets[k];
        if (split.data == 6 && description.section6_flagged) entry |= 0x80000000;
        if (split.data == 15) {
            if (entry % 4 != 0) throw std::invalid_argument("section 15 records must be whole words");
            entry /= 4;
        }
        if (split.data == 49) append_be32(table, description.section49_pair_key + static_cast<std::uint32_t>(k));
        append_be32(table, entry);
    }
    // The terminator needs a key of its own, or the last 8-byte pair would be half written. With
    // two records the offsets carry key + 0 to key + 2 and the terminator key + 3.
    if (split.data == 49) append_be32(table, description.section49_pair_key + static_cast<std::uint32_t>(offsets.size()));
    append_be32(table, kTerminator);
    return table;
}

Bytes section_bytes(const Description& description, std::uint32_t section) {
    // Raw bytes win over records and skip the checks below. A raw data section leaves its table
    // derived from the records, so a test can make the two disagree.
    if (const auto raw = description.raw_sections.find(section); raw != description.raw_sections.end())
        return raw->second;
    const std::vector<Bytes>& records = description.records[section];
    if (const TableSplit* split = split_of_table(section)) {
        if (!records.empty()) throw std::invalid_argument("a table section is written from its data section");
        return offset_table(description, *split);
    }
    // Joining several records here would lose their boundaries, since no table would say where
    // they meet.
    if (split_of_data(section) == nullptr && records.size() > 1)
        throw std::invalid_argument("a section without a table holds at most one record");
    return concatenated(records);
}

// Deterministic, revision-dependent bytes standing in for the executable.
void fill(Bytes& image, std::string_view revision) {
    std::uint64_t state = 0xcbf29ce484222325;  // FNV-1a of the revision id seeds xorshift64*
    for (char c : revision) state = (state ^ static_cast<std::uint8_t>(c)) * 0x100000001b3;
    // Each step yields eight bytes, lowest first; the inner bound cuts the last word short when
    // the size is not a multiple of 8.
    for (std::size_t i = 0; i < image.size(); i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t word = state * 0x2545F4914F6CDD1D;
        for (std::size_t b = 0; b < 8 && i + b < image.size(); ++b) image[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

void check_range(const Bytes& image, std::size_t offset, std::size_t length, const char* what) {
    // Subtracting after the first test avoids the wrap-around that offset + length could suffer
    // with a huge length.
    if (offset > image.size() || length > image.size() - offset) throw std::invalid_argument(what);
}

void lay_out_directory(Bytes& image, std::uint32_t position, const std::array<Bytes, kSectionCount>& sections) {
    std::size_t total = 0;
    for (const Bytes& section : sections) total += section.size();
    // Bytes 0 to 3 hold the image's header word, which a lower position would overwrite.
    if (position % 4 != 0 || position < 4) throw std::invalid_argument("a directory needs a 4-aligned position after the header word");
    // Must precede the writes: std::copy below does no bounds checking of its own.
    check_range(image, position, kDirectoryHeader + total, "directory does not fit in the image");
    put_be32(image, position, kSectionCount);
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < kSectionCount; ++i) {
        put_be32(image, position + 4 + 4 * i, narrow_offset(offset));
        std::copy(sections[i].begin(), sections[i].end(), image.begin() + position + kDirectoryHeader + offset);
        offset += sections[i].size();
    }
    // The closing offset gives the last section an end, so a section's length is the next offset
    // minus its own.
    put_be32(image, position + 4 + 4 * kSectionCount, narrow_offset(offset));
}

}  // namespace

std::uint32_t fixed_directory_offset(std::string_view revision) {
    if (revision == "us.v77") return 969'568;
    if (revision == "us.v80") return 970'976;
    throw std::invalid_argument("unknown revision");
}

Bytes patterned(std::uint32_t section, std::size_t index, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t j = 0; j < size; ++j) {
        // Section, index and byte position occupy separate bits while index and position stay
        // below 4096: byte 5 of record 2 in section 27 starts from 0x1B002005. The steps below mix
        // these bits so that the low byte kept depends on all three.
        std::uint32_t x = section << 24 ^ static_cast<std::uint32_t>(index) << 12 ^ static_cast<std::uint32_t>(j);
        x ^= x >> 16;
        x *= 0x7feb352d;
        x ^= x >> 15;
        bytes[j] = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

Description stock_description(std::string_view revision) {
    Description description;
    description.revision = std::string(revision);
    description.directories = {fixed_directory_offset(revision)};
    // Record sizes vary (16..28 bytes, whole words) so that neighbouring
    // records never share a boundary by accident.
    const auto size_of = [](std::uint32_t section, std::size_t k) { return 16 + 4 * ((section + k) % 4); };
    for (const TableSplit& split : kTableSplits) {
        std::size_t count = kStockRecords;
        if (split.data == 34) count = kStockObjectHeaders;
        if (split.data == 23) count = kStockLevelHeaders;
        if (split.data == 39) count = kStockAudioRecords;
        if (split.data == 4) count = kStockTextures2d + (revision == "us.v80" ? kUsV80ExtraTextures2d : 0);
        // Filler for these sections goes through compress_asset, so that code which decompresses
        // their records finds valid input.
        const bool compressed = std::find(std::begin(kCompressedSections), std::end(kCompressedSections), split.data) !=
                                std::end(kCompressedSections);
        for (std::size_t k = 0; k < count; ++k) {
            if (split.data == 21) {
                description.records[21].push_back(compress_asset(Bytes(16)));  // an empty object map
            } else if (compressed) {
                description.records[split.data].push_back(compress_asset(patterned(split.data, k, 64)));
            } else {
                description.records[split.data].push_back(patterned(split.data, k, size_of(split.data, k)));
            }
        }
    }
    // Sections outside the table scheme get one record. Table sections must stay empty here,
    // because section_bytes throws if they hold records.
    for (std::uint32_t section = 0; section < kSectionCount; ++section) {
        if (split_of_data(section) || split_of_table(section) || section == kEmptyStockSection) continue;
        description.records[section].push_back(patterned(section, 0, size_of(section, 0)));
    }
    // Runs last because it replaces filler laid down above; in section 39 it writes some records
    // and keeps the filler of the others.
    add_stock_content(description);
    return description;
}

std::array<Bytes, kSectionCount> lay_out_sections(const Description& description) {
    std::array<Bytes, kSectionCount> sections;
    for (std::uint32_t section = 0; section < kSectionCount; ++section)
        sections[section] = section_bytes(description, section);
    return sections;
}

Bytes build(const Description& description) {
    if (description.size < 4) throw std::invalid_argument("an image holds at least its header word");
    Bytes image(description.size);
    fill(image, description.revision);
    put_be32(image, 0, kImageHeaderWord);

    const std::array<Bytes, kSectionCount> sections = lay_out_sections(description);
    std::size_t extent = kDirectoryHeader;
    for (const Bytes& section : sections) extent += section.size();
    // Sorting a copy means that comparing neighbours is enough to find an overlap. Positions
    // exactly one extent apart are accepted, and a duplicate position, with a distance of 0, is
    // refused.
    std::vector<std::uint32_t> positions = description.directories;
    std::sort(positions.begin(), positions.end());
    for (std::size_t i = 1; i < positions.size(); ++i)
        if (positions[i] - positions[i - 1] < extent) throw std::invalid_argument("directories overlap");
    for (std::uint32_t position : positions) lay_out_directory(image, position, sections);

    // Edits come after the directories, so they can overwrite any byte already laid out, the
    // header word included. Where edits overlap, the later one wins.
    for (const RawEdit& edit : description.edits) {
        check_range(image, edit.offset, edit.bytes.size(), "edit outside the image");
        std::copy(edit.bytes.begin(), edit.bytes.end(), image.begin() + edit.offset);
    }
    return image;
}

// Turns bytes A B C D into B A D C for pairs_swapped and D C B A for words_reversed; applying the
// same order twice restores the input. The size check holds for canonical order too, although that
// leaves the bytes as they are.
Bytes in_byte_order(Bytes image, ByteOrder order) {
    if (image.size() % 4 != 0) throw std::invalid_argument("image size is not a multiple of 4");
    for (std::size_t i = 0; order != ByteOrder::canonical && i < image.size(); i += 4) {
        if (order == ByteOrder::pairs_swapped) {
            std::swap(image[i], image[i + 1]);
            std::swap(image[i + 2], image[i + 3]);
        } else {
            std::swap(image[i], image[i + 3]);
            std::swap(image[i + 1], image[i + 2]);
        }
    }
    return image;
}

Description minimal_description(std::string_view revision) {
    Description description;
    description.revision = std::string(revision);
    // Two records of 4 and 8 bytes give a plain table 0, 4, 12 and the terminator. The assignments
    // below replace this pair in sections 34, 23 and 39, so they have to follow the loop.
    for (const TableSplit& split : kTableSplits) description.records[split.data] = {Bytes(4, 1), Bytes(8, 2)};
    description.records[34].assign(kStockObjectHeaders, Bytes(4, 0x34));
    description.records[23].assign(kStockLevelHeaders, Bytes(4, 0x23));
    description.records[39].assign(kStockAudioRecords, Bytes(8, 0x39));
    description.records[30] = {Bytes(12, 3)};
    return description;
}

Bytes synthetic_image(std::string_view revision, ByteOrder order) {
    return in_byte_order(build(stock_description(revision)), order);
}

std::optional<ByteOrder> parse_byte_order(std::string_view name) {
    if (name == "canonical") return ByteOrder::canonical;
    if (name == "pairs-swapped") return ByteOrder::pairs_swapped;
    if (name == "words-reversed") return ByteOrder::words_reversed;
    return std::nullopt;
}

Bytes be32_words(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (std::uint32_t word : words) append_be32(bytes, word);
    return bytes;
}

void put_be32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    // Overwrites four existing bytes and does not grow the buffer; a word that would run past the
    // end throws before anything is written.
    check_range(bytes, offset, 4, "word outside the buffer");
    bytes[offset] = static_cast<std::uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<std::uint8_t>(value);
}

}  // namespace zuv::test::gamepak

/*
 * Presents an asset bank as numbered sections made of runs, small descriptors that point at bytes
 * held elsewhere, and serves byte ranges out of them. `build` first gives each section its stock
 * bytes, then replaces the overridden ones with packed records and writes the matching offset
 * tables. Reads afterwards check section and range against `sizes`, and `walk_runs` cuts the range
 * into pieces that are copied plainly or placed into word-swapped RDRAM. `Address` carries a
 * section and offset back to `read`.
 */
#include "mods/legacy_asset_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace zuv::mods {
namespace {

constexpr std::uint64_t kSectionBudget = 67'108'864;  // a virtual section, and a single read
constexpr std::uint64_t kAddressBudget = 268'435'456;
// Closes a generated offset table, after the end offset of the last record.
constexpr std::uint32_t kTableEnd = 0xFFFFFFFF;
constexpr std::uint32_t kModelAnimations = 30;
// Section 39's table starts with the end of its first record: the 0 before it is implied.
constexpr std::uint32_t kImplicitStartSection = 39;

constexpr const char* kNoAdapter = "Overridden section has no coherent directory adapter.";

using Runs = std::vector<AssetDirectory::BackingRange>;

void check_section(std::uint32_t section) {
    if (section >= AssetDirectory::kSectionCount) throw Error("Invalid asset directory section.");
}

void check_range(std::uint64_t section_size, std::uint64_t offset, std::uint64_t size) {
    // The offset is tested first so that the subtraction cannot wrap. In a section of 100 bytes,
    // offset 90 allows at most 10 bytes, and offset 100 allows only an empty range.
    if (offset > section_size || size > std::min(section_size - offset, kSectionBudget))
        throw Error("Asset DMA range exceeds its immutable section.");
}

// Where the game reads the offset table of an overridden section.
std::optional<std::uint32_t> table_section_of(std::uint32_t section) {
    // No section returned here is itself a case, and no two cases return the same one, so a
    // generated table never replaces packed records or another table.
    switch (section) {
    case 21: case 23: case 27: case 29: case 32: case 34: case 39:
        return section - 1;
    case 2: case 4: case 12:
        return section + 1;
    default:
        return std::nullopt;
    }
}

// A section of one run; an empty section has none.
Runs single_run(ByteSpan bytes) {
    if (bytes.empty()) return {};
    return {{0, bytes.data(), bytes.size()}};
}

// Hands `sink` the pieces of [offset, offset + size) in order, as
// (position in the transfer, first byte, length).
template <typename Sink>
void walk_runs(const Runs& runs, std::uint64_t offset, std::uint64_t size, Sink&& sink) {
    // Finds the first run that starts after the offset; the one before it is the run that holds
    // the offset. With runs starting at 0 and 10, offset 10 selects the second.
    auto run = std::upper_bound(runs.begin(), runs.end(), offset,
                                [](std::uint64_t at, const AssetDirectory::BackingRange& r) { return at < r.start; });
    if (run == runs.begin()) throw Error("Asset directory has no backing bytes for this address.");
    --run;
    std::uint64_t done = 0;
    for (; run != runs.end() && done < size; ++run) {
        // After the first piece the offset equals the end of the previous run, so a gap between
        // runs shows up as an offset below `run->start`.
        if (offset < run->start || offset - run->start > run->size)
            throw Error("Asset directory contains an unbacked range.");
        const std::uint64_t skip = offset - run->start;
        // With runs of 10 and 6 bytes, offset 8 and size 5 give the sink (0, first + 8, 2), then
        // (2, second, 3).
        const std::uint64_t length = std::min(run->size - skip, size - done);
        if (length == 0) continue;
        sink(done, run->data + skip, length);
        done += length;
        offset += length;
    }
    if (done < size) throw Error("Asset directory could not satisfy the complete DMA.");
}

// Copies `words` 32-bit words, each with its four bytes reversed.
void reverse_words_portable(std::uint8_t* to, const std::uint8_t* from, std::uint64_t words) {
    for (; words != 0; --words, to += 4, from += 4) {
        std::uint32_t word;
        // Going through memcpy lets both pointers have any alignment; the source often follows a
        // record of arbitrary length.
        std::memcpy(&word, from, 4);
        word = __builtin_bswap32(word);
        std::memcpy(to, &word, 4);
    }
}

#if defined(__x86_64__)
// x86-64 promises only SSE2, which has no byte shuffle; with SSSE3 one
// shuffle reverses four words, with AVX2 eight, which keeps a transfer near
// the speed of a copy.
using Block = std::uint8_t __attribute__((vector_size(16)));
using WideBlock = std::uint8_t __attribute__((vector_size(32)));

__attribute__((target("ssse3"))) void reverse_words_ssse3(std::uint8_t* to, const std::uint8_t* from,
                                                          std::uint64_t words) {
    for (; words >= 4; words -= 4, to += sizeof(Block), from += sizeof(Block)) {
        Block block;
        std::memcpy(&block, from, sizeof block);
        // Byte i of the result is byte i XOR 3 of the source, the same mapping the byte-wise path
        // in `place_in_rdram` uses.
        block = __builtin_shufflevector(block, block, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        std::memcpy(to, &block, sizeof block);
    }
    // Zero to three words remain, too few for a block.
    reverse_words_portable(to, from, words);
}

__attribute__((target("avx2"))) void reverse_words_avx2(std::uint8_t* to, const std::uint8_t* from,
                                                        std::uint64_t words) {
    for (; words >= 8; words -= 8, to += sizeof(WideBlock), from += sizeof(WideBlock)) {
        WideBlock block;
        std::memcpy(&block, from, sizeof block);
        // Each half is shuffled within its own 16 bytes, which suits AVX2, whose byte shuffle does
        // not cross that boundary.
        block = __builtin_shufflevector(block, block, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 19, 18,
                                        17, 16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28);
        std::memcpy(to, &block, sizeof block);
    }
    reverse_words_ssse3(to, from, words);  // AVX2 has SSSE3: the narrower block takes the rest
}
#endif

void reverse_words(std::uint8_t* to, const std::uint8_t* from, std::uint64_t words) {
#if defined(__x86_64__)
    // The choice is made at run time, widest first, because the file may be built for a baseline
    // without either extension. All three paths give identical bytes.
    if (__builtin_cpu_supports("avx2")) return reverse_words_avx2(to, from, words);
    if (__builtin_cpu_supports("ssse3")) return reverse_words_ssse3(to, from, words);
#endif
    reverse_words_portable(to, from, words);
}

// Guest byte address a lies at index a XOR 3 of RDRAM held as host-order
// 32-bit words, so a whole aligned word is its four bytes reversed.
void place_in_rdram(std::uint8_t* rdram, std::uint64_t address, const std::uint8_t* bytes, std::uint64_t size) {
    // Steps byte by byte up to a word boundary. For address 6 and size 7, two bytes go to indices
    // 5 and 4, the word at 8 is copied reversed, and the last byte goes to index 15.
    for (; size != 0 && address % 4 != 0; --size) rdram[address++ ^ 3] = *bytes++;
    const std::uint64_t words = size / 4;
    reverse_words(rdram + address, bytes, words);
    address += 4 * words;
    bytes += 4 * words;
    // The tail lands in the upper indices of its word, beyond the plain end of the transfer, while
    // the other bytes of that word stay as they were.
    for (size -= 4 * words; size != 0; --size) rdram[address++ ^ 3] = *bytes++;
}

}  // namespace

std::shared_ptr<const AssetDirectory> AssetDirectory::build(std::shared_ptr<const AssetBank> bank) {
    if (!bank) throw Error("An immutable bank is required to build an asset directory.");
    auto directory = std::make_shared<AssetDirectory>(Passkey{});
    // The directory takes the bank before any run is made, since the runs hold bare pointers into
    // its storage.
    directory->bank = std::move(bank);
    const AssetBank& source = *directory->bank;
    // The stock pass must finish before any table is generated. Section 2 puts its table in
    // section 3, which a single combined pass would then overwrite with stock bytes.
    for (std::uint32_t s = 0; s < kSectionCount; ++s) {
        const ByteSpan stock = source.stock_section(s);
        directory->ranges[s] = single_run(stock);
        directory->sizes[s] = stock.size();
    }

    for (std::uint32_t s = 0; s < kSectionCount; ++s) {
        if (!source.overrides_section(s)) continue;
        if (s == kModelAnimations) {
            if (!source.augmented) throw Error(kNoAdapter);
            // This section is served as its one record, with no neighbouring table generated.
            const ByteSpan table = source.record(kModelAnimations, 0);
            directory->ranges[s] = single_run(table);
            directory->sizes[s] = table.size();
            continue;
        }
        const std::optional<std::uint32_t> table_section = table_section_of(s);
        if (!table_section) throw Error(kNoAdapter);

        Runs& runs = directory->ranges[s];
        runs.clear();
        Bytes table;
        // Records of 8, 0 and 4 bytes give the table 0, 8, 8, 12, end mark; in section 39 the same
        // records give 8, 8, 12, end mark.
        if (s != kImplicitStartSection) append_be32(table, 0);
        std::uint64_t offset = 0;
        const std::uint64_t count = source.record_count(s);
        for (std::uint64_t r = 0; r < count; ++r) {
            const ByteSpan bytes = source.record(s, static_cast<std::uint32_t>(r));
            // `offset` never passes the budget, so the subtraction cannot wrap and the offsets
            // written below fit in 32 bits.
            if (kSectionBudget - offset < bytes.size()) throw Error("Virtual asset section exceeds its address budget.");
            // An empty record gets no run but still gets its table entry, so the records after it
            // keep their numbers.
            if (!bytes.empty()) runs.push_back({offset, bytes.data(), bytes.size()});
            offset += bytes.size();
            append_be32(table, static_cast<std::uint32_t>(offset));
        }
        append_be32(table, kTableEnd);
        directory->sizes[s] = offset;
        Bytes& stored = directory->tables[*table_section];
        // The table must reach its final place before `single_run` takes its address. The
        // directory can be neither copied nor moved, so that pointer stays valid as long as the
        // stored table is left alone.
        stored = std::move(table);
        directory->ranges[*table_section] = single_run(stored);
        directory->sizes[*table_section] = stored.size();
    }

    std::uint64_t total = 0;
    // Generated tables count towards this total as well as the records and stock sections.
    for (std::uint64_t size : directory->sizes) total += size;
    if (total > kAddressBudget) throw Error("Asset directory exceeds its total address budget.");
    return directory;
}

std::uint64_t AssetDirectory::section_size(std::uint32_t section) const {
    check_section(section);
    return sizes[section];
}

Bytes AssetDirectory::read(std::uint32_t section, std::uint64_t offset, std::uint64_t size) const {
    check_section(section);
    check_range(sizes[section], offset, size);
    // An empty section has no run, and `walk_runs` would throw for it even when nothing is asked
    // for.
    if (size == 0) return {};
    Bytes bytes(size);
    walk_runs(ranges[section], offset, size, [&](std::uint64_t at, const std::uint8_t* data, std::uint64_t length) {
        std::memcpy(bytes.data() + at, data, length);
    });
    return bytes;
}

void AssetDirectory::copy_to_guest(std::uint32_t section, std::uint64_t offset, std::span<std::uint8_t> rdram,
                                   std::uint32_t destination, std::uint64_t size) const {
    check_section(section);
    check_range(sizes[section], offset, size);
    // The mask leaves out bit 31, so 0x00001000 and 0x80001000 both pass. KSEG1 has bit 29 set and
    // needs the test below.
    const bool physical_or_kseg0 = (destination & 0x60000000) == 0;
    const bool kseg1 = (destination & 0xE0000000) == 0xA0000000;
    if (!physical_or_kseg0 && !kseg1) throw Error("Asset DMA destination is not physical/KSEG RDRAM.");
    // Drops the segment bits: 0xA0001000 becomes 0x1000.
    const std::uint64_t physical = destination & 0x1FFFFFFF;
    // Whole words are required because index XOR 3 may lie up to three bytes past the plain
    // address. `physical` is compared first so that the subtraction cannot wrap.
    if (rdram.size() % 4 != 0 || physical > rdram.size() || rdram.size() - physical < size)
        throw Error("Asset DMA destination exceeds RDRAM.");
    if (size == 0) return;
    walk_runs(ranges[section], offset, size, [&](std::uint64_t at, const std::uint8_t* data, std::uint64_t length) {
        place_in_rdram(rdram.data(), physical + at, data, length);
    });
}

AssetDirectory::Address AssetDirectory::address(std::uint32_t section, std::uint64_t offset) const {
    check_section(section);
    if (offset > sizes[section]) throw Error("Asset address is outside its section.");
    // `shared_from_this` needs an owning shared_ptr, which `build` provides through make_shared.
    return {shared_from_this(), section, offset};
}

Bytes AssetDirectory::Address::read(std::uint64_t size) const {
    if (!owner) throw Error("Asset address has no live owner.");
    return owner->read(section, offset, size);
}

}  // namespace zuv::mods

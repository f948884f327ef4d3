// The cartridge view of a bank: stock sections as they are, overridden
// sections packed anew with offset tables in the game's own format (checked
// against the synthetic builder's layout and the native record splitting),
// reads and guest DMA with their refusals, and how long handles keep a
// bank alive.
#include "mods/legacy_asset_directory.h"

#include <gtest/gtest.h>

#include "mods/asset_directory.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using test::error_of;
using Bank = std::shared_ptr<const AssetBank>;
using Directory = std::shared_ptr<const AssetDirectory>;
using Layout = std::array<Bytes, AssetDirectory::kSectionCount>;

// Each test builds an AssetDirectory from a stock, derived, augmented or budget-filling bank and
// compares what it hands out with bytes worked out another way. The layout tests change a
// synthetic description and a RecordMap in step, so the lay-out of the description predicts every
// section read back from the bank. The DMA tests then take directory reads as the source bytes and
// check only where they land in RDRAM. Refusals are compared by exact message through error_of.
// The stock and derived fixtures are built once and shared as const, while the lifetime test makes
// banks of its own so that it can watch them die.
constexpr std::uint64_t k64MiB = 67'108'864;
constexpr std::size_t kRdram = 8'388'608;
constexpr const char* kInvalidSection = "Invalid asset directory section.";
constexpr const char* kRange = "Asset DMA range exceeds its immutable section.";
constexpr const char* kNotRdram = "Asset DMA destination is not physical/KSEG RDRAM.";
constexpr const char* kExceedsRdram = "Asset DMA destination exceeds RDRAM.";
constexpr const char* kSectionBudget = "Virtual asset section exceeds its address budget.";
constexpr const char* kTotalBudget = "Asset directory exceeds its total address budget.";
// error_of gives this text when the call raises nothing, so accepted and refused cases can sit in
// one table and go through the same comparison.
constexpr const char* kAccepted = "(no error)";
constexpr std::uint32_t kScopedSections[] = {2, 4, 12, 21, 23, 27, 29, 32, 39};

const Bank& stock() {
    // The static keeps one stock bank for the whole run. Tests depend on getting the same
    // instance: the check that range 0 of section 27 points at stock()->record(27, 0) compares
    // addresses, which a second image would not share.
    static const Bank bank = AssetBank::stock(gp::synthetic_image("us.v77"));
    return bank;
}

std::string scope_of(char digit) { return std::string(64, digit); }

Bytes filler(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // The cast wraps modulo 256, and since 7 is odd the pattern repeats only after 256 bytes.
    // Neighbours differ, so a byte that is shifted or swapped within its word shows up: seed 0x5A
    // gives 0x5A, 0x61, 0x68 and so on.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return bytes;
}

// Every section, read whole through the directory.
Layout read_all(const AssetDirectory& directory) {
    Layout layout;
    for (std::uint32_t s = 0; s < AssetDirectory::kSectionCount; ++s)
        layout[s] = directory.read(s, 0, directory.section_size(s));
    return layout;
}

std::array<ByteSpan, AssetDirectory::kSectionCount> spans_of(const Layout& layout) {
    // The spans only view the vectors in `layout`, so the layout has to outlive both this array
    // and the records split from it.
    std::array<ByteSpan, AssetDirectory::kSectionCount> spans;
    for (std::uint32_t s = 0; s < AssetDirectory::kSectionCount; ++s) spans[s] = layout[s];
    return spans;
}

void expect_layout(const Layout& actual, const Layout& expected) {
    for (std::uint32_t s = 0; s < AssetDirectory::kSectionCount; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(actual[s].size(), expected[s].size());
        // Wrapping the comparison in EXPECT_TRUE keeps a mismatch from printing whole sections;
        // the traced section number and the size check above tell where to look.
        EXPECT_TRUE(actual[s] == expected[s]);
    }
}

// Splitting the laid-out sections as the game's own directory is split gives
// back exactly the bank's records.
void expect_records_split_back(const Layout& layout, const AssetBank& bank, std::uint32_t section) {
    SCOPED_TRACE(section);
    // All sections are passed, not just the one being split, because a section's offset table is a
    // section of its own: 26 serves 27, 38 serves 39 and 13 serves 12.
    const std::vector<ByteSpan> records = split_records(spans_of(layout), section);
    // The fatal assertion leaves this helper before the loop could ask the bank for a record index
    // it does not have. The calling test still goes on.
    ASSERT_EQ(records.size(), bank.record_count(section));
    for (std::uint32_t r = 0; r < records.size(); ++r) {
        const ByteSpan expected = bank.record(section, r);
        // The four-iterator form of std::equal also fails on different lengths, so a record that
        // is split too short or too long is caught without a size check.
        EXPECT_TRUE(std::equal(records[r].begin(), records[r].end(), expected.begin(), expected.end())) << r;
    }
}

// A derived bank replacing record 1 of every scoped section with bytes of a
// new size, and the description of an image that holds the same records.
struct Derived {
    // Starts as the unchanged stock description; the constructor then edits it alongside the
    // override map, so that both describe the same content.
    gp::Description description = gp::stock_description("us.v77");
    Bank bank;
    Derived() {
        RecordMap overrides;
        for (std::uint32_t s : kScopedSections) {
            // The size depends on the section, 7 bytes in section 2 and 32 in section 27, so the
            // offsets after record 1 move by different amounts.
            // ReadsJoinRecordsAndStopAtTheSection uses the 5 + 27 in its arithmetic.
            Bytes replacement = filler(5 + s, static_cast<std::uint8_t>(s));
            // The copy has to come before the move on the next line, which gives the bytes away.
            description.records[s][1] = replacement;
            overrides[{s, 1}] = std::move(replacement);
        }
        bank = AssetBank::derive(stock(), scope_of('a'), std::move(overrides));
    }
};

const Derived& derived() {
    static const Derived fixture;
    return fixture;
}

TEST(AssetDirectory, AStockBankReproducesEveryStockSection) {
    const Directory directory = AssetDirectory::build(stock());
    expect_layout(read_all(*directory), gp::lay_out_sections(gp::stock_description("us.v77")));
    for (std::uint32_t s = 0; s < AssetDirectory::kSectionCount; ++s) {
        EXPECT_EQ(directory->section_size(s), stock()->stock_section(s).size());
        // With nothing overridden, no offset table is generated, and the tables are read as stock
        // sections like all the others.
        EXPECT_TRUE(directory->tables[s].empty());
    }
}

TEST(AssetDirectory, ADerivedBankPacksItsSectionsWithTheGamesOffsetTables) {
    const Directory directory = AssetDirectory::build(derived().bank);
    const Layout layout = read_all(*directory);
    expect_layout(layout, gp::lay_out_sections(derived().description));
    for (std::uint32_t s : kScopedSections) expect_records_split_back(layout, *derived().bank, s);

    // Section 39's table starts with its first record's end, not with 0.
    const Bytes& audio_table = directory->tables[38];
    // An entry here is the end of a record, so word 0 already equals the size of record 0. Section
    // 27's table is checked below to begin with 0 instead, which means one reader cannot serve
    // both forms.
    EXPECT_EQ(be32(audio_table, 0), derived().bank->record(39, 0).size());
    EXPECT_EQ(audio_table.size(), 4 * (derived().bank->record_count(39) + 1));
    EXPECT_EQ(be32(directory->tables[26], 0), 0u);

    // The empty sprite record repeats the previous end and gets no run.
    const Bytes& sprite_table = directory->tables[13];
    const std::size_t empty = gp::stock::kSprites;
    // Two equal neighbouring offsets give the record a length of zero. That is why the next check
    // expects one range fewer than there are records: range indexes and record indexes part after
    // an empty record.
    EXPECT_EQ(be32(sprite_table, 4 * (empty + 1)), be32(sprite_table, 4 * empty));
    EXPECT_EQ(directory->ranges[12].size(), derived().bank->record_count(12) - 1);

    // Runs point into the bank's own records: no record byte was copied.
    EXPECT_EQ(directory->ranges[27][1].data, derived().bank->record(27, 1).data());
    // Record 0 was not overridden, so its range leads through the derived bank to the storage of
    // the stock bank. The directory is therefore valid only while both banks live.
    EXPECT_EQ(directory->ranges[27][0].data, stock()->record(27, 0).data());
}

TEST(AssetDirectory, AnAugmentedBankLaysOutItsAddedRecordsAndItsTable) {
    gp::Description description = gp::stock_description("us.v77");
    RecordMap additions;
    for (std::uint32_t s : {2u, 4u, 12u, 29u, 32u, 34u}) {
        Bytes added = filler(9 + s, static_cast<std::uint8_t>(s));
        // The current record count is the next free index, so it has to be read before the
        // push_back below. The bytes are copied here and moved only afterwards.
        additions[{s, static_cast<std::uint32_t>(description.records[s].size())}] = added;
        description.records[s].push_back(std::move(added));
    }
    Bytes table = description.records[30][0];
    table.insert(table.end(), {0, static_cast<std::uint8_t>(gp::stock::kAnimations + 1)});  // the new model animates the new record
    // The table goes to augment as an argument of its own instead of as an addition, and in the
    // description it takes the place of the section's only record.
    description.records[30] = {table};
    const Bank bank = AssetBank::augment(stock(), std::move(additions), table);
    // The temporary directory lives to the end of this statement, which is enough because read_all
    // returns copies of the bytes.
    const Layout layout = read_all(*AssetDirectory::build(bank));
    expect_layout(layout, gp::lay_out_sections(description));
    for (std::uint32_t s : {2u, 4u, 12u, 29u, 32u, 34u}) expect_records_split_back(layout, *bank, s);
}

TEST(AssetDirectory, ReadsJoinRecordsAndStopAtTheSection) {
    const Directory directory = AssetDirectory::build(derived().bank);
    const Layout expected = gp::lay_out_sections(derived().description);
    // The boundary between records 0 and 1 of section 27. The offsets of the cases below are
    // derived from it, so they still straddle the boundary if the synthetic record changes size.
    const std::uint64_t first = derived().description.records[27][0].size();
    const std::uint64_t geometry = directory->section_size(27);
    struct Case {
        const char* name;
        std::uint32_t section;
        std::uint64_t offset, size;
        const char* error;
    };
    // The long read starts at 3 and ends at first + 33: the replaced record covers first to first
    // + 31, so exactly one byte of the third record is included. At the end of the section a read
    // of zero bytes is accepted, but an offset one past the end is refused even for zero bytes.
    const Case cases[] = {
        {"inside one record", 27, 1, first - 2, kAccepted},
        {"the last byte of one record and the first of the next", 27, first - 1, 2, kAccepted},
        {"from the first record through the replaced one into the third", 27, 3, first + 5 + 27 + 1 - 3, kAccepted},
        {"the whole virtual section", 27, 0, geometry, kAccepted},
        {"the generated table", 26, 0, directory->section_size(26), kAccepted},
        {"a stock section", 25, 10, 30, kAccepted},
        {"nothing at the very end", 27, geometry, 0, kAccepted},
        {"one byte at the very end", 27, geometry, 1, kRange},
        {"one byte past the end", 27, geometry - 3, 4, kRange},
        {"an offset past the end", 27, geometry + 1, 0, kRange},
        {"more than 64 MiB", 27, 0, k64MiB + 1, kRange},
        {"section 50", 50, 0, 0, kInvalidSection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        EXPECT_EQ(error_of([&] { bytes = directory->read(c.section, c.offset, c.size); }), c.error);
        // The string_view makes this a comparison of text, not of pointers. Refused cases must
        // stop here, since their offset and size would take the iterators below outside the
        // expected section.
        if (std::string_view(c.error) != kAccepted) continue;
        const Bytes& section = expected[c.section];
        EXPECT_TRUE(bytes == Bytes(section.begin() + c.offset, section.begin() + c.offset + c.size));
    }
    EXPECT_EQ(error_of([&] { directory->section_size(50); }), kInvalidSection);
    EXPECT_EQ(error_of([] { AssetDirectory::build(nullptr); }),
              "An immutable bank is required to build an asset directory.");
}

// RDRAM as the runtime holds it, filled so that every written byte shows.
Bytes patterned_rdram(std::size_t size) { return filler(size, 0x5A); }

// Guest byte address a of a transfer lands at index a XOR 3.
Bytes expected_dma(Bytes rdram, const Bytes& transfer, std::uint64_t physical) {
    // XOR 3 mirrors a byte within its 32-bit word: addresses 0, 1, 2, 3 go to indexes 3, 2, 1, 0,
    // and address 0x2001 goes to 0x2002. The buffer was taken by value, so the caller's stays as
    // it was.
    for (std::size_t k = 0; k < transfer.size(); ++k) rdram[(physical + k) ^ 3] = transfer[k];
    return rdram;
}

TEST(GuestDma, PlacesEveryByteAtItsAddressXor3) {
    // The replacements are 5 and 1,001 bytes long. A record boundary at offset 5 forces
    // word-aligned destinations to be filled from a source that changes record in the middle of a
    // word.
    const Bank bank = AssetBank::derive(stock(), scope_of('b'),
                                        {{{27, 0}, Bytes{0x11, 0x22, 0x33, 0x44, 0x55}}, {{27, 1}, filler(1'001, 3)}});
    const Directory directory = AssetDirectory::build(bank);
    {
        Bytes rdram(16);
        directory->copy_to_guest(27, 0, rdram, 0, 4);
        EXPECT_TRUE(rdram == (Bytes{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // A single byte for address 5 lands at index 6, inside the second word, which shows that
        // the mirroring also holds for a transfer smaller than a word.
        directory->copy_to_guest(27, 0, rdram, 5, 1);
        EXPECT_EQ(rdram[6], 0x11);
    }
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint32_t destination;
        std::uint64_t size;
    };
    // The three address forms all name physical 0x400. The 1,004-byte case takes 5 bytes from
    // record 0 and 999 from record 1, and the last case ends exactly at the final RDRAM address.
    const Case cases[] = {
        {"physical", 0, 0x400, 5},
        {"KSEG0", 0, 0x80000400, 5},
        {"KSEG1", 0, 0xA0000400, 5},
        {"aligned words across two records", 0, 0x1000, 1'004},
        {"an unaligned start and end across two records", 3, 0x2001, 1'000},
        {"a destination at each offset in its word", 1, 0x3003, 9},
        // 29 whole words: three 8-word blocks, one 4-word block and a word
        // left for word-at-a-time placement, then three bytes.
        {"whole words of every block width", 5, 0x4000, 119},
        {"the whole virtual section", 0, 0x10000, directory->section_size(27)},
        {"the last bytes of RDRAM", 2, kRdram - 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rdram = patterned_rdram(kRdram);
        // The mask drops the segment bits, so 0x80000400 and 0xA0000400 both become 0x400. The
        // expected image is made before the copy and covers all 8 MiB, so a stray write outside
        // the destination fails as well.
        const Bytes expected = expected_dma(rdram, directory->read(27, c.offset, c.size), c.destination & 0x1FFFFFFF);
        directory->copy_to_guest(27, c.offset, rdram, c.destination, c.size);
        EXPECT_TRUE(rdram == expected);
    }
}

TEST(GuestDma, RefusedTransfersLeaveRdramUnchanged) {
    const Directory directory = AssetDirectory::build(derived().bank);
    const std::uint64_t geometry = directory->section_size(27);
    struct Case {
        const char* name;
        std::uint32_t section;
        std::uint64_t offset;
        std::size_t rdram;
        std::uint32_t destination;
        std::uint64_t size;
        const char* error;
    };
    // A buffer two bytes longer than 8 MiB is refused in each address form, even with nothing to
    // copy. 0x9FFFFFFC passes the segment check but masks to 0x1FFFFFFC, far beyond RDRAM. A
    // zero-byte transfer may sit exactly at the end of RDRAM, yet not 4 bytes further.
    const Case cases[] = {
        {"section 50", 50, 0, kRdram, 0, 4, kInvalidSection},
        {"past the section", 27, geometry - 2, kRdram, 0, 4, kRange},
        {"more than 64 MiB", 27, 0, kRdram, 0, k64MiB + 1, kRange},
        {"0x20000000", 27, 0, kRdram, 0x20000000, 4, kNotRdram},
        {"0x60000000", 27, 0, kRdram, 0x60000000, 4, kNotRdram},
        {"0xC0000000", 27, 0, kRdram, 0xC0000000, 4, kNotRdram},
        {"0xE0000000", 27, 0, kRdram, 0xE0000000, 4, kNotRdram},
        {"8 MiB + 2 bytes, physical", 27, 0, kRdram + 2, 0, 4, kExceedsRdram},
        {"8 MiB + 2 bytes, KSEG0", 27, 0, kRdram + 2, 0x80000000, 4, kExceedsRdram},
        {"8 MiB + 2 bytes, KSEG1", 27, 0, kRdram + 2, 0xA0000000, 1, kExceedsRdram},
        {"8 MiB + 2 bytes, nothing to copy", 27, 0, kRdram + 2, 0x100, 0, kExceedsRdram},
        {"past the end of RDRAM", 27, 0, kRdram, kRdram - 2, 4, kExceedsRdram},
        {"beyond RDRAM in KSEG0", 27, 0, kRdram, 0x9FFFFFFC, 4, kExceedsRdram},
        {"nothing at the very end of RDRAM", 27, 0, kRdram, 0x80000000 + kRdram, 0, kAccepted},
        {"nothing past the end of RDRAM", 27, 0, kRdram, kRdram + 4, 0, kExceedsRdram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rdram = patterned_rdram(c.rdram);
        const Bytes before = rdram;
        EXPECT_EQ(error_of([&] { directory->copy_to_guest(c.section, c.offset, rdram, c.destination, c.size); }),
                  c.error);
        // The accepted case copies zero bytes, so the buffer has to be unchanged in every case,
        // refused or not.
        EXPECT_TRUE(rdram == before);
    }
}

TEST(AssetAddress, KeepsItsDirectoryBankAndImageAlive) {
    std::weak_ptr<const AssetBank> stock_watch, bank_watch;
    std::weak_ptr<const AssetDirectory> directory_watch;
    AssetDirectory::Address replaced, names;
    Bytes expected_names;
    {
        // A stock bank of its own is needed here: the shared stock() is held by a static and could
        // never be seen to expire.
        const Bank own_stock = AssetBank::stock(gp::synthetic_image("us.v77"));
        const Bank bank = AssetBank::derive(own_stock, scope_of('c'), {{{27, 1}, filler(40, 9)}});
        const Directory directory = AssetDirectory::build(bank);
        // The size of record 0 is the offset where record 1 starts, so this address points at the
        // 40 replacement bytes.
        replaced = directory->address(27, bank->record(27, 0).size());
        names = directory->address(25, 0);  // a stock section: bytes of the image itself
        expected_names = directory->read(25, 0, directory->section_size(25));
        stock_watch = own_stock;
        bank_watch = bank;
        directory_watch = directory;
    }
    // The local owners are gone and weak pointers keep nothing alive, so from here the two
    // addresses alone hold the directory, its bank and the stock bank below it.
    EXPECT_FALSE(stock_watch.expired() || bank_watch.expired() || directory_watch.expired());
    EXPECT_TRUE(replaced.read(40) == filler(40, 9));
    EXPECT_TRUE(names.read(expected_names.size()) == expected_names);

    AssetDirectory::Address moved = std::move(replaced);
    EXPECT_EQ(error_of([&] { replaced.read(1); }), "Asset address has no live owner.");
    // An address without an owner refuses even a read of zero bytes, whereas a live address at the
    // end of its section allows one.
    EXPECT_EQ(error_of([] { AssetDirectory::Address{}.read(0); }), "Asset address has no live owner.");
    moved = {};
    EXPECT_FALSE(directory_watch.expired());  // `names` still holds it
    names = {};
    EXPECT_TRUE(stock_watch.expired() && bank_watch.expired() && directory_watch.expired());
}

TEST(AssetAddress, StaysWithinItsSection) {
    const Directory directory = AssetDirectory::build(derived().bank);
    const std::uint64_t end = directory->section_size(27);
    // An address may stand right at the end of its section, where only an empty read works. One
    // byte further is refused when the address is made, with a different message from the one for
    // reading too far.
    EXPECT_EQ(directory->address(27, end).read(0).size(), 0u);
    EXPECT_EQ(error_of([&] { directory->address(27, end).read(1); }), kRange);
    EXPECT_EQ(error_of([&] { directory->address(27, end + 1); }), "Asset address is outside its section.");
    EXPECT_EQ(error_of([&] { directory->address(50, 0); }), kInvalidSection);
}

// The budgets allocate hundreds of MiB; ctest runs them beside the rest.

// The record that fills a section to `size` bytes when it replaces record 0.
Bytes filling_record(std::uint32_t section, std::uint64_t size) {
    // The inner difference is the size of the other records together. If a section has 1,000 bytes
    // and record 0 has 100, filling to 5,000 takes 5,000 - 900 = 4,100 bytes. `size` must not be
    // smaller than those other records, or the unsigned subtraction wraps.
    return Bytes(size - (stock()->stock_section(section).size() - stock()->record(section, 0).size()), 1);
}

TEST(DirectoryBudget, AVirtualSectionHoldsAtMost64MiB) {
    {
        // The inner scope frees the full bank, its directory and the copy that was read before the
        // second bank of the same size is allocated.
        const Bank full = AssetBank::derive(stock(), scope_of('d'), {{{27, 0}, filling_record(27, k64MiB)}});
        const Directory directory = AssetDirectory::build(full);
        EXPECT_EQ(directory->section_size(27), k64MiB);
        EXPECT_EQ(directory->read(27, 0, k64MiB).size(), k64MiB);
    }
    const Bank over = AssetBank::derive(stock(), scope_of('d'), {{{27, 0}, filling_record(27, k64MiB + 1)}});
    // Deriving the oversized bank succeeds; the limit is applied when the directory is built.
    EXPECT_EQ(error_of([&] { AssetDirectory::build(over); }), kSectionBudget);
}

TEST(DirectoryBudget, AllSectionsTogetherHoldAtMost256MiB) {
    constexpr std::uint32_t kFilled[] = {2, 4, 21, 27};
    // The sections left as they are, measured on a directory of small replacements.
    RecordMap small;
    // Replacing one record in each of the four sections makes the directory generate their offset
    // tables. The tables are sections outside kFilled and their size follows the record count, so
    // the measured total still holds once the records are huge.
    for (std::uint32_t s : kFilled) small[{s, 0}] = Bytes{1};
    const Directory measured = AssetDirectory::build(AssetBank::derive(stock(), scope_of('e'), small));
    std::uint64_t others = 0;
    for (std::uint32_t s = 0; s < AssetDirectory::kSectionCount; ++s)
        if (std::find(std::begin(kFilled), std::end(kFilled), s) == std::end(kFilled)) others += measured->section_size(s);

    for (std::uint64_t excess : {std::uint64_t{0}, std::uint64_t{1}}) {
        SCOPED_TRACE(excess);
        RecordMap overrides;
        for (std::uint32_t s : kFilled) overrides[{s, 0}] = filling_record(s, k64MiB);
        // Three sections hold 64 MiB and section 27 holds 64 MiB - others + excess; adding the
        // others gives 256 MiB + excess. No single section goes over 64 MiB, so only the total
        // budget can refuse the bank.
        overrides[{27, 0}].resize(overrides[{27, 0}].size() - others + excess);  // total = 256 MiB + excess
        const Bank bank = AssetBank::derive(stock(), scope_of('e'), std::move(overrides));
        EXPECT_EQ(error_of([&] { AssetDirectory::build(bank); }), excess == 0 ? kAccepted : kTotalBudget);
    }
}

}  // namespace
}  // namespace zuv::mods

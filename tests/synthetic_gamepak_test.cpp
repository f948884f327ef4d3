// The synthetic Game Pak builder is checked against the directory format
// itself (literal words), so that a misreading shared by the builder and the
// reader cannot pass unnoticed.
#include "tests/gamepak/synthetic_gamepak.h"

#include "tests/gamepak/synthetic_racers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/test_support.h"

namespace zuv::test::gamepak {
namespace {

constexpr std::uint32_t kEnd = kTerminator;

// Reads a big-endian word: bytes 00 00 00 32 (hex) give 50. The bytes are widened before the shift
// because a top byte of 0x80 or more would overflow a signed int; at() throws when the word runs
// past the end.
std::uint32_t word_at(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes.at(offset)} << 24 | std::uint32_t{bytes.at(offset + 1)} << 16 |
           std::uint32_t{bytes.at(offset + 2)} << 8 | bytes.at(offset + 3);
}

TEST(SyntheticGamePak, WritesEachKindOfOffsetTable) {
    struct Case {
        const char* name;
        // `data` is the section that gets the records, `table` the one whose offsets are checked.
        std::uint32_t data, table;
        // Matters to section 6 alone; the other rows leave it true to show that their tables carry
        // no flag.
        bool flagged;
        Bytes expected;
    };
    // The records are 16 and 8 bytes long, so the plain table holds their starts 0 and 16, the end
    // 24, and the terminator. The other rows vary that: section 6 sets the top bit of the offsets
    // but not of the terminator, section 15 divides by 4 (0, 4, 6), section 39 leaves out the
    // leading 0, and section 49 puts a numbered word before each entry, the terminator included.
    const Case cases[] = {
        {"plain offsets", 0, 1, true, be32_words({0, 16, 24, kEnd})},
        {"table before its data", 21, 20, true, be32_words({0, 16, 24, kEnd})},
        {"section 6 flagged", 6, 7, true, be32_words({0x80000000, 0x80000010, 0x80000018, kEnd})},
        {"section 6 unflagged", 6, 7, false, be32_words({0, 16, 24, kEnd})},
        {"section 8 lead word", 8, 9, true, be32_words({0xABCD0123, 0, 16, 24, kEnd})},
        {"section 15 in words", 15, 16, true, be32_words({0, 4, 6, kEnd})},
        {"section 39 without its first offset", 39, 38, true, be32_words({16, 24, kEnd})},
        {"section 49 pairs", 49, 48, true,
         be32_words({0x49000000, 0, 0x49000001, 16, 0x49000002, 24, 0x49000003, kEnd})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Description description;
        description.revision = "us.v77";
        description.records[c.data] = {patterned(c.data, 0, 16), patterned(c.data, 1, 8)};
        description.section6_flagged = c.flagged;
        // Set in every case, though only section 8's table may show it.
        description.section8_lead_word = 0xABCD0123;
        // Looks at the sections alone, before build places them in an image.
        const auto sections = lay_out_sections(description);
        EXPECT_EQ(sections[c.table], c.expected);
        // 16 + 8 bytes: the records lie back to back, without padding or a header.
        EXPECT_EQ(sections[c.data].size(), 24u);
    }
}

TEST(SyntheticGamePak, LaysOutTheDirectoryAtItsPosition) {
    const Description description = stock_description("us.v80");
    const Bytes image = build(description);
    // Fatal, because the std::equal below reads the image through unchecked iterators.
    ASSERT_EQ(image.size(), kImageSize);
    EXPECT_EQ(word_at(image, 0), kImageHeaderWord);
    // Written out as a number and not taken from the description, so that a wrong position in the
    // builder shows up here.
    const std::size_t d = 970'976;
    EXPECT_EQ(word_at(image, d), 50u);
    const auto sections = lay_out_sections(description);
    // Running sum of the section sizes, relative to the end of the directory. An empty section
    // leaves it unchanged, so the next one starts at the same offset.
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < kSectionCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(word_at(image, d + 4 + 4 * i), offset);
        // The directory is a count and 51 offsets, 4 + 51 * 4 = 208 bytes, and the section data
        // follows directly.
        EXPECT_TRUE(std::equal(sections[i].begin(), sections[i].end(), image.begin() + d + 208 + offset));
        offset += sections[i].size();
    }
    // The entry after the last section holds the total length, which gives that section its end.
    EXPECT_EQ(word_at(image, d + 4 + 4 * 50), offset);
    EXPECT_TRUE(build(description) == image);                   // deterministic
    EXPECT_FALSE(build(stock_description("us.v77")) == image);  // the revisions differ
}

TEST(SyntheticGamePak, ByteOrders) {
    // Two whole words, enough to tell a swap within 2 bytes from a reversal within 4 and to show
    // that neither crosses a word boundary.
    const Bytes canonical{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(in_byte_order(canonical, ByteOrder::pairs_swapped), (Bytes{2, 1, 4, 3, 6, 5, 8, 7}));
    EXPECT_EQ(in_byte_order(canonical, ByteOrder::words_reversed), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    EXPECT_EQ(in_byte_order(canonical, ByteOrder::canonical), canonical);
}

TEST(SyntheticGamePak, RefusesDescriptionsItCannotLayOut) {
    struct Case {
        const char* name;
        // A plain function pointer, so the edits below must be lambdas that capture nothing.
        void (*edit)(Description&);
    };
    // Each edit breaks one rule of a stock description. The second directory starts 1,000 bytes
    // into the first; 100 bytes before the end there is no room even for the 208 bytes of a
    // directory; 0x100002 is 2 past a multiple of 4. Section 1 holds section 0's offsets, so it
    // can take no records of its own. Section 15's offsets count words, which 3 bytes cannot fill,
    // and the last edit runs 2 bytes over the end.
    const Case cases[] = {
        {"overlapping directories", [](Description& x) { x.directories.push_back(x.directories[0] + 1'000); }},
        {"directory past the end", [](Description& x) { x.directories = {kImageSize - 100}; }},
        {"unaligned directory", [](Description& x) { x.directories = {0x100002}; }},
        {"records in a table section", [](Description& x) { x.records[1] = {Bytes(4)}; }},
        {"two records without a table", [](Description& x) { x.records[30].push_back(Bytes(4)); }},
        {"section 15 record of no whole words", [](Description& x) { x.records[15].push_back(Bytes(3)); }},
        {"edit past the end", [](Description& x) { x.edits.push_back({kImageSize - 2, Bytes(4)}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no edit carries over into the next.
        Description description = stock_description("us.v77");
        c.edit(description);
        EXPECT_THROW(build(description), std::invalid_argument);
    }
}

TEST(SyntheticGamePak, ToolWritesTheSameImage) {
    TempDir dir;
    // Uses an order other than the canonical one, so that a tool ignoring its second argument
    // would fail the comparison.
    const ProgramResult written =
        run_program({ZUV_GAMEPAK_TOOL, "us.v77", "words-reversed", (dir / "image").string()});
    // Fatal, since without a successful run there is no image to read back.
    ASSERT_EQ(written.exit_code, 0) << written.err;
    const std::string file = read_text(dir / "image");
    EXPECT_TRUE(Bytes(file.begin(), file.end()) == synthetic_image("us.v77", ByteOrder::words_reversed));
    // An unknown byte order and an unknown revision are told apart by exit status, 2 and 1.
    EXPECT_EQ(run_program({ZUV_GAMEPAK_TOOL, "us.v77", "sideways", (dir / "other").string()}).exit_code, 2);
    EXPECT_EQ(run_program({ZUV_GAMEPAK_TOOL, "us.v79", "canonical", (dir / "other").string()}).exit_code, 1);
}

// Later steps reach the racer variants by name; each name is the change it says.
TEST(SyntheticGamePak, NamesTheRacerVariants) {
    struct Case {
        const char* name;
        // std::nullopt marks a name that named_variant must not recognize.
        std::optional<Description> expected;
    };
    // The refused names sit close to good ones: racer 10 just after the accepted 9, a misspelt
    // change, a missing number, and numbers out of range behind the "irregular" and "crowded"
    // prefixes.
    const Case cases[] = {
        {"racer-0-vertices", racer_variant("us.v80", 0, RacerChange::vertices)},
        {"racer-9-pixels", racer_variant("us.v80", 9, RacerChange::pixels)},
        {"racer-4-recompressed", racer_variant("us.v80", 4, RacerChange::recompressed)},
        {"racer-4-compressed-sign", racer_variant("us.v80", 4, RacerChange::compressed_sign)},
        {"racer-2-header-byte", racer_variant("us.v80", 2, RacerChange::header_byte)},
        {"racer-2-header-type", racer_variant("us.v80", 2, RacerChange::header_type)},
        {"racer-7-sign-pixel", racer_variant("us.v80", 7, RacerChange::sign_pixel)},
        {"racer-7-sign-texture", racer_variant("us.v80", 7, RacerChange::sign_texture)},
        {"irregular-original", irregular_original("us.v80")},
        {"racer-10-vertices", std::nullopt},
        {"racer-1-vertex", std::nullopt},
        {"racer--vertices", std::nullopt},
        {"irregular-racer-12", std::nullopt},
        {"crowded-original", crowded_original("us.v80")},
        {"crowded-racer-10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Description> named = named_variant(c.name, "us.v80");
        // Fatal, because the comparison below dereferences both optionals once `named` holds a
        // value.
        ASSERT_EQ(named.has_value(), c.expected.has_value());
        if (named) {
            EXPECT_TRUE(build(*named) == build(*c.expected));
        }
    }
    // The prefixed names combine two steps: the racer's vertices change is applied on top of the
    // irregular original, not of the stock image.
    Description irregular = irregular_original("us.v77");
    apply_racer_change(irregular, 6, RacerChange::vertices);
    EXPECT_TRUE(build(*named_variant("irregular-racer-6", "us.v77")) == build(irregular));
    // Shows that the base matters: the same change on the stock image must build something else,
    // or the check above would prove little.
    EXPECT_FALSE(build(racer_variant("us.v77", 6, RacerChange::vertices)) == build(irregular));
    Description crowded = crowded_original("us.v77");
    apply_racer_change(crowded, 6, RacerChange::vertices);
    EXPECT_TRUE(build(*named_variant("crowded-racer-6", "us.v77")) == build(crowded));
}

}  // namespace
}  // namespace zuv::test::gamepak

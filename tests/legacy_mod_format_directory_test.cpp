// The native asset directory: finding it (fixed offset, then the search),
// checking it, and splitting its sections into records.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "mods/asset_directory.h"
#include "mods/legacy_mod_format.h"
#include "tests/gamepak/hostile_directories.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/literal_directory.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

using test::error_of;
using test::gamepak::be32_words;
using test::gamepak::Description;
namespace gamepak = test::gamepak;

constexpr std::uint32_t kV77 = 969'568;
constexpr std::uint32_t kV80 = 970'976;
constexpr const char* kNotFound = "No structurally valid native asset directory was found in the patch.";
constexpr const char* kNoTerminator = "Asset offset table has no bounded terminator.";
constexpr const char* kBadTable = "Invalid asset record offset table.";
constexpr const char* kAbsent = "Track references an absent asset record.";
constexpr std::uint32_t kEnd = gamepak::kTerminator;
constexpr std::uint32_t kSplitSections[] = {0,  2,  4,  6,  8,  10, 12, 15, 21, 23,
                                            25, 27, 29, 32, 34, 37, 39, 41, 43, 49};

// The sentence a construction fails with, or "(no error)".
std::string construction_error(const Bytes& image, const std::string& revision) {
    return error_of([&] {
        const AssetImage view(image, revision);
        static_cast<void>(view);
    });
}

// Every section and every record of the view is what the description laid out.
void expect_view_of(const AssetImage& view, const Description& description) {
    const auto sections = gamepak::lay_out_sections(description);
    for (std::uint32_t s = 0; s < AssetImage::kSectionCount; ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(same_bytes(view.sections()[s], sections[s]));
    }
    for (std::uint32_t s : kSplitSections) {
        SCOPED_TRACE(s);
        const std::vector<ByteSpan> records = view.records(s);
        ASSERT_EQ(records.size(), description.records[s].size());
        for (std::size_t k = 0; k < records.size(); ++k) EXPECT_TRUE(same_bytes(records[k], description.records[s][k]));
    }
}

Description moved_to(std::string_view revision, std::vector<std::uint32_t> positions) {
    Description description = gamepak::stock_description(revision);
    description.directories = std::move(positions);
    return description;
}

TEST(AssetImage, StockImagesAreReadAtTheirFixedOffsets) {
    for (auto [revision, offset, textures] :
         {std::tuple{"us.v77", kV77, gamepak::kStockTextures2d},
          std::tuple{"us.v80", kV80, gamepak::kStockTextures2d + gamepak::kUsV80ExtraTextures2d}}) {
        SCOPED_TRACE(revision);
        const Description description = gamepak::stock_description(revision);
        const Bytes image = gamepak::build(description);
        const AssetImage view(image, revision);
        EXPECT_EQ(view.directory_offset(), offset);
        // The view looks into the caller's image rather than copying it.
        EXPECT_EQ(view.sections()[0].data(), image.data() + offset + 208);
        expect_view_of(view, description);
        EXPECT_EQ(view.records(34).size(), 178u);
        EXPECT_EQ(view.records(23).size(), 50u);
        EXPECT_EQ(view.records(39).size(), 8u);
        EXPECT_EQ(view.records(4).size(), textures);
    }
}

TEST(AssetImage, RecordLookups) {
    const Bytes v77 = gamepak::synthetic_image("us.v77");
    const Bytes v80 = gamepak::synthetic_image("us.v80");
    const AssetImage old_view(v77, "us.v77");
    const AssetImage new_view(v80, "us.v80");

    // A section without a table is one record: all of it.
    EXPECT_EQ(old_view.record(30, 0).data(), old_view.sections()[30].data());
    EXPECT_EQ(old_view.record(30, 0).size(), old_view.sections()[30].size());
    ASSERT_EQ(old_view.records(47).size(), 1u);  // an empty section is one empty record
    EXPECT_TRUE(old_view.records(47)[0].empty());
    EXPECT_EQ(error_of([&] { old_view.record(30, 1); }), kAbsent);

    // Section 4 of the second revision holds ten 2D textures more: record 393,
    // the last before that revision's own ten, has one size in both; the
    // first revision ends before record 404 (kStockTextures2d), the second
    // holds 413 and ends before 414. Past the end of another section there is
    // no record either.
    const auto textures = static_cast<std::uint32_t>(gamepak::kStockTextures2d);
    EXPECT_EQ(old_view.record(4, 393).size(), new_view.record(4, 393).size());
    EXPECT_EQ(error_of([&] { old_view.record(4, textures); }), kAbsent);
    EXPECT_FALSE(new_view.record(4, textures + 9).empty());
    EXPECT_EQ(error_of([&] { new_view.record(4, textures + 10); }), kAbsent);
    EXPECT_EQ(error_of([&] { new_view.record(34, std::numeric_limits<std::uint32_t>::max()); }), kAbsent);

    for (std::uint32_t section : {50u, 51u, std::numeric_limits<std::uint32_t>::max()}) {
        SCOPED_TRACE(section);
        EXPECT_EQ(error_of([&] { old_view.records(section); }), "Invalid asset section.");
        EXPECT_EQ(error_of([&] { old_view.record(section, 0); }), "Invalid asset section.");
    }
}

TEST(AssetImage, RevisionAndSizeComeBeforeAnyDirectory) {
    const Bytes too_large(67'108'865);
    const Bytes largest(67'108'864);
    struct Case {
        const char* name;
        const Bytes& image;
        std::string revision;
        const char* error;
    };
    const Case cases[] = {
        {"unknown revision first", too_large, "us.v78", "This asset-layout revision has no reviewed adapter."},
        {"empty revision", largest, "", "This asset-layout revision has no reviewed adapter."},
        {"above 64 MiB", too_large, "us.v77", "Asset image exceeds its size limit."},
        {"64 MiB is allowed", largest, "us.v80", kNotFound},  // passes the size check, holds no directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(construction_error(c.image, c.revision), c.error);
    }
}

TEST(AssetImage, SearchFindsExactlyOneMovedDirectory) {
    struct Case {
        const char* name;
        std::string revision;
        std::vector<std::uint32_t> directories;
        std::uint32_t found;  // 0: construction fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {"moved below 2 MiB", "us.v77", {0x100000}, 0x100000, nullptr},
        {"at the first candidate", "us.v80", {4'096}, 4'096, nullptr},
        {"at the last candidate", "us.v77", {2'097'148}, 2'097'148, nullptr},
        {"at 2 MiB", "us.v77", {2'097'152}, 0, kNotFound},                     // the search stops below 2 MiB
        {"below 4 KiB", "us.v80", {2'048}, 0, kNotFound},                      // nor does it look in the header
        {"two moved", "us.v77", {0x100000, 0x180000}, 0, "Patch contains ambiguous asset directories."},
        {"a second one past 2 MiB", "us.v80", {0x100000, 0x200000}, 0x100000, nullptr},  // not a candidate
        {"fixed offset wins", "us.v77", {kV77, 0x180000}, kV77, nullptr},      // no search when D is valid
        {"other revision's offset", "us.v80", {kV77}, kV77, nullptr},          // D of us.v80 is empty: searched
        {"no directory at all", "us.v77", {}, 0, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Description description = moved_to(c.revision, c.directories);
        const Bytes image = gamepak::build(description);
        if (c.found == 0) {
            EXPECT_EQ(construction_error(image, c.revision), c.error);
            continue;
        }
        const AssetImage view(image, c.revision);
        EXPECT_EQ(view.directory_offset(), c.found);
        EXPECT_EQ(view.sections()[0].data(), image.data() + c.found + 208);
        expect_view_of(view, description);
    }
}

TEST(AssetImage, FailedCandidatesAreDiscarded) {
    // The first candidate the search meets is broken; the second is valid.
    Description description = moved_to("us.v77", {0x100000, 0x180000});
    description.edits.push_back({0x100000 + 8, be32_words({0xFFFFFFF0})});  // o1 above o2 at the first copy
    const Bytes image = gamepak::build(description);
    const AssetImage view(image, "us.v77");
    EXPECT_EQ(view.directory_offset(), 0x180000u);
    EXPECT_EQ(view.sections()[0].data(), image.data() + 0x180000 + 208);
    EXPECT_EQ(view.sections()[1].data(), image.data() + 0x180000 + 208 + view.sections()[0].size());
}

// Where each section of a laid-out directory starts, relative to its data.
std::array<std::size_t, AssetImage::kSectionCount + 1> section_starts(const Description& description) {
    std::array<std::size_t, AssetImage::kSectionCount + 1> starts{};
    const auto sections = gamepak::lay_out_sections(description);
    for (std::uint32_t s = 0; s < AssetImage::kSectionCount; ++s) starts[s + 1] = starts[s] + sections[s].size();
    return starts;
}

// A candidate header at `at` naming the sections of the directory laid out
// at `target` (section 0 then runs from the header to the target's section 1).
void point_header_at(Bytes& image, std::size_t at, std::size_t target,
                     const std::array<std::size_t, AssetImage::kSectionCount + 1>& starts) {
    gamepak::put_be32(image, at, 50);
    gamepak::put_be32(image, at + 4, 0);
    for (std::uint32_t i = 1; i <= AssetImage::kSectionCount; ++i)
        gamepak::put_be32(image, at + 4 + 4 * i, static_cast<std::uint32_t>(target + starts[i] - at));
}

TEST(AssetImage, CandidatesSharingTablesAreJudgedByTheirOwnSections) {
    // A header before the valid directory names the same tables; only the
    // bounds of its own sections may tell the two apart.
    struct Case {
        const char* name;
        std::uint32_t boundary;  // of the early header, moved 4 bytes down
        std::uint32_t found;     // 0: ambiguous
    };
    const Case cases[] = {
        {"the same sections pass twice", 0, 0},
        {"its last data section is short of the shared table's last offset", 50, 0x180000},
        {"its last table stops before the terminator", 49, 0x180000},
    };
    const Description description = moved_to("us.v77", {0x180000});
    const auto starts = section_starts(description);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = gamepak::build(description);
        point_header_at(image, 0x100000, 0x180000, starts);
        if (c.boundary != 0) {
            const std::size_t at = 0x100000 + 4 + 4 * std::size_t{c.boundary};
            gamepak::put_be32(image, at, static_cast<std::uint32_t>(0x180000 + starts[c.boundary] - 0x100000 - 4));
        }
        if (c.found == 0) {
            EXPECT_EQ(construction_error(image, "us.v77"), "Patch contains ambiguous asset directories.");
            continue;
        }
        const AssetImage view(image, "us.v77");
        EXPECT_EQ(view.directory_offset(), c.found);
        expect_view_of(view, description);
    }
}

TEST(AssetImage, HostileSearchesFindWhatCheckingEachCandidateFinds) {
    // About ten thousand candidates below 2 MiB, each failing only after
    // twenty tables of 65,536 entries, whether the candidates share their
    // tables, shift them, fail at a different one each or lengthen them by a
    // word each: every one is judged, and the valid directory above them is
    // found.
    using gamepak::CandidateTables;
    struct Case {
        const char* name;
        CandidateTables tables;
        bool valid;  // a valid directory after the candidates
    };
    const Case cases[] = {
        {"shared tables", CandidateTables::shared, true},
        {"shared tables and nothing valid", CandidateTables::shared, false},
        {"shifted tables", CandidateTables::shifted, true},
        {"a different failing table per candidate", CandidateTables::failing_in_turn, true},
        {"tables lengthening by a word per candidate", CandidateTables::lengthening, true},
    };
    const Description valid = gamepak::stock_description("us.v77");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gamepak::HostileShape shape;
        shape.tables = c.tables;
        if (!c.valid) shape.directory = 0;
        const Bytes image = gamepak::hostile_image(valid, shape);
        if (!c.valid) {
            EXPECT_EQ(construction_error(image, "us.v77"), kNotFound);
            continue;
        }
        const AssetImage view(image, "us.v77");
        EXPECT_EQ(view.directory_offset(), shape.directory);
        expect_view_of(view, valid);
    }
}

// "found at N" or the sentence the construction fails with, as the literal
// reader gives its answer.
std::string search_outcome(const Bytes& image) {
    std::string outcome;
    const std::string error = error_of([&] {
        const AssetImage view(image, "us.v77");
        outcome = "found at " + std::to_string(view.directory_offset());
    });
    return outcome.empty() ? error : outcome;
}

std::string found_at(std::uint32_t position) { return "found at " + std::to_string(position); }

TEST(AssetImage, SearchFindsWhatALiteralReadingOfTheRulesFinds) {
    // Each shape is judged by the view and by a slow reader that checks
    // every candidate alone, entry by entry; both must give the answer the
    // shape was built to have.
    using gamepak::CandidateTables;
    // A hostile shape at a size the slow reader gets through quickly.
    const auto small = [](CandidateTables tables, std::uint32_t directory) {
        gamepak::HostileShape shape;
        shape.tables = tables;
        shape.candidates = 300;
        shape.entries = 2'000;
        shape.size = 2'097'152;
        shape.directory = directory;
        if (directory == 4'096) shape.first_candidate = 131'072;  // after the directory's sections
        return shape;
    };
    constexpr std::uint32_t kAfter = 66'560;  // just after 300 candidates
    struct Case {
        const char* name;
        gamepak::HostileShape shape;
        std::string answer;
    };
    const Case cases[] = {
        // The decoys: each one's nineteen sound tables of 65,534 entries are
        // 4 bytes longer than the one's before, so no two read the same span;
        // each fails at its last table.
        {"14 decoys before the moved directory", gamepak::decoys_before_directory(), found_at(7'680)},
        {"the directory first, 20 decoys after it", gamepak::decoys_after_directory(), found_at(4'096)},
        {"shared tables", small(CandidateTables::shared, kAfter), found_at(kAfter)},
        {"shared tables and nothing valid", small(CandidateTables::shared, 0), kNotFound},
        {"shifted tables", small(CandidateTables::shifted, kAfter), found_at(kAfter)},
        {"shifted tables after the directory", small(CandidateTables::shifted, 4'096), found_at(4'096)},
        {"a failing table per candidate", small(CandidateTables::failing_in_turn, kAfter), found_at(kAfter)},
        {"a failing table per candidate, nothing valid", small(CandidateTables::failing_in_turn, 0), kNotFound},
        {"lengthening tables", small(CandidateTables::lengthening, kAfter), found_at(kAfter)},
    };
    const Description valid = gamepak::stock_description("us.v77");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = gamepak::hostile_image(valid, c.shape);
        EXPECT_EQ(test::literal_directory_outcome(image, "us.v77"), c.answer);
        EXPECT_EQ(search_outcome(image), c.answer);
    }
}

TEST(AssetImage, CandidatesAtTheOffsetLimitAreJudgedAsTheLiteralReadingJudgesThem) {
    // Tables of 65,536 offsets are the most a table may hold, 65,537 too
    // many; shifted ones hold one offset fewer per candidate. Every
    // candidate fails, at its last table or at the first over the limit, and
    // the directory after them is found.
    using gamepak::CandidateTables;
    struct Case {
        const char* name;
        CandidateTables tables;
        std::size_t entries;
    };
    const Case cases[] = {
        {"shared, at the limit", CandidateTables::shared, 65'536},
        {"shared, one over the limit", CandidateTables::shared, 65'537},
        {"shifted from the limit down", CandidateTables::shifted, 65'536},
        {"lengthening, at the limit", CandidateTables::lengthening, 65'536},
    };
    const Description valid = gamepak::stock_description("us.v77");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gamepak::HostileShape shape;
        shape.tables = c.tables;
        shape.candidates = 4;
        shape.entries = c.entries;
        shape.size = 16'777'216;
        shape.directory = 8'192;
        const Bytes image = gamepak::hostile_image(valid, shape);
        EXPECT_EQ(test::literal_directory_outcome(image, "us.v77"), found_at(8'192));
        EXPECT_EQ(search_outcome(image), found_at(8'192));
    }
}

TEST(AssetImage, EditedDirectoriesAreJudgedAsTheLiteralReadingJudgesThem) {
    // Two small directories and seeded edits of a few words each: table
    // entries become terminators, flagged, word-counted, smaller or larger
    // offsets, and section boundaries move by a few bytes, which puts tables
    // at every byte alignment. The view and the slow reader must agree on
    // every image, and all three answers must turn up.
    Description description = gamepak::minimal_description("us.v77");
    description.size = 24'576;
    description.directories = {4'096, 14'336};
    const Bytes base = gamepak::build(description);
    const std::uint32_t picks[] = {0, 1, 4, 16, 50, 0x7FFFFFFF, 0x80000010, 0x1000000, 0x1000001, kEnd};
    std::uint64_t state = 0x9E3779B97F4A7C15;
    const auto below = [&state](std::uint64_t bound) {
        state = state * 6364136223846793005 + 1442695040888963407;
        return static_cast<std::size_t>((state >> 33) % bound);
    };
    std::map<std::string, int> answers;
    for (int round = 0; round < 600; ++round) {
        Bytes image = base;
        for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
            const std::size_t directory = description.directories[below(2)];
            if (below(3) == 0) {
                const std::size_t at = directory + 8 + 4 * below(50);  // o1 to o50
                gamepak::put_be32(image, at, static_cast<std::uint32_t>(be32(image, at) + below(17) - 8));
                continue;
            }
            const std::size_t at = directory + 208 + 4 * below(1'000);
            const std::uint32_t was = be32(image, at);
            const std::size_t pick = below(std::size(picks) + 2);
            gamepak::put_be32(image, at, pick < std::size(picks) ? picks[pick] : pick == std::size(picks) ? was + 1 : was - 1);
        }
        const std::string literal = test::literal_directory_outcome(image, "us.v77");
        ASSERT_EQ(search_outcome(image), literal) << "round " << round;
        ++answers[literal.starts_with("found at") ? "found" : literal];
    }
    EXPECT_GT(answers["found"], 0);
    EXPECT_GT(answers[kNotFound], 0);
    EXPECT_GT(answers["Patch contains ambiguous asset directories."], 0);
}

TEST(AssetImage, TablesHoldingTheMostOffsetsPass) {
    // Every table at its 65,536 offsets, at a moved directory and at the
    // candidate met before it, whose own tables fail only at the last one.
    Description description = moved_to("us.v77", {0x180000, 0x800000});
    description.size = 16'777'216;
    for (std::uint32_t s : kSplitSections) description.records[s].assign(65'535, Bytes{});
    const auto starts = section_starts(description);
    Bytes image = gamepak::build(description);
    point_header_at(image, 0x100000, 0x800000, starts);  // the copy past 2 MiB is no candidate itself
    gamepak::put_be32(image, 0x800000 + 208 + starts[49] - 4, 0);  // table 48 loses its terminator
    EXPECT_EQ(test::literal_directory_outcome(image, "us.v77"), found_at(0x180000));
    const AssetImage view(image, "us.v77");
    EXPECT_EQ(view.directory_offset(), 0x180000u);
    EXPECT_EQ(view.records(34).size(), 65'535u);
    EXPECT_EQ(view.records(39).size(), 65'535u);
}

TEST(AssetImage, ChainsAreJudgedAcrossTheBlocksTheyAreReadIn) {
    // A table placed to run across 16 KiB, where the view's reading of
    // entry chains goes from one block to the next, with the entry at or
    // just after that boundary made smaller than the one before it: the
    // directory fails there as it would anywhere else.
    constexpr std::size_t kBoundary = 16'384;
    struct Case {
        const char* name;
        std::uint32_t table;
        std::size_t entry;     // of the table, at `kBoundary + past`
        std::size_t past;
    };
    const Case cases[] = {
        {"offsets a word apart", 33, 100, 0},
        {"offsets a pair apart, at the boundary", 48, 50, 0},
        {"offsets a pair apart, a word after it", 48, 50, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Description description = gamepak::minimal_description("us.v77");
        description.size = 49'152;
        description.records[49].assign(100, Bytes(4, 0x49));
        const auto starts = section_starts(description);
        const std::size_t first = c.table == 48 ? 4 : 0;
        const std::size_t step = c.table == 48 ? 8 : 4;
        const auto directory =
            static_cast<std::uint32_t>(kBoundary + c.past - 208 - starts[c.table] - first - step * c.entry);
        description.directories = {directory};
        Bytes image = gamepak::build(description);
        EXPECT_EQ(search_outcome(image), found_at(directory));
        gamepak::put_be32(image, kBoundary + c.past, be32(image, kBoundary + c.past - step) - 1);
        EXPECT_EQ(test::literal_directory_outcome(image, "us.v77"), kNotFound);
        EXPECT_EQ(search_outcome(image), kNotFound);
    }
}

// Directories that fail the check, placed at the fixed offset: none of them
// may be taken, and no other directory exists to be found instead.
TEST(AssetImage, DirectoryCheckRefusesBrokenDirectories) {
    // (The stock image holds exactly the minimum counts, and is accepted.)
    struct Case {
        const char* name;
        void (*edit)(Description&);
    };
    const Case cases[] = {
        {"49 sections", [](Description& x) { x.edits.push_back({kV77, be32_words({49})}); }},
        {"first offset not 0", [](Description& x) { x.edits.push_back({kV77 + 4, be32_words({4})}); }},
        {"decreasing offsets", [](Description& x) { x.edits.push_back({kV77 + 4 + 4 * 10, be32_words({0})}); }},
        {"last section leaves the image",
         [](Description& x) { x.edits.push_back({kV77 + 4 + 4 * 50, be32_words({0x00F00000})}); }},
        {"177 object headers", [](Description& x) { x.records[34].pop_back(); }},
        {"49 level headers", [](Description& x) { x.records[23].pop_back(); }},
        {"7 audio records", [](Description& x) { x.records[39].pop_back(); }},
        {"a table without terminator", [](Description& x) { x.raw_sections[13] = be32_words({0, 16}); }},
        {"a section-15 offset overflowing",
         [](Description& x) { x.raw_sections[16] = be32_words({0, 0x1000001, kEnd}); }},
        // Four times this entry wraps to 0 in 32 bits; the entry still overflows.
        {"a section-15 first entry overflowing",
         [](Description& x) { x.raw_sections[16] = be32_words({0x40000000, 4, kEnd}); }},
        {"an offset past its data section", [](Description& x) { x.raw_sections[1] = be32_words({0, 0x100000, kEnd}); }},
        {"65,537 offsets", [](Description& x) { x.records[0].assign(65'536, Bytes{}); }},
        {"65,536 offsets in section 39's table and the implied one",
         [](Description& x) { x.records[39].assign(65'536, Bytes{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Description description = gamepak::stock_description("us.v77");
        c.edit(description);
        const Bytes image = gamepak::build(description);
        EXPECT_EQ(construction_error(image, "us.v77"), kNotFound);
    }
}

// A hand-made pair of sections: data section `section` and its table.
struct SplitFixture {
    std::array<ByteSpan, AssetImage::kSectionCount> sections{};
    Bytes data;
    Bytes table;

    SplitFixture(std::uint32_t section, std::uint32_t table_section, std::size_t data_size, Bytes table_bytes)
        : data(gamepak::patterned(section, 0, data_size)), table(std::move(table_bytes)) {
        sections[section] = data;
        sections[table_section] = table;
    }
};

TEST(SplitRecords, EachTableRule) {
    struct Case {
        const char* name;
        std::uint32_t section, table;
        std::size_t data_size;
        Bytes table_bytes;
        std::vector<std::pair<std::size_t, std::size_t>> records;  // (offset, size) in the data section
        const char* error;                                        // nullptr: splits into `records`
    };
    const Case cases[] = {
        {"equal neighbours", 0, 1, 40, be32_words({0, 16, 16, 40, kEnd}), {{0, 16}, {16, 0}, {16, 24}}, nullptr},
        {"offsets need not start at 0", 23, 22, 40, be32_words({8, 40, kEnd}), {{8, 32}}, nullptr},
        {"one offset", 2, 3, 16, be32_words({0, kEnd}), {}, nullptr},  // one offset, no record
        {"terminator only", 0, 1, 16, be32_words({kEnd}), {}, kNoTerminator},
        {"empty table", 0, 1, 16, {}, {}, kNoTerminator},
        {"no terminator", 0, 1, 16, be32_words({0, 16}), {}, kNoTerminator},
        {"half a word after the last entry", 0, 1, 16, {0, 0, 0, 0, 0, 0}, {}, kNoTerminator},
        {"offset past the data", 4, 5, 16, be32_words({0, 17, kEnd}), {}, kBadTable},
        {"offset at the data's end", 4, 5, 16, be32_words({0, 16, kEnd}), {{0, 16}}, nullptr},
        {"decreasing offsets", 4, 5, 40, be32_words({0, 16, 8, kEnd}), {}, kBadTable},
        // Section 6: bit 31 is a flag, not part of the offset.
        {"section 6 masks bit 31", 6, 7, 24, be32_words({0x80000000, 0x80000010, 24, kEnd}), {{0, 16}, {16, 8}}, nullptr},
        {"bit 31 elsewhere", 10, 11, 24, be32_words({0, 0x80000010, kEnd}), {}, kBadTable},
        // Section 8: the table's first word is no entry, whatever it holds.
        {"section 8 skips a terminator", 8, 9, 16, be32_words({kEnd, 0, 16, kEnd}), {{0, 16}}, nullptr},
        {"section 8 skips an offset", 8, 9, 16, be32_words({12, 0, 16, kEnd}), {{0, 16}}, nullptr},
        {"section 8 with only its first word", 8, 9, 16, be32_words({kEnd}), {}, kNoTerminator},
        // Section 15: entries count 32-bit words.
        {"section 15 counts words", 15, 16, 24, be32_words({0, 4, 6, kEnd}), {{0, 16}, {16, 8}}, nullptr},
        {"section 15 at the word limit", 15, 16, 24, be32_words({0, 0x1000000, kEnd}), {}, kBadTable},
        {"section 15 above the word limit", 15, 16, 24, be32_words({0, 0x1000001, kEnd}), {}, "MISC table offset overflows."},
        {"section 15 terminator unscaled", 15, 16, 8, be32_words({0, 2, kEnd}), {{0, 8}}, nullptr},
        // Section 39: the first offset, 0, is implied.
        {"section 39 implicit start", 39, 38, 24, be32_words({16, 24, kEnd}), {{0, 16}, {16, 8}}, nullptr},
        {"section 39 terminator only", 39, 38, 24, be32_words({kEnd}), {}, nullptr},
        {"section 39 without terminator", 39, 38, 24, be32_words({16}), {}, kNoTerminator},
        // Section 49: pairs of words; the second of each is the offset.
        {"section 49 pairs", 49, 48, 24, be32_words({kEnd, 0, kEnd, 16, 7, 24, kEnd, kEnd}), {{0, 16}, {16, 8}}, nullptr},
        {"section 49 cut inside a pair", 49, 48, 24, be32_words({1, 0, 2}), {}, kNoTerminator},
        {"section 49 terminator in the first word only", 49, 48, 24, be32_words({kEnd, 0}), {}, kNoTerminator},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitFixture fixture(c.section, c.table, c.data_size, c.table_bytes);
        if (c.error != nullptr) {
            EXPECT_EQ(error_of([&] { split_records(fixture.sections, c.section); }), c.error);
            continue;
        }
        const std::vector<ByteSpan> records = split_records(fixture.sections, c.section);
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t k = 0; k < records.size(); ++k) {
            EXPECT_EQ(records[k].data(), fixture.data.data() + c.records[k].first) << k;
            EXPECT_EQ(records[k].size(), c.records[k].second) << k;
        }
    }
}

TEST(SplitRecords, AtMost65536Offsets) {
    // n offsets of 0 over an empty data section: n - 1 empty records.
    const auto table_of = [](std::size_t offsets) {
        Bytes table(4 * offsets);
        table.insert(table.end(), 4, 0xFF);
        return table;
    };
    struct Case {
        std::uint32_t section, table;
        std::size_t entries;
        std::size_t records;  // 0: too many
    };
    const Case cases[] = {
        {0, 1, 65'536, 65'535},   // the cap is inclusive
        {0, 1, 65'537, 0},        // one offset too many
        {39, 38, 65'535, 65'535},  // the implied first offset counts
        {39, 38, 65'536, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section << ": " << c.entries);
        const SplitFixture fixture(c.section, c.table, 0, table_of(c.entries));
        if (c.records == 0) {
            EXPECT_EQ(error_of([&] { split_records(fixture.sections, c.section); }), "Too many asset records.");
        } else {
            EXPECT_EQ(split_records(fixture.sections, c.section).size(), c.records);
        }
    }
}

}  // namespace
}  // namespace zuv::mods

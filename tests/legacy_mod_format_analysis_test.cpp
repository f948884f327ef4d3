// What `analyze` finds in synthetic patched images, and how `analysis_json`
// writes it down.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "mods/known_mod_catalogue.h"
#include "mods/legacy_mod_format.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/compressed_asset.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using Edit = std::function<void(gp::Description&)>;

// The tests compare this text whole, so rewording the note in the analyser means changing it here
// too.
constexpr const char* kStandardNote =
    "Executable/global-data changes are excluded. Extracted content inherits native game behaviour; custom code and "
    "unlock changes are not executed.";
// This goes into the blockers of the analysis itself, not of a single root. The tests expect it
// when both the course and the racer lists come back empty.
constexpr const char* kNoRoots = "No identifiable track or character asset roots were found.";

// Recomputes root identities from plain text, so the tests pin the exact string that goes into
// each hash.
std::string text_sha256(const std::string& text) { return sha256(test::bytes_of(text)); }

struct Pair {
    Bytes source;
    Bytes target;
};

// The source is the synthetic image of the same revision the edit starts from, so the edit alone
// accounts for what the analysis reports as changed.
Pair patched(const Edit& edit, std::string_view revision = "us.v77") {
    gp::Description description = gp::stock_description(revision);
    edit(description);
    return {gp::synthetic_image(revision), gp::build(description)};
}

// Both images are locals and are gone once this returns, so callers may read only what the
// Analysis itself owns.
Analysis analyze_edit(const Edit& edit, std::string_view revision = "us.v77") {
    const Pair images = patched(edit, revision);
    return analyze(images.source, images.target, "patch-digest");
}

// Section 27 holds compressed geometry, so a replacement course has to be written and then
// compressed before it goes into a record.
Bytes geometry_record(const test::CourseGeometry& geometry) {
    return test::compress_asset(test::write_geometry(geometry));
}

// Course geometry grown by a segment of this many triangles.
constexpr std::uint32_t kNewSegment = 4;

// The model number is also the record index in section 29. The tests pass values from
// racer_headers directly, because in these images a racer's header, model and texture share a
// number: racer 7's first is 9 in each.
void add_two_vertices(gp::Description& d, std::uint32_t model) {
    d.records[29][model] = test::write_model_record(gp::grown_model(model, 2));
}

// Racer 7's first vehicle model names its own texture in all 65,535
// materials (then `more`), and that texture is re-encoded compressed with its
// pixels unchanged.
void repeat_unchanged_texture(gp::Description& d, std::vector<std::uint32_t> more = {}) {
    const std::uint32_t model = gp::racer_headers(7)[0];
    test::ModelDescription description = gp::stock_model(model);
    const std::uint32_t texture = description.materials.at(0);
    // The repeats shrink by the size of `more` so that the total stays at 65,535. With `more` =
    // {30} there are 65,534 repeats, and texture 30 comes last.
    description.materials.assign(0xFFFF - more.size(), texture);
    description.materials.insert(description.materials.end(), more.begin(), more.end());
    d.records[29][model] = test::write_model_record(description);
    test::TextureDescription compressed = gp::stock_texture_3d(texture);
    // Only the encoding flag differs from the stock texture. The record's bytes change and it is
    // listed as {2, 9}, but its pixels do not, so by itself it must not make a racer root.
    compressed.compressed = true;
    d.records[2][texture] = test::write_texture(compressed);
}

// Keeps the order of the analysis, so comparing the result with a list checks order and duplicates
// as well as membership.
std::vector<std::uint32_t> carriers(const Analysis& analysis) {
    std::vector<std::uint32_t> result;
    for (const Root& root : analysis.tracks) result.push_back(root.carrier);
    return result;
}

std::vector<std::uint32_t> racers(const Analysis& analysis) {
    std::vector<std::uint32_t> result;
    for (const CharacterRoot& root : analysis.character_roots) result.push_back(root.base_character);
    return result;
}

TEST(Analyze, StockImagesChangeNothing) {
    for (const char* revision : {"us.v77", "us.v80"}) {
        SCOPED_TRACE(revision);
        const Bytes image = gp::synthetic_image(revision);
        const Analysis analysis = analyze(image, image, "p");
        EXPECT_EQ(analysis.source_revision, revision);
        EXPECT_EQ(analysis.patch_sha256, "p");
        EXPECT_EQ(analysis.target_sha256, sha256(image));
        // The asset digest runs from the directory to the end of the image. Bytes below the
        // directory, such as the executable, do not enter it, unlike the digest of the whole
        // target.
        const std::size_t d = gp::fixed_directory_offset(revision);
        EXPECT_EQ(analysis.asset_sha256, sha256(ByteSpan(image).subspan(d)));
        EXPECT_EQ(analysis.profile, "native-asset-graph-v1");
        EXPECT_TRUE(analysis.changed_records.empty());
        EXPECT_TRUE(analysis.notes.empty());
        EXPECT_TRUE(analysis.tracks.empty());
        EXPECT_TRUE(analysis.character_roots.empty());
        // Finding no difference is not an error: the analysis completes and says through this
        // blocker that there is nothing to extract.
        EXPECT_EQ(analysis.blockers, std::vector<std::string>{kNoRoots});
    }
}

TEST(Analyze, FindsCourseAndRacerRootsOfPatchedImages) {
    // `changed` holds {section, record} pairs and is compared in order. A record can be listed
    // there without yielding a root, so the three expectations are independent.
    struct Case {
        const char* why;
        Edit edit;
        std::vector<std::uint32_t> tracks;
        std::vector<std::uint32_t> racers;
        std::vector<RecordKey> changed;
        std::size_t notes;
    };
    // The cases run on us.v77. Sections come in ascending order, then records, so {2, 9} and {2,
    // 30} precede {29, 9}. Stock section 27 has records 0 to 7, which is why an appended one is
    // {27, 8}. The 23-byte record differs from stock yet is left out of the list, and so raises no
    // inflation error either.
    const std::vector<Case> cases = {
        {"new geometry makes a course root", [](auto& d) { gp::grow_course(d, 2, kNewSegment); }, {2}, {}, {{27, 2}}, 0},
        {"a battle arena (race type 0x41) is a course too", [](auto& d) { gp::grow_course(d, 1, kNewSegment); }, {1},
         {}, {{27, 1}}, 0},
        {"a changed object map makes a course root",
         [](auto& d) { d.records[21][gp::stock::object_map(5)] = test::compress_asset(gp::write_object_map({1, 2})); },
         {5}, {}, {{21, 10}}, 0},
        {"a changed level header of a non-race level is no root",
         [](auto& d) { d.records[23][9][100] ^= 0xFF; }, {}, {}, {{23, 9}}, 0},
        {"a racer's new model makes a racer root (third vehicle)",
         [](auto& d) { add_two_vertices(d, gp::racer_headers(3)[2]); }, {}, {3}, {{29, 25}}, 0},
        {"a racer's new texture pixels make a racer root",
         [](auto& d) { d.records[2][gp::racer_headers(7)[0]][40] ^= 0xFF; }, {}, {7}, {{2, 9}}, 0},
        {"a texture changed outside its pixels is no racer root",
         [](auto& d) { d.records[2][gp::racer_headers(7)[0]][10] ^= 0xFF; }, {}, {}, {{2, 9}}, 0},
        {"a model naming a re-encoded texture in every material is no racer root",
         [](auto& d) { repeat_unchanged_texture(d); }, {}, {}, {{2, 9}, {29, 9}}, 0},
        {"new pixels behind many repeats of an unchanged texture still make a racer root",
         [](auto& d) {
             // Texture 30 is named only by the last of 65,535 materials. A search that gave up
             // after a fixed number of materials, or counted repeats against a limit, would miss
             // it and lose racer 7.
             repeat_unchanged_texture(d, {30});
             // Byte 40 lies in the pixels. Byte 10, used in an earlier case, lies before them and
             // makes no root.
             d.records[2][30][40] ^= 0xFF;
         },
         {}, {7}, {{2, 9}, {2, 30}, {29, 9}}, 0},
        {"a racer whose headers changed instead is no root",
         [](auto& d) {
             // Flips one byte in all three of racer 0's headers, 2, 12 and 22. The records count
             // as changed, but models and textures are what make a racer root.
             for (std::uint32_t h : gp::racer_headers(0)) d.records[34][h][100] ^= 0xFF;
         },
         {}, {}, {{34, 2}, {34, 12}, {34, 22}}, 0},
        {"the header's checksum words are not executable changes",
         [](auto& d) { d.edits.push_back({16, Bytes(8, 0xEE)}); }, {}, {}, {}, 0},
        {"an executable change below the directory adds the note",
         [](auto& d) { d.edits.push_back({0x1000, Bytes{0x12}}); }, {}, {}, {}, 1},
        {"a directory moved below 2 MiB is found and compared",
         [](auto& d) {
             // 0x80000 is below the original directory, so the moved assets overwrite bytes there.
             // That is why this case expects the note although it makes no separate executable
             // edit.
             d.directories = {0x80000};
             gp::grow_course(d, 6, kNewSegment);
         },
         {6}, {}, {{27, 6}}, 1},
        {"a compressed record re-encoded with equal content is unchanged",
         [](auto& d) {
             // The geometry is the stock one and only its compression differs, so records of this
             // section have to be compared by their inflated content.
             d.records[27][3] = test::compress_asset(test::write_geometry(gp::stock_course_geometry(3)), 1);
         },
         {}, {}, {}, 0},
        {"a compressed record of 23 bytes never counts",
         [](auto& d) { d.records[27][7] = Bytes(23, 0x55); }, {}, {}, {}, 0},
        {"a compressed record only the target has counts",
         [](auto& d) { d.records[27].push_back(geometry_record(gp::stock_course_geometry(0))); }, {}, {},
         {{27, 8}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Analysis analysis = analyze_edit(c.edit);
        EXPECT_EQ(carriers(analysis), c.tracks);
        EXPECT_EQ(racers(analysis), c.racers);
        EXPECT_EQ(analysis.changed_records, c.changed);
        EXPECT_EQ(analysis.notes.size(), c.notes);
        if (c.notes == 1) {
            EXPECT_EQ(analysis.notes[0], kStandardNote);
        }
        // The blocker is expected exactly when a case names neither a course nor a racer; one root
        // of either kind is enough to remove it.
        const bool rootless = c.tracks.empty() && c.racers.empty();
        EXPECT_EQ(analysis.blockers, rootless ? std::vector<std::string>{kNoRoots} : std::vector<std::string>{});
        // The streamed message is evaluated only when the check fails, which means the list has an
        // entry, so index 0 exists there.
        for (const Root& root : analysis.tracks) EXPECT_TRUE(root.blockers.empty()) << root.blockers[0];
    }
}

TEST(Analyze, RootsCarryTheirFieldsAndIdentities) {
    const Analysis analysis = analyze_edit([](auto& d) {
        gp::grow_course(d, 0, kNewSegment);
        add_two_vertices(d, gp::racer_headers(9)[1]);
    });
    ASSERT_EQ(analysis.tracks.size(), 1u);
    const Root& track = analysis.tracks[0];
    EXPECT_EQ(track.carrier, 0u);
    EXPECT_EQ(track.geometry, 0u);
    EXPECT_EQ(track.object_map, 0u);
    EXPECT_EQ(track.collectables, 1u);
    EXPECT_EQ(track.race_type, 0u);
    EXPECT_EQ(track.vehicles, 7u);
    EXPECT_EQ(track.name, "Stock Course 00");
    // The identity combines a versioned prefix, the asset digest and the carrier number. A change
    // anywhere in the assets therefore gives the track a new identity.
    EXPECT_EQ(track.id, text_sha256("zuv-legacy-track-v1:" + analysis.asset_sha256 + ":0"));

    ASSERT_EQ(analysis.character_roots.size(), 1u);
    const CharacterRoot& racer = analysis.character_roots[0];
    // The default name counts from one, so character 9 becomes "Custom Racer 10". The identity
    // below uses the plain number 9.
    EXPECT_EQ(racer.name, "Custom Racer 10");
    EXPECT_EQ(racer.base_character, 9u);
    EXPECT_EQ(racer.portrait, 131u);
    // All three headers are reported, although only the model behind the second one, 10, was
    // changed.
    EXPECT_EQ(racer.headers, (std::array<std::uint32_t, 3>{0, 10, 20}));
    EXPECT_EQ(racer.id, text_sha256("zuv-character-review-v1:" + analysis.asset_sha256 + ":9"));
    EXPECT_EQ(analysis.characters, std::vector<std::string>{"Custom Racer 10"});
}

TEST(Analyze, CourseNamesAreCutAndSanitised) {
    struct Case {
        const char* why;
        Bytes name;
        std::string expected;
    };
    // There is no NUL in these 200 bytes, so the limit of 160 is what ends the name.
    Bytes long_name(200, 'x');
    const std::vector<Case> cases = {
        {"200 printable bytes are cut to 160", long_name, std::string(160, 'x')},
        {"a name that starts with NUL is numbered", Bytes{0, 'a', 'b'}, "Custom Track 2"},
        {"bytes outside 0x20..0x7E become ?", Bytes{'R', 0x80, 'd', 0x1F, 0}, "R?d?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Analysis analysis = analyze_edit([&](auto& d) {
            // Growing the geometry makes course 2 a root; the name is only reported as part of a
            // root. In the last case 0x80 and 0x1F each become a question mark, and the NUL ends
            // the name, giving "R?d?".
            gp::grow_course(d, 2, kNewSegment);
            d.records[25][2] = c.name;
        });
        ASSERT_EQ(analysis.tracks.size(), 1u);
        EXPECT_EQ(analysis.tracks[0].name, c.expected);
    }
    const Analysis unnamed = analyze_edit([](auto& d) {
        gp::grow_course(d, 2, kNewSegment);
        d.records[25].resize(2);  // no name record for level 2
    });
    // The fallback number is the carrier itself, without the added one that default racer names
    // get.
    EXPECT_EQ(unnamed.tracks.at(0).name, "Custom Track 2");
}

// A fault in a course's own geometry or object map is recorded on that root, and the analysis goes
// on. Compare FailuresEndTheWholeAnalysis, where the call throws.
TEST(Analyze, ABrokenCourseKeepsItsRootWithItsFirstFailure) {
    struct Case {
        const char* why;
        Edit edit;
        std::string blocker;
    };
    const std::vector<Case> cases = {
        {"geometry refused by validation",
         [](auto& d) {
             test::CourseGeometry geometry = gp::stock_course_geometry(4);
             geometry.textures[0].id = 0x8000;
             d.records[27][4] = geometry_record(geometry);
         },
         "Invalid track texture reference or dimensions."},
        {"geometry too large for the track heap",
         [](auto& d) {
             test::CourseGeometry geometry = gp::stock_course_geometry(4);
             // The padding is what makes this otherwise stock geometry too large. The same
             // sentence is also expected for a record that does not inflate, so the text alone
             // does not tell the two causes apart.
             geometry.pad_to = 535'041;
             d.records[27][4] = geometry_record(geometry);
         },
         "Compressed asset exceeds its engine allocation limit."},
        {"an object map entry shorter than 8 bytes",
         [](auto& d) {
             Bytes map = gp::write_object_map({1});
             // Byte 17 is the entry's length, here 7, one short of the minimum. It has to be set
             // before compression, since the record stores only the compressed map.
             map[17] = 0x07;
             d.records[21][gp::stock::object_map(4)] = test::compress_asset(map);
         },
         "Object map contains an invalid entry or too many objects."},
        {"an object map the image does not have",
         [](auto& d) {
             // The two bytes are a big-endian number, 1 * 256 + 8 = 264. Changing the header of
             // this race level is enough to make it a root, unlike level 9 in the earlier table.
             d.records[23][4][186] = 0x01;  // object map 0x0108
             d.records[23][4][187] = 0x08;
         },
         "Track references an absent asset record."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Analysis analysis = analyze_edit(c.edit);
        ASSERT_EQ(carriers(analysis), std::vector<std::uint32_t>{4});
        EXPECT_EQ(analysis.tracks[0].blockers, std::vector<std::string>{c.blocker});
        // A blocked root still counts as found, so the blocker for missing roots must not appear
        // as well.
        EXPECT_TRUE(analysis.blockers.empty());
    }
}

TEST(Analyze, FailuresEndTheWholeAnalysis) {
    struct Case {
        const char* why;
        Edit edit;
        bool swap;  // analyse the target as if it were the original
        std::string failure;
    };
    // Unlike a bad course record, a section 29 record that does not inflate stops everything. The
    // level header is cut to 195 bytes, one short of its size, and zeroing 8 bytes at the fixed
    // offset leaves no directory to find.
    const std::vector<Case> cases = {
        {"the source must be a verified original", [](auto& d) { gp::grow_course(d, 1, kNewSegment); }, true,
         "The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first."},
        {"a changed compressed record must inflate", [](auto& d) { d.records[29][31] = Bytes(40, 0x33); }, false,
         "Compressed asset exceeds its engine allocation limit."},
        {"a level header holds 196 bytes", [](auto& d) { d.records[23][20].resize(195); }, false,
         "Asset offset or size is outside its containing record."},
        {"an image without any asset directory",
         [](auto& d) { d.edits.push_back({gp::fixed_directory_offset("us.v77"), Bytes(8, 0)}); }, false,
         "No structurally valid native asset directory was found in the patch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Pair images = patched(c.edit);
        EXPECT_EQ(test::error_of([&] {
                      // Swapping hands the edited image in as the source. The stock image is then
                      // the target, so the refusal can only concern the source.
                      if (c.swap) {
                          analyze(images.target, images.source, "p");
                      } else {
                          analyze(images.source, images.target, "p");
                      }
                  }),
                  c.failure);
    }
}

TEST(Analyze, ATargetEndingBelowTheOriginalDirectoryAddsTheNote) {
    const Analysis analysis = analyze_edit([](auto& d) {
        // At 900,000 bytes the target ends before the place where the source has its directory.
        // Part of the source's code area has no counterpart to compare with, and that must count
        // as a change rather than be read past the end.
        d.size = 900'000;
        d.directories = {0x40000};
        gp::grow_course(d, 2, kNewSegment);
    });
    EXPECT_EQ(analysis.notes, std::vector<std::string>{kStandardNote});
    EXPECT_EQ(carriers(analysis), std::vector<std::uint32_t>{2});
}

TEST(Analyze, KnownModsAdjustWhatWasFound) {
    const auto analyze_variant = [](const char* name) {
        const Bytes source = gp::synthetic_image("us.v77");
        // The variant is dereferenced unchecked, so the name must be one that named_variant knows
        // for us.v77.
        const Bytes target = gp::build(*gp::named_variant(name, "us.v77"));
        return analyze(source, target, "p");
    };
    {
        SCOPED_TRACE("course pack: profile, unlock wording, override, note, vehicle bits, kept carriers");
        const Analysis analysis = analyze_variant("catalogue-course-pack");
        EXPECT_EQ(analysis.profile, kCoursePackWithExtrasProfile);
        // The notes are compared in order: the wording for the kind of change comes first and
        // replaces the standard note, then the mod's own note follows.
        EXPECT_EQ(analysis.notes, (std::vector<std::string>{
                                      "Reviewed retail unlock conveniences detected; they must not be executed or "
                                      "applied globally.",
                                      "Reviewed course pack."}));
        ASSERT_EQ(carriers(analysis), std::vector<std::uint32_t>{2});  // course 4 was found, then dropped
        EXPECT_EQ(analysis.tracks[0].name, "Reviewed Ridge");
        // 3 has bits 1 and 2 set. Clearing 4 changes nothing and clearing 1 leaves 2, so removing
        // a bit that is not set must do no harm.
        EXPECT_EQ(analysis.tracks[0].vehicles, 3u & ~0x4u & ~0x1u);
    }
    {
        SCOPED_TRACE("racer pack: rebuilt wording, one synthesised racer instead of the structural one");
        const Analysis analysis = analyze_variant("catalogue-racer-pack");
        EXPECT_EQ(analysis.profile, "reviewed-racer-pack-v1");
        EXPECT_EQ(analysis.notes,
                  (std::vector<std::string>{
                      "Rebuilt executable and relocated asset directory detected; only reviewed character "
                      "dependencies may be extracted. Rebuilt code is never executed.",
                      "Character dependencies require additive runtime preparation; original racers remain "
                      "unchanged."}));
        EXPECT_EQ(racers(analysis), std::vector<std::uint32_t>{6});
        EXPECT_EQ(analysis.character_roots[0].name, "Reviewed Racer");
        EXPECT_EQ(analysis.character_roots[0].headers, (std::array<std::uint32_t, 3>{8, 18, 28}));
        EXPECT_EQ(analysis.character_roots[0].portrait, 129u);
        // The display list may differ from the root's name: the suffix appears here but not in
        // character_roots.
        EXPECT_EQ(analysis.characters, std::vector<std::string>{"Reviewed Racer (additive)"});
    }
    {
        SCOPED_TRACE("restricted: no profile, standard wording, racers restricted and renamed");
        const Analysis analysis = analyze_variant("catalogue-restricted");
        EXPECT_EQ(analysis.profile, "native-asset-graph-v1");
        EXPECT_EQ(analysis.notes, std::vector<std::string>{kStandardNote});
        EXPECT_EQ(racers(analysis), std::vector<std::uint32_t>{5});  // 1 and 5 were found
        EXPECT_EQ(analysis.character_roots[0].name, "Only Racer");
        // Renaming a racer leaves its identity alone, because only the asset digest and the
        // character number enter the hash.
        EXPECT_EQ(analysis.character_roots[0].id, text_sha256("zuv-character-review-v1:" + analysis.asset_sha256 + ":5"));
        EXPECT_EQ(analysis.characters, std::vector<std::string>{"Only Racer"});
    }
}

// Filled in by hand without running analyze, so the JSON tests depend only on the writer.
Analysis golden_analysis() {
    Analysis analysis;
    analysis.source_revision = "us.v77";
    analysis.patch_sha256 = std::string(64, 'a');
    analysis.target_sha256 = std::string(64, 'b');
    analysis.asset_sha256 = std::string(64, 'c');
    analysis.profile = "native-asset-graph-v1";
    // The values are positional, so adding or reordering members of Root shifts them. The name
    // holds a two-byte UTF-8 character to show how text outside ASCII is written.
    analysis.tracks.push_back({7, 12, 0xFFFF, 3, 64, 5, "C\xC3\xB4te d'Azur", std::string(64, 'd'),
                               {"Geometry BSP axis is invalid."}});
    analysis.characters = {"Custom Racer 3"};
    analysis.character_roots.push_back({"Custom Racer 3", std::string(64, 'e'), 2, 125, {4, 14, 24}, {}});
    analysis.notes = {kStandardNote};
    analysis.changed_records = {{27, 3}, {29, 140}};
    return analysis;
}

TEST(AnalysisJson, MatchesTheHandWrittenPackage) {
    const std::string expected = test::read_text(ZUV_GOLDEN_DIR "/analysis_package.json");
    // Compares text, not parsed JSON, so key order, spacing and escaping are all fixed by the
    // golden file.
    EXPECT_EQ(analysis_json(golden_analysis()), expected);
    // Two separately built but equal analyses must give identical text.
    EXPECT_EQ(analysis_json(golden_analysis()), analysis_json(golden_analysis()));
}

TEST(AnalysisJson, EmptyAnalysisAndInvalidText) {
    Analysis empty;
    empty.blockers = {kNoRoots};
    const nlohmann::json package = nlohmann::json::parse(analysis_json(empty));
    // Empty lists must be written as empty arrays, neither null nor left out.
    EXPECT_EQ(package["tracks"], nlohmann::json::array());
    EXPECT_EQ(package["character_roots"], nlohmann::json::array());
    EXPECT_EQ(package["blockers"], nlohmann::json::array({kNoRoots}));
    EXPECT_EQ(package["schema"], 1);

    Analysis invalid = golden_analysis();
    // The byte 0xFF never occurs in valid UTF-8. The JSON library throws on it when writing, and
    // analysis_json has to let that exception through instead of returning altered text.
    invalid.tracks[0].name = "bad \xFF";
    EXPECT_THROW(analysis_json(invalid), nlohmann::json::type_error);
}

}  // namespace
}  // namespace zuv::mods

// Materialising a course of a synthetic mod into a scoped bank, for the mod's
// own revision and carried to the other one: what is refused and why, which
// records the bank replaces, and how texture numbers, sprites, level headers
// and music are carried.
#include "mods/legacy_track_materialize.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mods/known_mod_catalogue.h"
#include "mods/legacy_audio_bank.h"
#include "mods/legacy_mod_dependencies.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using test::error_of;
using Keys = std::vector<RecordKey>;

constexpr const char* kV77 = "us.v77";
constexpr const char* kV80 = "us.v80";
constexpr const char* kPassed = "(no error)";
const std::string kPatch(64, 'a');

constexpr std::uint32_t kSequenceBank = 5;
constexpr std::size_t kRevisionRanges[][2] = {{83, 1}, {114, 2}, {168, 4}, {185, 1}, {196, 4}};

using test::stock_image;

// The patched image of a variant; no name: the stock image itself.
Bytes patched_image(std::string_view name, std::string_view revision) {
    if (name.empty()) return stock_image(revision);
    return gp::build(gp::named_variant(name, revision).value());
}

TrackMaterialization prepare(const Bytes& patched, std::string_view from, std::string_view to,
                             std::uint32_t carrier) {
    return prepare_track_bank(stock_image(from), patched, kPatch, carrier, to == from ? Bytes{} : stock_image(to));
}

TrackMaterialization prepare(std::string_view name, std::string_view from, std::string_view to,
                             std::uint32_t carrier) {
    return prepare(patched_image(name, from), from, to, carrier);
}

bool holds(const TrackMaterialization& track, RecordKey key, ByteSpan bytes) {
    return same_bytes(track.bank->record(key.section, key.record), bytes);
}

TEST(MapTexture, MovesNumbersAroundTheTenTexturesOnlyUsV80Has) {
    struct Case {
        std::uint32_t texture;
        const char* from;
        const char* to;
        std::uint32_t mapped;  // ignored when `sentence` is set
        const char* sentence;
    };
    constexpr const char* kV11Only = "This mod uses a v 1.1-only 2D asset with no v 1.0 equivalent.";
    const Case cases[] = {
        {393, kV77, kV80, 393, nullptr},  // the last texture both number alike
        {394, kV77, kV80, 404, nullptr},
        {400, kV77, kV80, 410, nullptr},
        {393, kV80, kV77, 393, nullptr},
        {394, kV80, kV77, 0, kV11Only},
        {403, kV80, kV77, 0, kV11Only},
        {404, kV80, kV77, 394, nullptr},
        {410, kV80, kV77, 400, nullptr},
        {400, kV77, kV77, 400, nullptr},  // no revision to cross
        {398, kV80, kV80, 398, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.texture) + " " + c.from + " to " + c.to);
        if (c.sentence) {
            EXPECT_EQ(error_of([&] { map_texture(c.texture, c.from, c.to); }), c.sentence);
        } else {
            EXPECT_EQ(map_texture(c.texture, c.from, c.to), c.mapped);
        }
    }
}

TEST(PrepareTrackBank, RefusesWhatCannotBePrepared) {
    constexpr const char* kStructural = "Selected custom track failed its structural checks.";
    constexpr const char* kIdentities =
        "Track changes object/animation identities that need a native revision adapter.";
    constexpr const char* kV11Only = "This mod uses a v 1.1-only 2D asset with no v 1.0 equivalent.";
    constexpr const char* kHeader = "Track object behaviour/header changes require a native adapter.";
    constexpr const char* kLayout = "Level header layout differs between revisions.";
    constexpr const char* kNoRecord = "The bank has no such asset record.";
    struct Case {
        const char* property;
        const char* variant;  // empty: the stock image itself
        const char* from;
        const char* to;
        std::uint32_t carrier;
        std::string sentence;
    };
    const Case cases[] = {
        {"a patch that changes nothing has no profile", "", kV77, kV77, 2,
         "This package has no qualified offline preparation profile."},
        {"a level header that is no changed course", "course-geometry-textures", kV77, kV77, 7, kStructural},
        {"a course whose geometry fails validation", "course-broken-geometry", kV77, kV77, 2, kStructural},
        {"a changed object-type table cannot be carried to us.v80", "course-object-types", kV77, kV80, 2,
         kIdentities},
        {"nor to us.v77", "course-object-types", kV80, kV77, 2, kIdentities},
        {"but stays in its own revision", "course-object-types", kV77, kV77, 2, kPassed},
        {"a texture only us.v80 has cannot go to us.v77", "course-inserted-texture", kV80, kV77, 3, kV11Only},
        {"the same number is an ordinary us.v77 texture", "course-inserted-texture", kV77, kV80, 3, kPassed},
        {"a sprite over 392..395 loses its consecutive frames in us.v80", "course-spanning-sprite", kV77, kV80, 3,
         "Sprite spans a revision-specific texture insertion."},
        {"from us.v80 the same frames reach textures only us.v80 has", "course-spanning-sprite", kV80, kV77, 3,
         kV11Only},
        {"a walk that stops names its blocker", "course-missing-texture", kV77, kV77, 3,
         "Selected track dependency: A referenced asset is missing from the patch."},
        {"a changed object header", "course-object-header", kV77, kV77, 2, kHeader},
        {"a changed object header carried across", "course-object-header", kV80, kV77, 2, kHeader},
        {"a longer level header cannot be carried to us.v80", "course-header-layout", kV77, kV80, 2, kLayout},
        {"nor to us.v77", "course-header-layout", kV80, kV77, 2, kLayout},
        {"but stays in its own revision", "course-header-layout", kV77, kV77, 2, kPassed},
        {"one more audio record", "course-audio-layout", kV77, kV77, 2,
         "Audio bank layout requires an additional runtime adapter."},
        {"instruments that play other music", "course-music-instruments", kV77, kV77, 2,
         "Custom music changes instruments; a voice-lifetime adapter is required."},
        {"one more music sequence", "course-music-expanded", kV77, kV77, 2,
         "Expanded music IDs require their own runtime adapter."},
        {"a music byte naming no sequence", "course-absent-music", kV77, kV77, 2,
         "Track references an absent music sequence."},
        {"a texture appended past the native count", "course-appended-texture", kV77, kV77, 3, kNoRecord},
        {"carried to us.v80 it is still past the count", "course-appended-texture", kV77, kV80, 3, kNoRecord},
        {"and carried to us.v77", "course-appended-texture", kV80, kV77, 3, kNoRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " (" + c.variant + " " + c.from + " to " + c.to + ")");
        EXPECT_EQ(error_of([&] { prepare(c.variant, c.from, c.to, c.carrier); }), c.sentence);
    }
}

// For its own revision a course replaces what it changed and its level
// header, copied from the analysis' course root.
TEST(PrepareTrackBank, OwnRevisionReplacesExactlyWhatTheCourseChanged) {
    const std::uint32_t geometry_texture = gp::stock_course_geometry(2).textures.at(0).id;
    for (const char* revision : {kV77, kV80}) {
        SCOPED_TRACE(revision);
        const Bytes patched = patched_image("course-geometry-textures", revision);
        const TrackMaterialization track = prepare(patched, revision, revision, 2);
        const Keys expected{{2, geometry_texture}, {4, 12}, {21, gp::stock::object_map(2)},
                            {21, gp::stock::collectables(2)}, {23, 2}, {27, 2}};
        EXPECT_EQ(track.records, expected);
        const AssetImage view(patched, revision);
        for (const RecordKey& key : expected) EXPECT_TRUE(holds(track, key, view.record(key.section, key.record)));

        const Analysis analysis = analyze(stock_image(revision), patched, kPatch);
        ASSERT_EQ(analysis.tracks.size(), 1u);
        const Root& root = analysis.tracks[0];
        EXPECT_EQ(std::tie(track.carrier, track.geometry, track.object_map, track.collectables, track.race_type,
                           track.vehicles, track.name, track.id),
                  std::tie(root.carrier, root.geometry, root.object_map, root.collectables, root.race_type,
                           root.vehicles, root.name, root.id));
        EXPECT_TRUE(track.blockers.empty());
        EXPECT_EQ(track.bank->parent->digest, revision_fingerprint(revision));
    }
    // A level header the mod changed is the only record of its course.
    EXPECT_EQ(prepare("course-revision-byte", kV77, kV77, 2).records, (Keys{{23, 2}}));
}

// Across revisions every reached record is carried, and kept where the
// native one differs; 2D texture numbers and sprite frames move with the
// inserted textures; level-header bytes of the revision stay native unless
// the mod set them.
TEST(PrepareTrackBank, CarriesACourseToTheOtherRevision) {
    const std::uint32_t map = gp::stock::object_map(3);
    const std::uint32_t revised = gp::stock::kRevisedCourse;  // its geometry differs between the revisions
    struct Case {
        const char* variant;
        const char* from;
        const char* to;
        std::uint32_t carrier;
        Keys records;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> textures;  // 2D: patched number, native number
        std::uint32_t sprite_first;                                     // 0: the sprite is not replaced
    };
    const Case cases[] = {
        // For its own revision, for comparison: the unchanged track texture is not selected.
        {"course-shifted-texture", kV77, kV77, 3, {{4, 400}, {12, 1}, {21, map}, {23, 3}}, {{400, 400}}, 400},
        {"course-shifted-texture", kV77, kV80, 3, {{4, 410}, {12, 1}, {21, map}, {23, 3}, {27, revised}},
         {{400, 410}}, 410},
        {"course-shifted-texture", kV80, kV77, 3, {{4, 400}, {12, 1}, {21, map}, {23, 3}, {27, revised}},
         {{410, 400}}, 400},
        // 398 goes to 408, where us.v80 holds the very same texture: nothing to replace.
        {"course-inserted-texture", kV77, kV80, 3, {{12, 1}, {21, map}, {23, 3}, {27, revised}}, {}, 408},
        {"course-geometry-textures", kV77, kV80, 2,
         {{2, gp::stock_course_geometry(2).textures.at(0).id}, {4, 12}, {21, gp::stock::object_map(2)},
          {21, gp::stock::collectables(2)}, {23, 2}, {27, 2}},
         {{12, 12}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.from + " to " + c.to);
        const Bytes patched = patched_image(c.variant, c.from);
        const AssetImage view(patched, c.from);
        const TrackMaterialization track = prepare(patched, c.from, c.to, c.carrier);
        EXPECT_EQ(track.records, c.records);
        for (const auto& [mine, native] : c.textures) EXPECT_TRUE(holds(track, {4, native}, view.record(4, mine)));
        // Records that are neither 2D textures, sprites nor level headers keep
        // their numbers and the mod's revision's bytes.
        for (const RecordKey& key : c.records) {
            if (key.section != 4 && key.section != 12 && key.section != 23) {
                EXPECT_TRUE(holds(track, key, view.record(key.section, key.record)));
            }
        }
        if (c.sprite_first != 0) {
            const ByteSpan sprite = track.bank->record(12, 1);
            EXPECT_EQ(be16(sprite, 0), c.sprite_first);
            EXPECT_TRUE(same_bytes(sprite.subspan(2), view.record(12, 1).subspan(2)));
        }
    }
}

TEST(PrepareTrackBank, KeepsTheNativeRevisionBytesOfALevelHeaderUnlessTheModSetThem) {
    const AssetImage native(stock_image(kV80), kV80);
    const ByteSpan native_header = native.record(23, 2);
    for (const char* variant : {"course-geometry-textures", "course-revision-byte"}) {
        SCOPED_TRACE(variant);
        const Bytes patched = patched_image(variant, kV77);
        const ByteSpan mine = AssetImage(patched, kV77).record(23, 2);
        const TrackMaterialization track = prepare(patched, kV77, kV80, 2);
        const ByteSpan header = track.bank->record(23, 2);
        ASSERT_EQ(header.size(), mine.size());
        Bytes expected(mine.begin(), mine.end());
        for (const auto& [offset, length] : kRevisionRanges)
            std::copy_n(native_header.begin() + static_cast<std::ptrdiff_t>(offset), length,
                        expected.begin() + static_cast<std::ptrdiff_t>(offset));
        if (std::string_view(variant) == "course-revision-byte") expected[83] = 0x55;  // the mod's own value
        EXPECT_TRUE(same_bytes(header, expected));
    }
}

// The catalogue row's extras come with its course though the course does not
// reach them; the same changes without the row (made for the other revision,
// whose image the row does not name) bring none.
TEST(PrepareTrackBank, CatalogueExtrasComeWithTheirCourse) {
    const Bytes patched = patched_image("catalogue-course-pack", kV77);
    const AssetImage source(stock_image(kV77), kV77);
    const AssetImage target(patched, kV77);
    const Analysis analysis = analyze(stock_image(kV77), patched, kPatch);
    ASSERT_EQ(analysis.profile, kCoursePackWithExtrasProfile);
    const DependencyReport walk = inspect_track_dependencies(source, target, analysis.tracks.at(0));
    for (const RecordKey key : {RecordKey{2, 30}, RecordKey{4, 12}, RecordKey{4, 13}, RecordKey{29, 30}})
        EXPECT_TRUE(std::none_of(walk.records.begin(), walk.records.end(), [&](const DependencyRecord& r) {
            return r.section == key.section && r.record == key.record;
        }));

    // Texture 13 and the model's texture list are selected too, and dropped:
    // the stock bank holds them already.
    const Keys extras{{2, 30}, {4, 12}, {21, 4}, {21, 5}, {23, 2}, {27, 2}, {29, 30}};
    EXPECT_EQ(prepare(patched, kV77, kV77, 2).records, extras);
    EXPECT_EQ(prepare(patched, kV77, kV80, 2).records, extras);
    EXPECT_EQ(prepare("catalogue-course-pack", kV80, kV80, 2).records, (Keys{{21, 4}, {21, 5}, {23, 2}, {27, 2}}));
}

// The course's own sequence replaces the native one inside the native bank;
// music 0 and an unchanged sequence keep the native bank.
TEST(PrepareTrackBank, CarriesOnlyTheCoursesOwnMusic) {
    const Bytes patched = patched_image("course-music", kV77);
    const AssetImage view(patched, kV77);
    const SequenceDirectory mine = inspect_sequence_directory(view.record(39, kSequenceBank));
    const SequenceDirectory stock =
        inspect_sequence_directory(AssetImage(stock_image(kV77), kV77).record(39, kSequenceBank));
    ASSERT_NE(mine.records.at(2).sha256, stock.records.at(2).sha256);  // course 2's
    ASSERT_NE(mine.records.at(0).sha256, stock.records.at(0).sha256);  // changed too, but never the course's
    ASSERT_EQ(mine.records.at(1).sha256, stock.records.at(1).sha256);  // course 6's
    for (const char* native_revision : {kV77, kV80}) {
        SCOPED_TRACE(native_revision);
        const TrackMaterialization track = prepare(patched, kV77, native_revision, 2);  // music 2, changed
        ASSERT_FALSE(track.records.empty());
        EXPECT_EQ(track.records.back(), (RecordKey{39, kSequenceBank}));
        const ByteSpan native_bank = AssetImage(stock_image(native_revision), native_revision).record(39, kSequenceBank);
        const SequenceDirectory native = inspect_sequence_directory(native_bank);
        const ByteSpan bank = track.bank->record(39, kSequenceBank);
        const SequenceDirectory rebuilt = inspect_sequence_directory(bank);
        ASSERT_EQ(rebuilt.records.size(), native.records.size());
        for (std::size_t i = 0; i < rebuilt.records.size(); ++i) {
            SCOPED_TRACE(i);
            const SequenceRecord& expected = i == 2 ? mine.records[i] : native.records[i];
            EXPECT_EQ(rebuilt.records[i].sha256, expected.sha256);
        }
    }
    const auto music_of = [&](std::uint32_t carrier) {
        const Keys records = prepare(patched, kV77, kV77, carrier).records;
        return std::count(records.begin(), records.end(), RecordKey{39, kSequenceBank});
    };
    EXPECT_EQ(music_of(5), 0);  // music 0: its changed sequence is not replaced
    EXPECT_EQ(music_of(6), 0);  // music 1: unchanged
    // Instruments laid out anew but playing the same music pass.
    EXPECT_EQ(error_of([&] { prepare("course-music-equivalent-instruments", kV77, kV77, 2); }), kPassed);
}

// The records of a table-split section as the game finds them through the
// directory: offsets in the table section beside it.
Bytes read_record(const AssetDirectory& directory, std::uint32_t section, std::uint32_t table, std::uint32_t record) {
    const Bytes offsets = directory.read(table, 4 * std::uint64_t{record}, 8);
    const std::uint32_t start = be32(offsets, 0);
    return directory.read(section, start, be32(offsets, 4) - start);
}

TEST(PrepareTrackBank, ReturnsTheCoursesScopedBankAndItsDirectory) {
    const Bytes patched = patched_image("course-geometry-textures", kV77);
    const AssetImage view(patched, kV77);
    for (const std::string native : {kV77, kV80}) {
        SCOPED_TRACE(native);
        const TrackMaterialization track = prepare(patched, kV77, native, 2);
        EXPECT_EQ(track.bank->scope, track.id);
        EXPECT_EQ(track.bank->revision, native);
        ASSERT_TRUE(track.bank->parent);
        EXPECT_EQ(track.bank->parent->digest, revision_fingerprint(native));
        ASSERT_TRUE(track.asset_directory);
        EXPECT_EQ(track.asset_directory->bank, track.bank);
        EXPECT_TRUE(same_bytes(read_record(*track.asset_directory, 27, 26, 2), view.record(27, 2)));
        const Bytes header = read_record(*track.asset_directory, 23, 22, 2);
        EXPECT_TRUE(same_bytes(header, track.bank->record(23, 2)));
        if (native == kV77) {
            EXPECT_TRUE(same_bytes(header, view.record(23, 2)));
        }
    }
}

}  // namespace
}  // namespace zuv::mods

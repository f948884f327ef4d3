// Preparing the synthetic racers as additive characters and validating the
// result: what a character collects, how it is named, every way preparation
// refuses a patch, and the validation that trusts none of a character's
// derived fields.
#include "mods/legacy_character_materialize.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "tests/gamepak/synthetic_audio.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
namespace racers = gp::racers;
using gp::RacerChange;
using test::compress_asset;
using test::error_of;
using Keys = std::vector<RecordKey>;
using Animations = std::map<std::uint32_t, std::vector<std::uint32_t>>;

constexpr std::size_t kMiB = 1'048'576;
// The same number serves twice: as the wheel's record in section 29, and as the index of the first
// of the two animation table entries that bound its range.
constexpr std::uint32_t kWheelModel = 32;
// Record 0 of section 12, so zero is an ordinary record number here and not a mark for a missing
// sprite.
constexpr std::uint32_t kSignSprite = 0;
// Expected both for a racer the patch leaves alone and for a racer number above 9, so a caller
// cannot tell the two apart by the sentence.
constexpr const char* kNoProfile = "This patch has no reviewed character asset profile for that racer.";
// Shared by two tests: an id array that runs past its header, and a stored header cut to 119
// bytes, one less than the 120 bytes of its fixed part.
constexpr const char* kOutside = "Asset offset or size is outside its containing record.";

using test::stock_bank;
using test::stock_image;

// The original is chosen by the patched description's own revision, so a us.v80 patch is prepared
// against the us.v80 image. Every call builds the patched image and prepares again; tests that
// merely need a finished character use prepared() instead.
PreparedCharacter prepare(const gp::Description& patched, std::uint32_t racer) {
    return prepare_character(stock_image(patched.revision), gp::build(patched), "patch", racer);
}

// Yields the text of the exception, or "(no error)" when preparation succeeds, so a patch that is
// accepted by mistake shows up as a mismatch against the expected sentence. The prepared character
// itself is dropped.
std::string refusal(const gp::Description& patched, std::uint32_t racer) {
    return error_of([&] { prepare(patched, racer); });
}

// Prepared once: the vertices variant of each racer.
const PreparedCharacter& prepared(std::uint32_t racer) {
    // Returned references stay valid while other racers are added, because inserting into a
    // std::map does not move its existing elements. Tests share these characters, so one that
    // needs a changed character takes a copy first.
    static std::map<std::uint32_t, PreparedCharacter> cache;
    auto found = cache.find(racer);
    if (found == cache.end())
        found = cache.emplace(racer, prepare(gp::racer_variant("us.v77", racer, RacerChange::vertices), racer)).first;
    return found->second;
}

// Counts bytes as they are stored, so compressed sections count at their compressed size and the
// keys add nothing. The 16 MiB tests work out their padding from this sum.
std::size_t record_bytes(const PreparedCharacter& character) {
    std::size_t total = 0;
    for (const auto& [key, bytes] : character.records) total += bytes.size();
    return total;
}

// What every racer reaches (see synthetic_racers.h): its three vehicle
// headers and models with their textures, the wheel and sign headers they
// attach, the sign sprite's two 2D textures, its portrait, and its selection
// actor with the selection model, its five textures and two animations.
Keys expected_closure(std::uint32_t racer) {
    // The set puts the keys in ascending order and drops duplicates, which lets the result be
    // compared directly with keys_of(). A key missing from the character and a key too many both
    // fail that comparison.
    const auto [w, w10, w20] = gp::racer_headers(racer);
    std::set<RecordKey> keys{{2, w}, {2, w10}, {2, w20}, {2, racers::kBodyTexture}, {4, 10}, {4, 11},
                             {4, gp::stock::kPortrait[racer]}, {12, kSignSprite}, {29, w}, {29, w10}, {29, w20},
                             {29, racers::kSelectionModel}, {29, kWheelModel}, {32, 0}, {32, 1}, {34, w},
                             {34, w10}, {34, w20}, {34, racers::kWheelHeader}, {34, racers::kSignHeader},
                             {34, racers::kStageHeaders[racer]}};
    for (std::uint32_t texture : racers::kPlayerSignTextures) keys.insert({2, texture});
    return Keys(keys.begin(), keys.end());
}

// Keeps the iteration order of the records, which has to be ascending by key for the comparison
// with expected_closure() to hold.
Keys keys_of(const PreparedCharacter& character) {
    Keys keys;
    for (const auto& [key, bytes] : character.records) keys.push_back(key);
    return keys;
}

// Decodes record 0 of section 30 as big-endian 16-bit entries; a last odd byte would be skipped.
// Entry m is the first animation of model m and entry m + 1 is one past its last, so 0 followed by
// 2 gives animations 0 and 1, and two equal entries give none.
std::vector<std::uint16_t> animation_table(const gp::Description& d) {
    const Bytes& table = d.records[30][0];
    std::vector<std::uint16_t> entries;
    for (std::size_t i = 0; i + 1 < table.size(); i += 2)
        entries.push_back(static_cast<std::uint16_t>(table[i] << 8 | table[i + 1]));
    return entries;
}

// The wheel model with `vertices` animated vertices, animated by `count` new
// animations of three frames, each sized for `sized_for` vertices (the
// table's entries 32 and 33 are the wheel model's range).
void animate_wheel(gp::Description& d, std::uint32_t count, std::uint16_t vertices = 1,
                   std::uint16_t sized_for = 1) {
    constexpr std::uint32_t frames = 3;
    test::ModelDescription wheel = gp::stock_model(kWheelModel);
    // A model with no animated vertices may not have animations at all, so the stock wheel has to
    // be given some before a range on it can be accepted.
    wheel.animated_vertex_count = vertices;
    d.records[29][kWheelModel] = test::write_model_record(wheel);
    std::vector<std::uint16_t> table = animation_table(d);
    // Taken before anything is appended: the new animations go after the existing ones, so the
    // numbers other models use keep their meaning.
    const auto first = static_cast<std::uint16_t>(d.records[32].size());
    for (std::uint32_t i = 0; i < count; ++i) {
        Bytes animation(gp::animation_bytes(frames, sized_for), 0x5A);
        // The first word of a decoded animation is its frame count. It must overwrite the filler,
        // since 0x5A5A5A5A would be far above the 32,767 frames that are allowed.
        test::put32(animation, 0, frames);
        d.records[32].push_back(compress_asset(animation));
    }
    table.at(kWheelModel) = first;
    // Entry 33 is both the end of the wheel's range and the start of model 33's. Raising entry 34
    // to the same value leaves model 33 with an empty range; with its old value that range would
    // end below its start. With first = 2 and count = 3 the entries 32 to 34 become 2, 5, 5.
    table.at(kWheelModel + 1) = table.at(kWheelModel + 2) = static_cast<std::uint16_t>(first + count);
    d.records[30][0] = gp::be16_table(table);
}

// Writes the two bounds without adding any animations, so the cases that use it expect the range
// itself to be refused before its records are looked up. The end is exclusive: 3 and 132 describe
// 129 animations.
void set_wheel_range(gp::Description& d, std::uint16_t first, std::uint16_t end) {
    std::vector<std::uint16_t> table = animation_table(d);
    table.at(kWheelModel) = first;
    table.at(kWheelModel + 1) = end;
    d.records[30][0] = gp::be16_table(table);
}

// `count` new 3D textures, each named by one more material of the racer's
// first or third vehicle model, the wheel model or the selection model (at
// most 250 each, so 1,000 in all).
void add_textures(gp::Description& d, std::uint32_t racer, std::size_t count) {
    const auto headers = gp::racer_headers(racer);
    // The second vehicle model is left out because that is the one the vertices variant grows.
    // Writing it again from stock_model() would undo the change that the patch is made of.
    const std::uint32_t models[] = {headers[0], headers[2], kWheelModel, racers::kSelectionModel};
    for (std::uint32_t model : models) {
        test::ModelDescription description = gp::stock_model(model);
        for (std::size_t i = 0; i < 250 && count > 0; ++i, --count) {
            // The material is given the current size of section 2, which is the number the texture
            // on the next line will get. Swapping the two lines would name the record after it.
            description.materials.push_back(static_cast<std::uint32_t>(d.records[2].size()));
            d.records[2].push_back(test::write_texture(gp::stock_texture_3d(7)));
        }
        d.records[29][model] = test::write_model_record(description);
    }
    // Four models of 250 textures give 1,000. The 1,025-record case asks for 1,025 less the
    // closure, so it fits as long as a racer reaches at least 25 records without the extra ones.
    if (count > 0) throw std::invalid_argument("at most 1,000 textures can be added");
}

// The portrait padded (after its one frame, where nothing is read) so that
// the racer's record bytes total `total`.
gp::Description with_record_total(std::uint32_t racer, std::size_t total) {
    gp::Description d = gp::racer_variant("us.v77", racer, RacerChange::vertices);
    Bytes& portrait = d.records[4][gp::stock::kPortrait[racer]];
    // The inner difference is what the other records take up, and the portrait gets the rest. If
    // the others held 10,000 bytes, a total of 16,777,216 would give a portrait of 16,767,216. The
    // arithmetic is unsigned, so the total must not be smaller than the other records together.
    portrait.resize(total - (record_bytes(prepared(racer)) - portrait.size()));
    // The padded portrait comes close to 16 MiB by itself, and the image has to hold it along with
    // everything else.
    d.size = 20 * kMiB;
    return d;
}

// ---------------------------------------------------------------- preparation

TEST(PrepareCharacter, CollectsEverythingTheRacerReachesOnce) {
    // Racers 8 and 9 are included because their vehicle headers do not follow their numbers: 8
    // uses 1, 11 and 21, and 9 uses 0, 10 and 20, which also covers header and model number 0.
    for (std::uint32_t racer : {3u, 8u, 9u}) {
        SCOPED_TRACE(racer);
        const gp::Description patched = gp::racer_variant("us.v77", racer, RacerChange::vertices);
        const PreparedCharacter& c = prepared(racer);
        // Racer numbers start at 0 and the default name counts from 1, so racer 3 becomes "Custom
        // Racer 4".
        EXPECT_EQ(c.name, "Custom Racer " + std::to_string(racer + 1));
        EXPECT_EQ(c.behaviour, racer);
        EXPECT_EQ(c.portrait, gp::stock::kPortrait[racer]);
        EXPECT_EQ(c.headers, gp::racer_headers(racer));
        EXPECT_EQ(c.stage_header, racers::kStageHeaders[racer]);
        EXPECT_EQ(c.revision, "us.v77");
        EXPECT_EQ(c.base, sha256(stock_image("us.v77")));
        EXPECT_TRUE(c.blockers.empty());
        // The wheel header is attached by all three vehicle headers and held once.
        EXPECT_EQ(keys_of(c), expected_closure(racer));
        // Every record as the patch stores it, compressed sections compressed.
        for (const auto& [key, bytes] : c.records) {
            SCOPED_TRACE(testing::Message() << key.section << "/" << key.record);
            EXPECT_EQ(bytes, patched.records[key.section][key.record]);
        }
        const auto [w, w10, w20] = gp::racer_headers(racer);
        // Models without animations still get an entry with an empty list. Validation depends on
        // that: it refuses a model whose entry is absent, and it also refuses an entry for a model
        // the character does not reach.
        EXPECT_EQ(c.animations,
                  (Animations{{w, {}}, {w10, {}}, {w20, {}}, {racers::kSelectionModel, {0, 1}}, {kWheelModel, {}}}));
        EXPECT_FALSE(c.audio.control.empty());
        EXPECT_FALSE(c.race_audio.control.empty());
        EXPECT_EQ(c.id.size(), 64u);
        EXPECT_TRUE(digest_valid(c.id));
    }
}

// The id names decoded content: what the game loads, not how it is stored.
TEST(PrepareCharacter, IdentityFollowsDecodedContentOnly) {
    const PreparedCharacter& vertices = prepared(5);
    const auto id_of = [](const gp::Description& d, std::uint32_t racer) { return prepare(d, racer).id; };
    // This prepares the character again and does not take it from the cache, so it shows that two
    // separate runs agree on the id.
    EXPECT_EQ(id_of(gp::racer_variant("us.v77", 5, RacerChange::vertices), 5), vertices.id) << "same inputs";

    const PreparedCharacter recompressed = prepare(gp::racer_variant("us.v77", 5, RacerChange::recompressed), 5);
    // Checked first so that the equal ids below mean something: the stored bytes really do differ.
    EXPECT_NE(recompressed.records, vertices.records);
    EXPECT_EQ(recompressed.id, vertices.id) << "a model and an animation stored re-encoded";

    // The catalogue row renames racer 5 and the patch changes racer 1 and the
    // executable too; racer 5's content is that of the vertices variant.
    const PreparedCharacter renamed = prepare(*gp::named_variant("catalogue-restricted", "us.v77"), 5);
    EXPECT_EQ(renamed.name, "Only Racer");
    EXPECT_NE(renamed.name, vertices.name);
    EXPECT_EQ(renamed.id, vertices.id) << "another name";

    EXPECT_NE(id_of(gp::racer_variant("us.v77", 5, RacerChange::pixels), 5), vertices.id) << "one pixel";
    // Textures are named as stored: storing one compressed is a change.
    EXPECT_NE(id_of(gp::racer_variant("us.v77", 5, RacerChange::compressed_sign), 5), vertices.id);
    gp::Description frame = gp::racer_variant("us.v77", 5, RacerChange::vertices);
    Bytes decoded = gp::stock_animation(1);
    // Flipping a bit of the last byte leaves the length and the frame count in the first word as
    // they were, so the animation still passes its checks and the id is the one thing expected to
    // differ.
    decoded.back() ^= 0x01;
    frame.records[32][1] = compress_asset(decoded);
    EXPECT_NE(id_of(frame, 5), vertices.id) << "one decoded animation byte";
    const PreparedCharacter v80 = prepare(gp::racer_variant("us.v80", 5, RacerChange::vertices), 5);
    // With identical records, the different id has to come from outside them; the revision is
    // written near the start of the identity text.
    EXPECT_EQ(v80.records, vertices.records);
    EXPECT_NE(v80.id, vertices.id) << "the revision";
}

// The identity text is a stored format: the game runtime files content under it.
TEST(PrepareCharacter, IdentityIsTheDigestOfItsText) {
    const PreparedCharacter& c = prepared(2);
    // The text opens with a format tag, the revision, the racer number and the identity of the
    // selection audio. The race audio is not part of it, so a change there leaves the id alone.
    std::string text = "zuv-character-assets-v2:us.v77:2:" + character_audio_identity(c.audio);
    const gp::Description patched = gp::racer_variant("us.v77", 2, RacerChange::vertices);
    for (const auto& [key, bytes] : c.records) {
        // The builder's own decoded bytes of the compressed sections.
        Bytes named = bytes;
        if (key.section == 29) {
            // The vertices variant changes the racer's second vehicle model and no other, so that
            // model is expected in its grown form and the rest in their stock form.
            const bool grown = key.record == gp::racer_headers(2)[1];
            named = test::write_model(grown ? gp::grown_model(key.record) : gp::stock_model(key.record));
        }
        if (key.section == 32) named = gp::stock_animation(key.record);
        // Records follow in ascending key order, as section, record and digest: record 10 of
        // section 4 adds ":4,10," and then the digest of its bytes. Reordering the records would
        // change every stored id.
        text += ":" + std::to_string(key.section) + "," + std::to_string(key.record) + "," + sha256(named);
    }
    const auto [w, w10, w20] = gp::racer_headers(2);
    // After the records come the models in ascending order, each with its animation ids. The
    // vehicle models and the wheel have none, so they appear as a bare number, while model 30
    // lists 0 and 1. An empty list still leaves its mark in the text.
    text += ":model," + std::to_string(w) + ":model," + std::to_string(w10) + ":model," + std::to_string(w20) +
            ":model,30,0,1:model,32";
    EXPECT_EQ(c.id, sha256(text_bytes(text)));
}

// Each case starts from the vertices variant of racer 3, which is accepted as it stands, and makes
// one change, so the sentence can be traced to that change. The comparison is with the full text,
// numbers included.
TEST(PrepareCharacter, RefusesWhatIsNotAReviewedCharacter) {
    struct Case {
        const char* property;
        std::function<void(gp::Description&)> change;
        std::uint32_t racer;
        std::string sentence;
    };
    const auto none = [](gp::Description&) {};
    // Byte 83 of a header holds its type. The value is captured by copy because the returned
    // function runs long after this call has ended.
    const auto set_sign_type = [](std::uint8_t type) {
        return [type](gp::Description& d) { d.records[34][racers::kSignHeader][83] = type; };
    };
    // Starts from the stock selection model, applies the edit and stores the result as a model
    // record, so the edit works on named fields and not on byte offsets.
    const auto selection = [](std::function<void(test::ModelDescription&)> edit) {
        return [edit](gp::Description& d) {
            test::ModelDescription model = gp::selection_model();
            edit(model);
            d.records[29][racers::kSelectionModel] = test::write_model_record(model);
        };
    };
    // Does the same for the sound effects table: decoded entries are edited and the whole table is
    // written back.
    const auto effects = [](std::function<void(std::vector<gp::EffectEntry>&)> edit) {
        return [edit](gp::Description& d) {
            std::vector<gp::EffectEntry> entries = gp::stock_effects();
            edit(entries);
            d.records[39][gp::stock::kEffectTable] = gp::write_effect_table(entries);
        };
    };
    const Case cases[] = {
        // The analysis and the root.
        {"an unchanged image: the analysis' first blocker, verbatim",
         [](gp::Description& d) { d = gp::stock_description("us.v77"); }, 3,
         "No identifiable track or character asset roots were found."},
        {"a racer the patch did not change", none, 4, kNoProfile},
        {"a racer above 9", none, 10, kNoProfile},
        // Headers must be the original game's, of type 0 or 2.
        {"a vehicle header changed by one byte",
         [](gp::Description& d) { d.records[34][25][100] ^= 0x01; }, 3,
         "Character header 25 (type=0) requires a reviewed behaviour adapter."},
        {"an attached header of type 1", set_sign_type(1), 3,
         "Character header 62 (type=1) requires a reviewed behaviour adapter."},
        {"an attached header of type 3", set_sign_type(3), 3,
         "Character header 62 (type=3) requires a reviewed behaviour adapter."},
        // The budget and the record validators.
        {"an empty record", [](gp::Description& d) { d.records[4][gp::stock::kPortrait[3]].clear(); }, 3,
         "Character dependency bytes exceed the preparation budget."},
        {"a texture without frames",
         [](gp::Description& d) { d.records[4][gp::stock::kPortrait[3]][test::texture::kFrameCount] = 0; }, 3,
         "Texture has no frames."},
        {"a sprite without frames",
         [](gp::Description& d) { d.records[12][kSignSprite] = test::write_sprite({10, {0}, 14}); }, 3,
         "Sprite has an invalid frame count."},
        {"a model texture past the 3D namespace",
         [](gp::Description& d) {
             test::ModelDescription wheel = gp::stock_model(kWheelModel);
             // One past the largest number a model may name, 0x7FFF. The sentence is about the
             // number, so it is checked before the texture is looked up.
             wheel.materials = {0x8000};
             d.records[29][kWheelModel] = test::write_model_record(wheel);
         },
         3, "Model texture exceeds the 3D namespace."},
        // Animation ranges and animations.
        {"an animation range ending below its start", [](gp::Description& d) { set_wheel_range(d, 3, 2); }, 3,
         "Character animation range is invalid."},
        {"129 animations", [](gp::Description& d) { set_wheel_range(d, 3, 3 + 129); }, 3,
         "Character animation range is invalid."},
        {"a range ending at 0x8000", [](gp::Description& d) { set_wheel_range(d, 0x7FF0, 0x8000); }, 3,
         "Character animation range is invalid."},
        {"an animation of a model without animated vertices",
         [](gp::Description& d) {
             animate_wheel(d, 1);
             // This has to come after animate_wheel(), which stores a wheel with one animated
             // vertex. Putting the stock model back leaves the range and the three-frame animation
             // in place but takes the vertices to 0, which gives the numbers in the sentence.
             d.records[29][kWheelModel] = test::write_model_record(gp::stock_model(kWheelModel));
         },
         3, "Character animation has an invalid frame/vertex allocation (vertices=0, frames=3)."},
        {"an animation too short for its vertices", [](gp::Description& d) { animate_wheel(d, 1, 40, 39); }, 3,
         "Character animation stream is truncated for its model's animated vertices."},
        // The selection actor.
        {"a selection model of three materials",
         selection([](test::ModelDescription& m) {
             m.materials.resize(3);
             // With three materials left, the indices run from 0 to 2. Batch 1 is moved to the
             // last of them so that the model stays well formed and the refusal comes from the
             // selection actor's own check, which needs all four sign materials.
             m.batches[1].material = 2;
         }),
         3, "Selection actor is missing idle/selected animations or player-sign materials."},
        {"a selection model of one animation",
         [](gp::Description& d) {
             std::vector<std::uint16_t> table = animation_table(d);
             // The range of the selection model shrinks from 0 up to 2 to 0 up to 1. That leaves
             // the idle animation's partner out, and two are required.
             table.at(racers::kSelectionModel + 1) = 1;
             d.records[30][0] = gp::be16_table(table);
         },
         3, "Selection actor is missing idle/selected animations or player-sign materials."},
        {"a changed pixel of player-sign texture 2",
         [](gp::Description& d) { gp::apply_racer_change(d, 3, RacerChange::sign_pixel); }, 3,
         "Selection actor's player-sign material 2 (32/32) needs a reviewed adapter."},
        {"slot 2 naming another texture",
         [](gp::Description& d) { gp::apply_racer_change(d, 3, RacerChange::sign_texture); }, 3,
         "Selection actor's player-sign material 2 (34/32) needs a reviewed adapter."},
        {"a narrower player-sign texture 1",
         [](gp::Description& d) { --d.records[2][racers::kPlayerSignTextures[1]][test::texture::kWidth]; }, 3,
         "Selection actor's player-sign material 1 (31/31) needs a reviewed adapter."},
        {"a player-sign texture of another format",
         [](gp::Description& d) { d.records[2][racers::kPlayerSignTextures[3]][test::texture::kFormat] = 0x13; }, 3,
         "Selection actor's player-sign material 3 (33/33) needs a reviewed adapter."},
        {"no batch draws a player-sign material",
         selection([](test::ModelDescription& m) { m.batches[0].material = 4; }), 3,
         "Selection actor has no player-sign batches."},
        // The voices, closed from the patched image's sound effects.
        {"no selection cue names a sound",
         effects([](std::vector<gp::EffectEntry>& e) {
             // A base plus the racer number gives that racer's entry, so 3 is added for racer 3.
             // All the bases are cleared because one remaining cue would be enough to have some
             // selection audio.
             for (std::uint32_t base : gp::stock::kSelectionEntries) e.at(3 + base).sound = 0;
         }),
         3, "Character has no selection audio cues."},
        {"a race cue of spatial volume 128",
         effects([](std::vector<gp::EffectEntry>& e) { e.at(3 + gp::stock::kRaceEntries[0]).spatial_volume = 128; }), 3,
         "Invalid custom spatial sound volume."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // A new description for each case, so no change carries over into the next.
        gp::Description patched = gp::racer_variant("us.v77", 3, RacerChange::vertices);
        c.change(patched);
        EXPECT_EQ(refusal(patched, c.racer), c.sentence);
    }
}

// Pixels are compared decoded: a player-sign texture the patch stores
// compressed (and the original does not) keeps the sign.
TEST(PrepareCharacter, AcceptsAPlayerSignTextureStoredCompressed) {
    const gp::Description patched = gp::racer_variant("us.v77", 6, RacerChange::compressed_sign);
    const Bytes& stored = patched.records[2][racers::kPlayerSignTextures[2]];
    // Makes sure the variant really stores this texture compressed; otherwise the test would pass
    // without comparing decoded pixels.
    ASSERT_NE(stored[test::texture::kCompressed], 0);
    const PreparedCharacter c = prepare(patched, 6);
    // Decoding is for the comparison alone: the character keeps the record in the compressed form
    // the patch has.
    EXPECT_EQ(c.records.at({2, racers::kPlayerSignTextures[2]}), stored);
    EXPECT_EQ(validate_prepared_character(c, *stock_bank("us.v77")), c.id);
}

TEST(PrepareCharacter, BoundsRecordsBytesAndAnimations) {
    // Measured from a prepared character, so the limits below stay exact if the synthetic racer
    // reaches more or fewer records.
    const std::size_t closure = prepared(3).records.size();
    struct Case {
        const char* property;
        std::function<gp::Description()> patched;
        std::string sentence;  // empty: prepared
        std::size_t records;
    };
    // Every added texture is one more record, named by a model the racer already reaches, so
    // adding total less closure textures gives exactly that total.
    const auto textures = [closure](std::size_t total) {
        return [closure, total] {
            gp::Description d = gp::racer_variant("us.v77", 3, RacerChange::vertices);
            add_textures(d, 3, total - closure);
            return d;
        };
    };
    // One animated vertex keeps each animation small, so the count is what is tested and not the
    // byte budget. Each animation is a record of its own even though their contents are equal,
    // hence closure + 128.
    const auto wheel_animations = [](std::uint32_t count) {
        return [count] {
            gp::Description d = gp::racer_variant("us.v77", 3, RacerChange::vertices);
            animate_wheel(d, count);
            return d;
        };
    };
    const Case cases[] = {
        {"1,024 records", textures(1'024), "", 1'024},
        {"1,025 records", textures(1'025), "Character dependency graph exceeds its bounded capacity.", 0},
        {"16 MiB of record bytes", [] { return with_record_total(3, 16 * kMiB); }, "", closure},
        {"16 MiB and one byte", [] { return with_record_total(3, 16 * kMiB + 1); },
         "Character dependency bytes exceed the preparation budget.", 0},
        {"128 animations of one model", wheel_animations(128), "", closure + 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const gp::Description patched = c.patched();
        if (!c.sentence.empty()) {
            EXPECT_EQ(refusal(patched, 3), c.sentence);
            continue;
        }
        const PreparedCharacter character = prepare(patched, 3);
        EXPECT_EQ(character.records.size(), c.records);
        // Validation has to accept whatever preparation accepts at its limits; a tighter bound
        // there would reject a character that was just prepared.
        EXPECT_EQ(validate_prepared_character(character, *stock_bank("us.v77")), character.id);
    }
}

TEST(HeaderIds, ReadsAnArrayAtAWordOffsetFrom120) {
    struct Case {
        const char* property;
        std::size_t size;
        std::uint32_t offset;
        std::uint32_t count;
        std::string sentence;  // empty: read
    };
    // An empty array needs only an offset within the header or right at its end, so 0 and 124 both
    // pass for 124 bytes. With ids present the offset must be at least 120 and a multiple of 4,
    // and the last id must fit: one id at 120 needs 124 bytes, so 123 are too few. Counts stop at
    // 127.
    const Case cases[] = {
        {"no ids at offset 0", 124, 0, 0, ""},
        {"no ids at the end of the header", 124, 124, 0, ""},
        {"no ids past the end", 124, 125, 0, kOutside},
        {"an id at 120", 124, 120, 1, ""},
        {"an id at 0", 124, 0, 1, "Character header array is invalid."},
        {"an id at 121", 128, 121, 1, "Character header array is invalid."},
        {"an id at 116, below the fixed part", 124, 116, 1, "Character header array is invalid."},
        {"an id running past the end", 123, 120, 1, kOutside},
        {"127 ids", 120 + 4 * 127, 120, 127, ""},
        {"128 ids", 120 + 4 * 128, 120, 128, "Character header has a negative array count."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Bytes header(c.size, 0);
        test::put32(header, 20, c.offset);
        // Each word from 120 on holds its own offset, so an id shows where it was read: with the
        // array at 120, the second id must be 124. The array offset at 20 lies below this area and
        // is not overwritten.
        for (std::size_t at = 120; at + 4 <= c.size; at += 4) test::put32(header, at, static_cast<std::uint32_t>(at));
        std::vector<std::uint32_t> ids;
        EXPECT_EQ(error_of([&] { ids = header_ids(header, 20, c.count); }),
                  c.sentence.empty() ? "(no error)" : c.sentence);
        if (c.sentence.empty()) {
            ASSERT_EQ(ids.size(), c.count);
            for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], c.offset + 4 * i);
        }
    }
}

TEST(CharacterAnimation, NeedsFramesForEveryAnimatedVertex) {
    struct Case {
        const char* property;
        std::uint32_t vertices;
        std::uint32_t frames;
        std::size_t decoded;
        std::size_t padding;  // bytes after the stream
        std::string sentence;
    };
    const std::string truncated = "Character animation stream is truncated for its model's animated vertices.";
    const auto allocation = [](std::uint32_t vertices, std::uint32_t frames) {
        return "Character animation has an invalid frame/vertex allocation (vertices=" + std::to_string(vertices) +
               ", frames=" + std::to_string(frames) + ").";
    };
    // The size needed is vertices × (3 × frames + 3) + 12 × frames + 4, with one frame counted as
    // two. Vertices and frames must both lie between 1 and 32,767, and that is checked before the
    // length: the cases beyond it hold just 200 bytes, yet expect the allocation sentence and not
    // the truncated one.
    const Case cases[] = {
        // 10 × (3 · 2 + 3) + 12 · 2 + 4: one frame is played as two.
        {"one frame, 10 vertices, 118 bytes", 10, 1, 118, 0, ""},
        {"one frame, 10 vertices, 117 bytes", 10, 1, 117, 0, truncated},
        {"two frames need the same", 10, 2, 118, 0, ""},
        {"three frames need 10 × 12 + 36 + 4", 10, 3, 160, 0, ""},
        {"three frames, one byte short", 10, 3, 159, 0, truncated},
        {"32,767 vertices", 32'767, 2, 32'767 * 9 + 28, 0, ""},
        {"no vertices", 0, 2, 200, 0, allocation(0, 2)},
        {"32,768 vertices", 32'768, 2, 200, 0, allocation(32'768, 2)},
        {"no frames", 10, 0, 200, 0, allocation(10, 0)},
        {"32,768 frames", 1, 32'768, 200, 0, allocation(1, 32'768)},
        {"stored 128 bytes beyond its decoded size", 1, 2, 40, 128, ""},
        {"stored 129 bytes beyond its decoded size", 1, 2, 40, 129, allocation(1, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Bytes decoded(c.decoded, 0x11);
        test::put32(decoded, 0, c.frames);
        Bytes stored = compress_asset(decoded);
        // Extends the stored record with zeros to a given distance beyond the decoded size. For 40
        // decoded bytes, 168 stored bytes pass and 169 do not. One vertex with two frames needs 37
        // bytes, so the stream is long enough in both cases and the stored size decides.
        if (c.padding != 0) stored.resize(c.decoded + c.padding);
        EXPECT_EQ(error_of([&] { validate_character_animation(stored, c.vertices); }),
                  c.sentence.empty() ? "(no error)" : c.sentence);
    }
}

// ---------------------------------------------------------------- validation

TEST(ValidatePreparedCharacter, EveryStockRacerValidatesToItsOwnId) {
    for (std::uint32_t racer = 0; racer < 10; ++racer) {
        SCOPED_TRACE(racer);
        const PreparedCharacter& c = prepared(racer);
        EXPECT_EQ(validate_prepared_character(c, *stock_bank("us.v77")), c.id);
        // The second call gives the same answer as the first, so validating leaves nothing behind
        // that affects a later run.
        EXPECT_EQ(validate_prepared_character(c, *stock_bank("us.v77")), c.id);
    }
    // Stored fields beyond the identity do not enter it.
    PreparedCharacter other = prepared(4);
    other.name = "Another Name";
    // The id is worked out again from the content and returned; the stored one is not compared, so
    // a caller who relies on it has to compare the two.
    other.id = "not read";
    other.race_audio = {};
    EXPECT_EQ(validate_prepared_character(other, *stock_bank("us.v77")), prepared(4).id);
}

TEST(ValidatePreparedCharacter, RequiresOriginalProvenanceAndABoundedRecordSet) {
    const std::shared_ptr<const AssetBank> stock = AssetBank::stock(stock_image("us.v77"));
    // Derived with no changes at all, and still refused: what counts is that the bank is not the
    // original one, not whether its records differ.
    const std::shared_ptr<const AssetBank> derived = AssetBank::derive(stock, std::string(64, 'a'), {});
    const std::shared_ptr<const AssetBank> augmented =
        AssetBank::append_textures(stock, {test::write_texture(gp::stock_texture_3d(0))});
    const char* provenance = "Invalid prepared character provenance or dependency budget.";
    const char* unrelated = "Prepared character contains unrelated resources or animation ranges.";
    // 1,024 entries pass this step: the strays fail the closure instead.
    const auto strays = [](PreparedCharacter& c, std::size_t total) {
        // The loop ends on the number of records held and not on the number added, so it reaches
        // the total exactly even if one of these keys were already taken. The single byte keeps
        // the records from being empty.
        for (std::uint32_t record = 0; c.records.size() < total; ++record) c.records[{4, 200 + record}] = {1};
    };
    struct Case {
        const char* property;
        std::function<void(PreparedCharacter&)> change;
        // A plain pointer is enough because the shared pointers above live until the end of the
        // test.
        const AssetBank* bank;
        std::string sentence;
    };
    // The base case replaces a digit by one that is sure to differ: '0' becomes '1' and anything
    // else becomes '0'. The two stray cases sit on either side of the limit, so the different
    // sentences show which check stopped them.
    const Case cases[] = {
        {"racer 10", [](PreparedCharacter& c) { c.behaviour = 10; }, stock.get(), provenance},
        {"a derived bank", [](PreparedCharacter&) {}, derived.get(), provenance},
        {"an augmented bank", [](PreparedCharacter&) {}, augmented.get(), provenance},
        {"one changed character of base", [](PreparedCharacter& c) { c.base[10] = c.base[10] == '0' ? '1' : '0'; },
         stock.get(), provenance},
        {"no records", [](PreparedCharacter& c) { c.records.clear(); }, stock.get(), provenance},
        {"1,025 records", [&](PreparedCharacter& c) { strays(c, 1'025); }, stock.get(), provenance},
        {"1,024 records", [&](PreparedCharacter& c) { strays(c, 1'024); }, stock.get(), unrelated},
        {"a blocker", [](PreparedCharacter& c) { c.blockers = {"blocked"}; }, stock.get(), provenance},
        {"an unknown revision", [](PreparedCharacter& c) { c.revision = "us.v99"; }, stock.get(),
         "No native asset adapter exists for this Game Pak revision."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        PreparedCharacter character = prepared(3);
        c.change(character);
        EXPECT_EQ(error_of([&] { validate_prepared_character(character, *c.bank); }), c.sentence);
    }
}

TEST(ValidatePreparedCharacter, VehicleRootsFollowTheBehaviour) {
    const char* sentence = "Character vehicle root does not match its inherited behaviour.";
    EXPECT_EQ(prepared(8).headers, (std::array<std::uint32_t, 3>{1, 11, 21}));
    EXPECT_EQ(prepared(9).headers, (std::array<std::uint32_t, 3>{0, 10, 20}));
    for (std::uint32_t racer : {8u, 9u}) {
        SCOPED_TRACE(racer);
        PreparedCharacter reordered = prepared(racer);
        // The same three headers in another order, 1, 21, 11 for racer 8, are refused: the
        // position of each header matters as well as the set.
        std::swap(reordered.headers[1], reordered.headers[2]);
        EXPECT_EQ(error_of([&] { validate_prepared_character(reordered, *stock_bank("us.v77")); }), sentence);
        PreparedCharacter other = prepared(racer);
        // The headers stay as they are and the racer number changes, so racer 8's 1, 11, 21 are
        // checked against the 0, 10, 20 that racer 9 requires.
        other.behaviour = racer == 8 ? 9 : 8;
        EXPECT_EQ(error_of([&] { validate_prepared_character(other, *stock_bank("us.v77")); }), sentence);
    }
}

TEST(ValidatePreparedCharacter, RewalksEveryStoredRecord) {
    const PreparedCharacter& base = prepared(3);
    const std::uint32_t w20 = gp::racer_headers(3)[2];
    const char* missing = "A prepared character dependency is missing.";
    const char* header = "Prepared object behaviour/header is not supported.";
    const char* ranges = "Prepared model animation ranges are invalid.";
    const char* unrelated = "Prepared character contains unrelated resources or animation ranges.";
    struct Case {
        const char* property;
        std::function<void(PreparedCharacter&)> change;
        std::string sentence;  // empty: validates
    };
    // Where a change would also leave a record that nothing reaches, the case removes it too;
    // otherwise the check for unrelated resources could be what fails. An empty sentence means
    // that the changed character must still validate.
    const Case cases[] = {
        {"a header differing by one byte from the bank's",
         [&](PreparedCharacter& c) { c.records[{34, w20}][100] ^= 1; }, header},
        {"an attached header of type 1 (so no longer the bank's)",
         [](PreparedCharacter& c) { c.records[{34, racers::kSignHeader}][83] = 1; }, header},
        {"a header one byte longer", [&](PreparedCharacter& c) { c.records[{34, w20}].push_back(0); }, header},
        {"a header shorter than 120 bytes", [&](PreparedCharacter& c) { c.records[{34, w20}].resize(119); }, kOutside},
        {"a missing record", [](PreparedCharacter& c) { c.records.erase({4, 11}); }, missing},
        {"a missing animation record", [](PreparedCharacter& c) { c.records.erase({32, 1}); }, missing},
        {"an empty record", [](PreparedCharacter& c) { c.records[{4, 11}].clear(); },
         "Prepared character exceeds its byte budget."},
        {"a texture that fails its validator",
         [](PreparedCharacter& c) { c.records[{4, 11}][test::texture::kFrameCount] = 0; }, "Texture has no frames."},
        {"a model without its animation list",
         [](PreparedCharacter& c) { c.animations.erase(kWheelModel); }, ranges},
        {"a model with 129 animation ids",
         [](PreparedCharacter& c) { c.animations[racers::kSelectionModel].assign(129, 0); }, ranges},
        {"128 animation ids, repeats walked once",
         [](PreparedCharacter& c) {
             // The limit of 128 applies to the length of the list, not to distinct ids. The list
             // becomes 0, 1, 0, 1 and so on, which names the same two records and therefore leaves
             // none missing and none unrelated.
             std::vector<std::uint32_t>& ids = c.animations[racers::kSelectionModel];
             ids.clear();
             for (std::uint32_t i = 0; i < 128; ++i) ids.push_back(i % 2);
         },
         ""},
        {"animation ids out of order", [](PreparedCharacter& c) { c.animations[racers::kSelectionModel] = {1, 0}; },
         ""},
        {"an animation too short for the model",
         [](PreparedCharacter& c) { c.records[{32, 1}] = compress_asset(Bytes(8, 0)); },
         "Character animation has an invalid frame/vertex allocation (vertices=2, frames=0)."},
        {"an animation that suits the model listing it first, not a later one of more vertices",
         [](PreparedCharacter& c) {
             test::ModelDescription wheel = gp::stock_model(kWheelModel);
             wheel.animated_vertex_count = 1;  // the wheel is walked before the selection model
             c.records[{29, kWheelModel}] = test::write_model_record(wheel);
             c.animations[kWheelModel] = {1};
             // Three frames need 1 × 12 + 36 + 4 = 52 bytes for one vertex and 64 for the
             // selection model's two. The wheel accepts the animation first, so the refusal shows
             // that a record already visited is checked again for the next model that lists it.
             Bytes one_vertex(gp::animation_bytes(3, 1), 0x5A);
             test::put32(one_vertex, 0, 3);
             c.records[{32, 1}] = compress_asset(one_vertex);
         },
         "Character animation stream is truncated for its model's animated vertices."},
        {"a stray record", [](PreparedCharacter& c) { c.records[{4, 0}] = c.records.at({4, 10}); }, unrelated},
        {"a stray animation list", [](PreparedCharacter& c) { c.animations[33] = {}; }, unrelated},
        {"another racer's selection actor",
         [](PreparedCharacter& c) {
             c.stage_header = racers::kStageHeaders[4];
             // The old header goes and the new one is an exact copy from the bank, so every record
             // is genuine and reachable. What remains is that the selection actor belongs to racer
             // 4 while the behaviour is still 3.
             c.records.erase({34, racers::kStageHeaders[3]});
             c.records[{34, c.stage_header}] = Bytes(stock_bank("us.v77")->record(34, c.stage_header).begin(),
                                                      stock_bank("us.v77")->record(34, c.stage_header).end());
         },
         "Character selection actor does not match its reviewed base."},
        {"a changed player-sign pixel", [](PreparedCharacter& c) { c.records[{2, 32}][33] ^= 0xFF; },
         "Selection actor's player-sign material 2 (32/32) needs a reviewed adapter."},
        {"one animation left for the selection model",
         [](PreparedCharacter& c) {
             c.animations[racers::kSelectionModel] = {0};
             // Without this the animation would stay behind as an unrelated record once the list
             // no longer names it.
             c.records.erase({32, 1});
         },
         "Selection actor is missing idle/selected animations or player-sign materials."},
        {"a selection cue out of range", [](PreparedCharacter& c) { c.audio.cues[0].param2 = 128; },
         "Invalid selection sound parameters."},
        {"a selection voice with a trailing byte", [](PreparedCharacter& c) { c.audio.control.push_back(0); },
         "Selection audio contains unowned, noncanonical or invalid dependencies."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        PreparedCharacter character = base;
        c.change(character);
        EXPECT_EQ(error_of([&] { validate_prepared_character(character, *stock_bank("us.v77")); }),
                  c.sentence.empty() ? "(no error)" : c.sentence);
    }
}

TEST(ValidatePreparedCharacter, BoundsItsRecordBytes) {
    for (const std::size_t total : {16 * kMiB, 16 * kMiB + 1}) {
        SCOPED_TRACE(total);
        PreparedCharacter character = prepared(3);
        Bytes& portrait = character.records.at({4, gp::stock::kPortrait[3]});
        // The portrait's own size is taken out of the sum before the new size is set, so the other
        // records and the padded portrait add up to the total.
        portrait.resize(total - (record_bytes(character) - portrait.size()));
        ASSERT_EQ(record_bytes(character), total);
        // The limit includes its bound, as it does in preparation: exactly 16 MiB validates and a
        // single byte more is refused.
        EXPECT_EQ(error_of([&] { validate_prepared_character(character, *stock_bank("us.v77")); }),
                  total == 16 * kMiB ? "(no error)" : "Prepared character exceeds its byte budget.");
    }
}

}  // namespace
}  // namespace zuv::mods

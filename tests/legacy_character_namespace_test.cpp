// Mounting prepared synthetic racers into one character namespace and laying
// it over banks: which ids every record gets, how every reference inside the
// copied records follows them, how models and animations are stored, and
// what the allocation and `apply` refuse.
#include "mods/legacy_character_namespace.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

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
using test::error_of;
using Relocation = std::map<RecordKey, std::uint32_t>;

// The refusal tests compare these sentences with the thrown message as a whole, so a reworded
// message in the allocator or in `apply` has to be changed here too.
constexpr const char* kRefused = "Character boot namespace needs an original bank and 1-16 prepared characters.";
constexpr const char* kMismatch = "Character namespace does not match this bank's original Game Pak.";
// Count of models in the original bank, 34, so the first mounted model gets id 34. The animation
// table has one two-byte entry more than there are models, since a model's range ends where the
// next entry begins: 70 bytes for 34 models.
constexpr std::uint32_t kStockModels = gp::stock::kVehicleHeaders + gp::stock::kObjectModels;

using test::stock_bank;
using test::stock_image;

// The original image is picked by the patched description's own revision, so the two sides differ
// by the patch alone and not by the revision.
PreparedCharacter prepare(const gp::Description& patched, std::uint32_t racer) {
    return prepare_character(stock_image(patched.revision), gp::build(patched), "patch", racer);
}

// Prepared once: the vertices variant of a racer.
const PreparedCharacter& prepared(std::uint32_t racer, std::string_view revision = "us.v77") {
    // Tests hold references to two cached characters at once. Map nodes stay where they are when
    // later entries are added, so a container that moves its elements would leave the earlier
    // reference dangling.
    static std::map<std::pair<std::uint32_t, std::string>, PreparedCharacter> cache;
    // The key owns a copy of the revision text, because the cache outlives whatever the caller's
    // string view points to.
    const std::pair<std::uint32_t, std::string> key{racer, std::string(revision)};
    auto found = cache.find(key);
    if (found == cache.end())
        found = cache.emplace(key, prepare(gp::racer_variant(revision, racer, RacerChange::vertices), racer)).first;
    return found->second;
}

// The model as the vertices variant of `racer` holds it, decoded.
test::ModelDescription variant_model(std::uint32_t racer, std::uint32_t model) {
    // The ids from `racer_headers` serve both as section 34 header ids and, as here, as section 29
    // model ids. The vertices variant grows the second of the racer's models; the others stay as
    // in the original.
    return model == gp::racer_headers(racer)[1] ? gp::grown_model(model) : gp::stock_model(model);
}

// Integer division drops the remainder: 65 in units of 8 is 72 / 8 * 8 = 72, while 64 stays 64
// because 71 / 8 is 8. The unit must not be zero.
std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// Where the DEFLATE stream of a compressed asset ends, as zlib finds it.
std::size_t stream_length(ByteSpan record, std::size_t decoded_size) {
    z_stream stream{};
    // Negative window bits make zlib expect a bare DEFLATE stream without its own header and
    // checksum. The zeroed struct above selects zlib's default allocators.
    if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    Bytes output(decoded_size);
    // The stream begins after five header bytes, the 32-bit decoded size and the level. A record
    // shorter than that would wrap the length on the next line, so the caller asserts the size
    // first.
    stream.next_in = const_cast<Bytef*>(record.data() + 5);
    stream.avail_in = static_cast<uInt>(record.size() - 5);
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    // With Z_FINISH the whole result has to fit the output buffer in one call, so a wrong decoded
    // size can end in an error here instead of a length.
    const int result = inflate(&stream, Z_FINISH);
    // Counts the bytes zlib consumed, not those offered, so padding behind the stream is left out.
    // That is what lets the caller tell stream from padding.
    const std::size_t length = stream.total_in;
    // The state is released before the result is looked at, so the throw below leaks nothing.
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("the stream does not end");
    return length;
}

// Little-endian, unlike the ids and table entries, which are read with `be16`. The bytes are
// widened to unsigned first, so a top byte of 0x80 or more is not shifted into the sign bit of an
// int.
std::uint32_t le32(ByteSpan bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// True for an empty span, so a record that already fills its last unit and has no padding passes.
bool all_zero(ByteSpan bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// What a namespace must hold when `mounted` are mounted in this order over
// `bank`: in every section the original records first, then each
// character's records in ascending original id; each model's animations in
// list order, the models in ascending id, each model ending one table entry.
struct Expected {
    // Maps an original section and id to the new id in the same section. Animations are kept apart
    // because a model may list one twice, which gives a single original id several new ones.
    std::vector<Relocation> relocations;                           // per character; animations apart
    std::map<std::uint32_t, std::pair<std::size_t, std::uint32_t>> animations;  // new id -> character, original
    std::vector<std::uint32_t> table;                              // the entries after the original ones
};

// Works out the ids from the bank's record counts and the characters alone, without looking at the
// namespace under test. `mounted` has to be in the order the allocator uses, ascending character
// id, because ids are handed out as the list is walked.
Expected expect(const AssetBank& bank, const std::vector<const PreparedCharacter*>& mounted) {
    Expected expected;
    std::map<std::uint32_t, std::uint32_t> next;
    // Returns a reference, so the callers' `++` advances the counter of that section. The counter
    // is seeded with the original record count on first use: with three stock animations the first
    // added one gets 3. It is shared by all characters, so the second continues where the first
    // stopped.
    const auto next_id = [&](std::uint32_t section) -> std::uint32_t& {
        return next.try_emplace(section, static_cast<std::uint32_t>(bank.record_count(section))).first->second;
    };
    for (std::size_t i = 0; i < mounted.size(); ++i) {
        Relocation& relocation = expected.relocations.emplace_back();
        for (const auto& [key, bytes] : mounted[i]->records)
            if (key.section != 32) relocation[key] = next_id(key.section)++;
        // A model without animations still has an entry here with an empty list, and still adds a
        // table entry. For racer 3 the lists are empty, empty, empty, {0, 1}, empty; starting from
        // 3, the entries become 3, 3, 3, 5, 5.
        for (const auto& [model, ids] : mounted[i]->animations) {
            for (std::uint32_t id : ids) expected.animations[next_id(32)++] = {i, id};
            expected.table.push_back(next_id(32));
        }
    }
    return expected;
}

// Rebuilds the header from the stock fields with new ids. Type 0 headers name models, the other
// types sprites, and attachments name further headers. Slots of 0xFFFFFFFF name no record and stay
// as they are; an id that was not copied along makes `at` throw.
Bytes relocated_header(std::uint32_t header, const Relocation& relocation) {
    gp::ObjectHeader fields = gp::stock_object_header(header);
    for (std::uint32_t& id : fields.ids)
        if (id != 0xFFFFFFFF) id = relocation.at({fields.type == 0 ? 29u : 12u, id});
    for (std::uint32_t& id : fields.attachments)
        if (id != 0xFFFFFFFF) id = relocation.at({34, id});
    return gp::write_object_header(fields);
}

// Every record of the namespace against what the builder wrote, every id
// against `expect`, and the mounted characters' fields.
void check_namespace(const CharacterNamespace& space, const AssetBank& bank,
                     const std::vector<const PreparedCharacter*>& mounted) {
    const Expected expected = expect(bank, mounted);
    EXPECT_EQ(space.base, bank.digest);

    // Comparing the complete key lists first catches missing and surplus records alike. It is an
    // assertion because the lookups below would throw on a missing key; a failure leaves this
    // helper, not the calling test.
    std::vector<RecordKey> keys;
    for (const Relocation& relocation : expected.relocations)
        for (const auto& [key, id] : relocation) keys.push_back({key.section, id});
    for (const auto& [id, source] : expected.animations) keys.push_back({32, id});
    std::sort(keys.begin(), keys.end());
    std::vector<RecordKey> stored;
    for (const auto& [key, bytes] : space.records) stored.push_back(key);
    ASSERT_EQ(stored, keys);

    for (std::size_t i = 0; i < mounted.size(); ++i) {
        const PreparedCharacter& character = *mounted[i];
        const Relocation& relocation = expected.relocations[i];
        for (const auto& [key, new_id] : relocation) {
            SCOPED_TRACE(testing::Message() << "character " << i << ", " << key.section << "/" << key.record);
            const Bytes& record = space.records.at({key.section, new_id});
            const Bytes& source = character.records.at(key);
            switch (key.section) {
            case 12: {
                // The first two bytes of a sprite hold the id of its first texture in section 4.
                // They alone may differ from the source.
                Bytes expected_sprite = source;
                test::put16(expected_sprite, 0,
                            static_cast<std::uint16_t>(relocation.at({4, be16(source, 0)})));
                EXPECT_EQ(record, expected_sprite);
                break;
            }
            case 34:
                // `relocated_header` starts from the stock header, which is valid only while the
                // variant leaves headers untouched. This assertion guards that assumption.
                ASSERT_EQ(source, gp::write_object_header(gp::stock_object_header(key.record)));
                EXPECT_EQ(record, relocated_header(key.record, relocation));
                break;
            case 29: {
                // `behaviour` is the racer's number, which selects the grown model. The material
                // ids are then replaced and the result is compared decoded, so the test does not
                // depend on the exact compressed bytes.
                test::ModelDescription model = variant_model(character.behaviour, key.record);
                for (std::uint32_t& texture : model.materials) texture = relocation.at({2, texture});
                const Bytes decoded = test::write_model(model);
                EXPECT_EQ(inflate_asset(record, 4 << 20), decoded);
                // The game's compressed asset at level 9, padded with zeros
                // to whole 16-byte units.
                ASSERT_GE(record.size(), 6u);
                EXPECT_EQ(le32(record), decoded.size());
                EXPECT_EQ(record[4], 9);
                const std::size_t length = stream_length(record, decoded.size());
                // A stream of 100 bytes makes 105 with the header and is stored as 112, the last 7
                // zero. Exact equality also rules out a further, needless unit of padding.
                EXPECT_EQ(record.size(), round_up(5 + length, 16));
                EXPECT_TRUE(all_zero(ByteSpan(record).subspan(5 + length)));
                break;
            }
            default:
                // Sections not named above, the textures of 2 and 4 among them, must come through
                // byte for byte; their new id is the only change.
                EXPECT_EQ(record, source);
            }
        }
        const AllocatedCharacter& allocated = space.characters.at(i);
        EXPECT_EQ(allocated.id, character.id);
        EXPECT_EQ(allocated.name, character.name);
        EXPECT_EQ(allocated.behaviour, character.behaviour);
        EXPECT_EQ(allocated.portrait, relocation.at({4, character.portrait}));
        for (std::size_t h = 0; h < 3; ++h) EXPECT_EQ(allocated.headers[h], relocation.at({34, character.headers[h]}));
        EXPECT_EQ(allocated.stage_header, relocation.at({34, character.stage_header}));
        // Unlike `stage_header`, this one keeps the original bank's id, looked up by behaviour,
        // and is not relocated.
        EXPECT_EQ(allocated.base_stage_header, racers::kStageHeaders[character.behaviour]);
        EXPECT_EQ(allocated.audio.control, character.audio.control);
        EXPECT_EQ(allocated.audio.samples, character.audio.samples);
        EXPECT_EQ(allocated.audio.cues, character.audio.cues);
        EXPECT_EQ(allocated.race_audio.control, character.race_audio.control);
        EXPECT_EQ(allocated.race_audio.cues, character.race_audio.cues);
    }
    // Too few characters already fail at `at(i)` above; this catches too many.
    EXPECT_EQ(space.characters.size(), mounted.size());

    // Animations: the stored bytes, zero-padded to whole 8-byte units.
    for (const auto& [id, source] : expected.animations) {
        SCOPED_TRACE(testing::Message() << "animation " << id);
        const Bytes& record = space.records.at({32, id});
        // Animations are not compressed anew as models are: the stored bytes are kept, including
        // whatever follows the stream, and zeros are added behind them.
        const Bytes& stored = mounted[source.first]->records.at({32, source.second});
        ASSERT_EQ(record.size(), round_up(stored.size(), 8));
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), record.begin()));
        EXPECT_TRUE(all_zero(ByteSpan(record).subspan(stored.size())));
        EXPECT_EQ(inflate_asset(record, 4 << 20), gp::stock_animation(source.second));
    }

    // Keeps exactly the entries for the original models plus the closing one, and drops whatever
    // the section holds after them, so the added entries follow directly.
    const ByteSpan stock_table = bank.stock_section(30);
    Bytes table(stock_table.begin(), stock_table.begin() + 2 * kStockModels + 2);
    for (std::uint32_t entry : expected.table) {
        table.push_back(static_cast<std::uint8_t>(entry >> 8));
        table.push_back(static_cast<std::uint8_t>(entry));
    }
    EXPECT_EQ(space.animation_table, table);
}

// ---------------------------------------------------------------- allocation

TEST(AllocateCharacters, MountsACharacterAfterTheOriginalRecords) {
    const PreparedCharacter& character = prepared(3);
    const CharacterNamespace space = allocate_characters(stock_bank("us.v77"), {character});
    check_namespace(space, *stock_bank("us.v77"), {&character});
    // Spelled out for racer 3: its models 5, 15, 25, the selection model and
    // the wheel become 34..38; only the selection model has animations, the
    // stock ones 0 and 1, now 3 and 4 after the three stock animations.
    EXPECT_EQ(space.characters.at(0).headers, (std::array<std::uint32_t, 3>{178, 179, 180}));
    const std::size_t end = space.animation_table.size();
    // 70 bytes of original entries and five added ones make 80.
    ASSERT_EQ(end, 2 * (kStockModels + 1) + 2 * 5);
    // Entry 34 closes the range of the last original model and opens that of the first mounted
    // one.
    EXPECT_EQ(be16(space.animation_table, 2 * kStockModels), 3);
    EXPECT_EQ(be16(space.animation_table, end - 4), 5) << "the selection model ends at 5";
    EXPECT_EQ(be16(space.animation_table, end - 2), 5) << "the wheel has none";
}

TEST(AllocateCharacters, OrdersCharactersByIdWhateverTheInputOrder) {
    const PreparedCharacter* low = &prepared(3);
    const PreparedCharacter* high = &prepared(6);
    // Ids come from a character's content, so racer 3 need not sort before racer 6.
    if (high->id < low->id) std::swap(low, high);
    const CharacterNamespace forward = allocate_characters(stock_bank("us.v77"), {*low, *high});
    const CharacterNamespace reverse = allocate_characters(stock_bank("us.v77"), {*high, *low});
    check_namespace(forward, *stock_bank("us.v77"), {low, high});
    EXPECT_EQ(reverse.records, forward.records);
    EXPECT_EQ(reverse.animation_table, forward.animation_table);
    ASSERT_EQ(reverse.characters.size(), 2u);
    EXPECT_EQ(reverse.characters[0].id, low->id);
    EXPECT_EQ(reverse.characters[1].portrait, forward.characters[1].portrait);
}

// Sixteen is the most the game mounts; the copies of one character are one.
TEST(AllocateCharacters, MountsTheSameCharacterOnce) {
    const PreparedCharacter& character = prepared(4);
    const CharacterNamespace once = allocate_characters(stock_bank("us.v77"), {character});
    // The copy keeps its id under another name, and the id alone decides what counts as the same
    // character.
    PreparedCharacter renamed = character;
    renamed.name = "Another Name";
    std::vector<PreparedCharacter> copies(15, character);
    // Fifteen copies and the renamed one make 16, the largest count accepted, with the odd one
    // placed among the others.
    copies.insert(copies.begin() + 7, renamed);
    const CharacterNamespace space = allocate_characters(stock_bank("us.v77"), copies);
    ASSERT_EQ(space.characters.size(), 1u);
    EXPECT_EQ(space.records, once.records);
    EXPECT_EQ(space.animation_table, once.animation_table);
}

TEST(AllocateCharacters, RefusesAnythingButAnOriginalBankAndOneToSixteenCharacters) {
    // Nothing is replaced in this bank, yet it is refused: being derived is enough, whatever the
    // content.
    const std::shared_ptr<const AssetBank> derived = AssetBank::derive(stock_bank("us.v77"), std::string(64, 'a'), {});
    const std::shared_ptr<const AssetBank> augmented =
        AssetBank::append_textures(stock_bank("us.v77"), {test::write_texture(gp::stock_texture_3d(0))});
    const PreparedCharacter& character = prepared(3);
    struct Case {
        const char* property;
        std::shared_ptr<const AssetBank> bank;
        std::size_t count;
    };
    const Case cases[] = {
        {"no bank", nullptr, 1},
        {"a derived bank", derived, 1},
        {"an augmented bank", augmented, 1},
        {"no characters", stock_bank("us.v77"), 0},
        {"17 characters", stock_bank("us.v77"), 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // The 17 are copies of one character and would merge into one, so this case also shows
        // that the count is checked before duplicates are merged.
        EXPECT_EQ(error_of([&] { allocate_characters(c.bank, std::vector<PreparedCharacter>(c.count, character)); }),
                  kRefused);
    }
}

TEST(AllocateCharacters, RefusesCharactersItCannotMount) {
    const PreparedCharacter& base = prepared(3);
    const std::uint32_t w20 = gp::racer_headers(3)[2];
    struct Case {
        const char* property;
        std::function<PreparedCharacter()> character;
        std::string sentence;
    };
    // Edits the finished character, so `prepare_character` never sees the change and the allocator
    // has to notice it by itself.
    const auto changed = [&](std::function<void(PreparedCharacter&)> change) {
        return [&base, change] {
            PreparedCharacter character = base;
            change(character);
            return character;
        };
    };
    // Edits the Game Pak before preparing, so the character arrives with an id that fits its
    // content and the refusal concerns mounting alone.
    const auto patched = [](std::function<void(gp::Description&)> change) {
        return [change] {
            gp::Description d = gp::racer_variant("us.v77", 3, RacerChange::vertices);
            change(d);
            return prepare(d, 3);
        };
    };
    const Case cases[] = {
        {"an id other than its content's",
         changed([](PreparedCharacter& c) { c.id = prepared(6).id; }),
         "Prepared character content identity does not match its dependencies."},
        {"a failed validation, passed through",
         changed([&](PreparedCharacter& c) { c.records[{34, w20}][100] ^= 1; }),
         "Prepared object behaviour/header is not supported."},
        {"a character of the other Game Pak", [] { return prepared(3, "us.v80"); },
         "Character assets have invalid original Game Pak provenance."},
        {"a race voice that is not closed",
         changed([](PreparedCharacter& c) { c.race_audio.control.push_back(0); }),
         "Race audio contains unowned, noncanonical or invalid dependencies."},
        // The sprite names no 2D texture at all: nothing to relocate it by.
        {"a sprite without texture frames",
         patched([](gp::Description& d) { d.records[12][0] = test::write_sprite({10, {0, 0}}); }),
         "Character sprite has no texture frames."},
        {"an animation whose decoded size is not whole 8-byte units",
         patched([](gp::Description& d) {
             Bytes decoded = gp::stock_animation(1);
             decoded.resize(gp::animation_bytes(5, racers::kSelectionAnimatedVertices));
             // Keeps the case meaningful: should the constants change to give whole units, the
             // test fails here rather than at the missing refusal.
             ASSERT_NE(decoded.size() % 8, 0u);
             d.records[32][1] = test::compress_asset(decoded);
         }),
         "Character animation needs a reviewed decoded-alignment adapter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // Built outside `error_of`, so an exception from preparing cannot pass for the allocator's
        // refusal.
        const PreparedCharacter character = c.character();
        EXPECT_EQ(error_of([&] { allocate_characters(stock_bank("us.v77"), {character}); }), c.sentence);
    }
}

// A character read back from storage has no race voice; it mounts as it is.
TEST(AllocateCharacters, MountsACharacterWithoutARaceVoice) {
    PreparedCharacter character = prepared(3);
    // The id is not recomputed and the character still mounts, so its identity does not rest on
    // the race voice.
    character.race_audio = {};
    const CharacterNamespace space = allocate_characters(stock_bank("us.v77"), {character});
    ASSERT_EQ(space.characters.size(), 1u);
    EXPECT_TRUE(space.characters[0].race_audio.control.empty());
    EXPECT_EQ(space.records, allocate_characters(stock_bank("us.v77"), {prepared(3)}).records);
}

// Racer 3's selection model animated by a third animation (stock animation
// 2, taken from model 31); the second and third stored in 65 and 61 bytes,
// the tail after each stream junk the game never reads.
TEST(AllocateCharacters, PadsAnimationsAndEndsEachModelsRange) {
    gp::Description d = gp::racer_variant("us.v77", 3, RacerChange::vertices);
    Bytes& table = d.records[30][0];
    // The entry after a model's own ends its range, so writing 3 there extends the selection
    // model's animations from 0 and 1 to 0, 1 and 2.
    test::put16(table, 2 * (racers::kSelectionModel + 1), 3);
    const std::pair<std::uint32_t, std::size_t> stored_sizes[] = {{1, 65}, {2, 61}};
    for (const auto& [animation, size] : stored_sizes) {
        Bytes& record = d.records[32][animation];
        record = test::compress_asset(gp::stock_animation(animation));
        // The compressed asset has to be shorter than the wanted size, or the resize would cut the
        // stream instead of adding a tail.
        ASSERT_LT(record.size(), size);
        // A filler other than zero keeps the junk tail distinguishable from the zeros the
        // allocator adds.
        record.resize(size, 0xEE);
    }
    const PreparedCharacter character = prepare(d, 3);
    ASSERT_EQ(character.animations.at(racers::kSelectionModel), (std::vector<std::uint32_t>{0, 1, 2}));

    const CharacterNamespace space = allocate_characters(stock_bank("us.v77"), {character});
    check_namespace(space, *stock_bank("us.v77"), {&character});
    const std::pair<std::uint32_t, std::size_t> padded_sizes[] = {{1, 72}, {2, 64}};
    for (const auto& [animation, size] : padded_sizes) {
        SCOPED_TRACE(animation);
        // Adding the original id to the stock count works because the model lists 0, 1, 2 in that
        // order from the first free id: animation 1 becomes 4.
        const Bytes& padded = space.records.at({32, gp::stock::kAnimations + animation});
        const Bytes& stored = d.records[32][animation];
        ASSERT_EQ(padded.size(), size);
        EXPECT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(stored.size())), stored);
        EXPECT_EQ(Bytes(padded.begin() + static_cast<std::ptrdiff_t>(stored.size()), padded.end()),
                  Bytes(size - stored.size(), 0));
    }
    // Models 5, 15 and 25 have none; then the selection model's three end at
    // the original count plus three, and the wheel's empty range there too.
    const std::size_t first = 2 * (kStockModels + 1);
    std::vector<std::uint32_t> added;
    for (std::size_t at = first; at < space.animation_table.size(); at += 2)
        added.push_back(be16(space.animation_table, at));
    EXPECT_EQ(added, (std::vector<std::uint32_t>{3, 3, 3, 6, 6}));
}

// Every listing of an animation is stored, each under its own new id, all
// alike: the one padded at its first listing.
TEST(AllocateCharacters, StoresARepeatedAnimationForEveryListing) {
    PreparedCharacter character = prepared(3);
    // The four listings take the new ids 3 to 6, with 3, 5 and 6 holding the same bytes, and the
    // range ends at 7.
    character.animations.at(racers::kSelectionModel) = {1, 0, 1, 1};
    // The animation lists are part of the content identity, so without a fresh id the allocator
    // would refuse the character.
    character.id = validate_prepared_character(character, *stock_bank("us.v77"));
    const CharacterNamespace space = allocate_characters(stock_bank("us.v77"), {character});
    check_namespace(space, *stock_bank("us.v77"), {&character});
}

// ---------------------------------------------------------------- apply

TEST(CharacterNamespaceApply, LaysTheNamespaceOverBanksOfItsGamePak) {
    const CharacterNamespace space = allocate_characters(stock_bank("us.v77"), {prepared(3), prepared(6)});
    const Bytes course(64, 0x42);
    const std::shared_ptr<const AssetBank> derived =
        AssetBank::derive(stock_bank("us.v77"), std::string(64, 'c'), {{{27, 2}, course}});
    for (const std::shared_ptr<const AssetBank>& bank : {stock_bank("us.v77"), derived}) {
        SCOPED_TRACE(bank->scope.empty() ? "the original bank" : "a bank derived from it");
        const std::shared_ptr<const AssetBank> applied = space.apply(bank);
        EXPECT_TRUE(applied->augmented);
        EXPECT_EQ(applied->scope, bank->scope);
        // The parent is the original bank even when the namespace is laid over a derived one.
        EXPECT_EQ(applied->parent, stock_bank("us.v77"));
        // Two racers with five models each.
        EXPECT_EQ(applied->record_count(29), kStockModels + 10);
        EXPECT_TRUE(same_bytes(applied->record(30, 0), space.animation_table));
        for (const auto& [key, bytes] : space.records) EXPECT_TRUE(same_bytes(applied->record(key.section, key.record), bytes));
        EXPECT_TRUE(same_bytes(applied->record(29, 0), stock_bank("us.v77")->record(29, 0)));
        // For the derived bank this is the replaced course, which shows that `apply` builds on the
        // bank it is given and not on the original beneath it.
        EXPECT_TRUE(same_bytes(applied->record(27, 2), bank->record(27, 2)));
        EXPECT_EQ(space.apply(bank)->digest, applied->digest) << "every application alike";
    }
    struct Case {
        const char* property;
        std::shared_ptr<const AssetBank> bank;
        std::string sentence;
    };
    // The last bank belongs to the right Game Pak and so gets past the mismatch check; it is
    // refused with a different sentence because the records were already added.
    const Case refused[] = {
        {"no bank", nullptr, kMismatch},
        {"the other revision's bank", stock_bank("us.v80"), kMismatch},
        {"a bank derived from the other revision's", AssetBank::derive(stock_bank("us.v80"), std::string(64, 'c'), {}),
         kMismatch},
        {"a bank it was already applied to", space.apply(stock_bank("us.v77")), "Invalid additive asset namespace."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(error_of([&] { space.apply(c.bank); }), c.sentence);
    }
}

}  // namespace
}  // namespace zuv::mods

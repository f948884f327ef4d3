// Preparation and validation over originals no retail game holds: this test
// build's retail images are the irregular originals of synthetic_racers.h.
// A character's headers are always the original game's, so header cycles and
// odd selection actors can only come from there.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "mods/legacy_character_materialize.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
namespace racers = gp::racers;
using test::error_of;

constexpr const char* kOneModel = "Selection actor requires one animated 3D model.";

const Bytes& original() {
    static const Bytes image = gp::build(gp::irregular_original("us.v77"));
    return image;
}

const AssetBank& bank() {
    static const std::shared_ptr<const AssetBank> stock = AssetBank::stock(original());
    return *stock;
}

PreparedCharacter prepare(std::uint32_t racer) {
    return prepare_character(original(), gp::build(*gp::named_racer_variant("irregular-racer-" + std::to_string(racer),
                                                                            "us.v77")),
                             "patch", racer);
}

// Racer 5 stays regular here.
const PreparedCharacter& regular() {
    static const PreparedCharacter character = prepare(5);
    return character;
}

void add_from_bank(PreparedCharacter& character, RecordKey key) {
    const ByteSpan bytes = bank().record(key.section, key.record);
    character.records[key] = Bytes(bytes.begin(), bytes.end());
}

// The regular character made over as `racer`: its roots, and the bank's
// records of that racer's vehicle headers, models, textures, portrait and
// selection actor (what they share with racer 5 is held already).
PreparedCharacter made_over_as(std::uint32_t racer) {
    PreparedCharacter character = regular();
    character.behaviour = racer;
    character.headers = gp::racer_headers(racer);
    character.portrait = gp::stock::kPortrait[racer];
    character.stage_header = racers::kStageHeaders[racer];
    for (std::uint32_t header : character.headers) {
        for (std::uint32_t section : {34u, 29u, 2u}) add_from_bank(character, {section, header});
        character.animations[header] = {};
    }
    add_from_bank(character, {4, character.portrait});
    add_from_bank(character, {34, character.stage_header});
    return character;
}

TEST(IrregularOriginals, PreparationRefusesHeaderCyclesAndOddSelectionActors) {
    struct Case {
        const char* property;
        std::uint32_t racer;
        const char* sentence;
    };
    const Case cases[] = {
        {"a vehicle header attaching itself", 0, "Character attachments contain a header cycle."},
        {"a vehicle header attached back by the header it attaches", 1,
         "Character attachments contain a header cycle."},
        {"a selection actor of a model and an empty slot", 2, kOneModel},
        {"a selection actor of type 2", 3, kOneModel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(error_of([&] { prepare(c.racer); }), c.sentence);
    }
    EXPECT_EQ(validate_prepared_character(regular(), bank()), regular().id);
}

// The selection actor's model is taken from the stored records, where the
// walk has put every model it reached; a model that is only an empty slot
// was never reached, and the miss is the map's own out-of-range exception
// (a fault of the program's guarantees, not a refusal of one character).
TEST(IrregularOriginals, ASelectionModelNeverCollectedIsOutOfRange) {
    EXPECT_THROW(prepare(4), std::out_of_range);
    const PreparedCharacter character = made_over_as(4);
    EXPECT_THROW(validate_prepared_character(character, bank()), std::out_of_range);
}

TEST(IrregularOriginals, ValidationRefusesHeaderCyclesAndOddSelectionActors) {
    PreparedCharacter pair = made_over_as(1);
    add_from_bank(pair, {34, 65});
    add_from_bank(pair, {29, 33});
    pair.animations[33] = {};
    struct Case {
        const char* property;
        PreparedCharacter character;
        const char* sentence;
    };
    const Case cases[] = {
        {"a vehicle header attaching itself", made_over_as(0), "Prepared attachment cycle."},
        {"a vehicle header attached back by the header it attaches", pair, "Prepared attachment cycle."},
        {"a selection actor of a model and an empty slot", made_over_as(2), kOneModel},
        {"a selection actor of type 2", made_over_as(3), kOneModel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(error_of([&] { validate_prepared_character(c.character, bank()); }), c.sentence);
    }
}

}  // namespace
}  // namespace zuv::mods

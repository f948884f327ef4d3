// character_namespace_bench: allocate_characters of 16 prepared characters
// (the ten racers' vertices variants and six racers' pixels variants, each
// its own id) over the stock bank, against validating the same 16
// characters alone, and prints both medians. The allocation validates each
// character once more, re-encodes every model and applies the namespace on
// trial, so it costs the validation plus the model encoder's share.
//
// Then a character whose selection model lists one large animation (about
// 4 KiB stored, 4 MiB decoded) 128 times, the most a model may list, against
// the same character listing it once beside a small one, each validated and
// mounted alone: a repeated listing is checked from what the animation's
// first decode found and stored from its first padded copy, so the two
// should cost about the same.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"
#include "mods/legacy_character_namespace.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"

namespace {

using namespace zuv;
using bench::median_ms;
namespace gp = test::gamepak;

constexpr int kSamples = 11;
constexpr std::size_t kCharacters = 16;
constexpr std::uint32_t kLargeAnimation = 0;
constexpr std::size_t kMostListings = 128;

mods::PreparedCharacter prepared(const mods::Bytes& original, std::uint32_t racer, gp::RacerChange change) {
    return mods::prepare_character(original, gp::build(gp::racer_variant("us.v77", racer, change)), "bench", racer);
}

std::vector<mods::PreparedCharacter> sixteen_characters(const mods::Bytes& original) {
    std::vector<mods::PreparedCharacter> characters;
    for (std::uint32_t i = 0; i < kCharacters; ++i)
        characters.push_back(prepared(original, i % 10, i < 10 ? gp::RacerChange::vertices : gp::RacerChange::pixels));
    return characters;
}

// Racer 3's vertices variant, its animation 0 made 4 MiB decoded; listed
// once beside animation 1, or `listings` times alone (animation 1 then
// dropped, so that the record set stays what the walk reaches).
mods::PreparedCharacter listing_large_animation(std::size_t listings, const mods::Bytes& original,
                                                const mods::AssetBank& bank) {
    mods::PreparedCharacter character = prepared(original, 3, gp::RacerChange::vertices);
    mods::Bytes decoded(4'194'304, 0);
    test::put32(decoded, 0, 3);  // frames
    character.records[{32, kLargeAnimation}] = test::compress_asset(decoded);
    std::vector<std::uint32_t>& ids = character.animations.at(gp::racers::kSelectionModel);
    if (listings == 1) {
        ids = {kLargeAnimation, 1};
    } else {
        ids.assign(listings, kLargeAnimation);
        character.records.erase({32, 1});
    }
    character.id = mods::validate_prepared_character(character, bank);
    return character;
}

struct Figures {
    double allocate_ms;   // allocate_characters of the characters, median
    double validate_ms;   // validating them, median
    std::size_t records;  // in the namespace
};

Figures allocate_and_validate(const std::shared_ptr<const mods::AssetBank>& bank,
                              const std::vector<mods::PreparedCharacter>& characters) {
    Figures figures{};
    figures.allocate_ms = median_ms(kSamples, 1, [&] {
        const mods::CharacterNamespace space = mods::allocate_characters(bank, characters);
        if (space.characters.size() != characters.size()) throw std::runtime_error("a character was not mounted");
        figures.records = space.records.size();
    });
    figures.validate_ms = median_ms(kSamples, 1, [&] {
        for (const mods::PreparedCharacter& character : characters)
            if (mods::validate_prepared_character(character, *bank) != character.id)
                throw std::runtime_error("a character did not validate");
    });
    return figures;
}

}  // namespace

int main() {
    try {
        const mods::Bytes original = gp::synthetic_image("us.v77");
        const std::shared_ptr<const mods::AssetBank> bank = mods::AssetBank::stock(original);

        const Figures sixteen = allocate_and_validate(bank, sixteen_characters(original));
        std::printf("allocate_characters, 16 characters (%zu records): %8.2f ms (median of %d)\n", sixteen.records,
                    sixteen.allocate_ms, kSamples);
        std::printf("validating the same 16 characters:               %8.2f ms\n", sixteen.validate_ms);
        std::printf("ratio allocate / validate: %.2f\n", sixteen.allocate_ms / sixteen.validate_ms);

        const Figures once = allocate_and_validate(bank, {listing_large_animation(1, original, *bank)});
        const Figures repeated = allocate_and_validate(bank, {listing_large_animation(kMostListings, original, *bank)});
        // Every listing is a record of its own: 128 animation records against 2.
        if (repeated.records != once.records + kMostListings - 2)
            throw std::runtime_error("an animation listing was not stored");
        std::printf("validating one 4 MiB animation listed 128 times: %8.2f ms, listed once: %8.2f ms\n",
                    repeated.validate_ms, once.validate_ms);
        std::printf("allocating it listed 128 times:                  %8.2f ms, listed once: %8.2f ms\n",
                    repeated.allocate_ms, once.allocate_ms);
        std::printf("RESULT character_namespace %.4f %.4f\n", sixteen.allocate_ms, sixteen.validate_ms);
        std::printf("RESULT repeated_animation_validate %.4f %.4f\n", repeated.validate_ms, once.validate_ms);
        std::printf("RESULT repeated_animation_allocate %.4f %.4f\n", repeated.allocate_ms, once.allocate_ms);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "character_namespace_bench: %s\n", failure.what());
        return 1;
    }
}

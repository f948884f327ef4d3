// character_namespace_bench: allocate_characters of 16 prepared characters
// (the ten racers' vertices variants and six racers' pixels variants, each
// its own id) over the stock bank, against validating the same 16
// characters alone, and prints both medians. The allocation validates each
// character once more, re-encodes every model and applies the namespace on
// trial, so it costs the validation plus the model encoder's share.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"
#include "mods/legacy_character_namespace.h"
#include "tests/gamepak/synthetic_racers.h"

namespace {

using namespace zuv;
using bench::median_ms;
namespace gp = test::gamepak;

constexpr int kSamples = 11;
constexpr std::size_t kCharacters = 16;

std::vector<mods::PreparedCharacter> sixteen_characters(const mods::Bytes& original) {
    std::vector<mods::PreparedCharacter> characters;
    for (std::uint32_t i = 0; i < kCharacters; ++i) {
        const std::uint32_t racer = i % 10;
        const gp::RacerChange change = i < 10 ? gp::RacerChange::vertices : gp::RacerChange::pixels;
        characters.push_back(
            mods::prepare_character(original, gp::build(gp::racer_variant("us.v77", racer, change)), "bench", racer));
    }
    return characters;
}

}  // namespace

int main() {
    try {
        const mods::Bytes original = gp::synthetic_image("us.v77");
        const std::shared_ptr<const mods::AssetBank> bank = mods::AssetBank::stock(original);
        const std::vector<mods::PreparedCharacter> characters = sixteen_characters(original);

        std::size_t records = 0;
        const double allocate = median_ms(kSamples, 1, [&] {
            const mods::CharacterNamespace space = mods::allocate_characters(bank, characters);
            if (space.characters.size() != kCharacters) throw std::runtime_error("a character was not mounted");
            records = space.records.size();
        });
        const double validate = median_ms(kSamples, 1, [&] {
            for (const mods::PreparedCharacter& character : characters)
                if (mods::validate_prepared_character(character, *bank) != character.id)
                    throw std::runtime_error("a character did not validate");
        });
        std::printf("allocate_characters, 16 characters (%zu records): %8.2f ms (median of %d)\n", records, allocate,
                    kSamples);
        std::printf("validating the same 16 characters:               %8.2f ms\n", validate);
        std::printf("ratio allocate / validate: %.2f\n", allocate / validate);
        std::printf("RESULT character_namespace %.4f %.4f\n", allocate, validate);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "character_namespace_bench: %s\n", failure.what());
        return 1;
    }
}

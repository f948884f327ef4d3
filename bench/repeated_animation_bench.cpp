// repeated_animation_bench: a character whose selection model lists one
// large animation (about 4 KiB stored, 4 MiB decoded) 128 times, the most a
// model may list, against the same character listing it once beside a small
// one. It times validate_prepared_character and allocate_characters of each
// and prints both pairs of medians: a repeated listing is checked from what
// the animation's first decode found and stored from its first padded copy,
// so the two characters should cost about the same.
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

constexpr int kSamples = 5;
constexpr std::uint32_t kRacer = 3;
constexpr std::uint32_t kLargeAnimation = 0;
constexpr std::size_t kDecodedSize = 4'194'304;
constexpr std::size_t kMostListings = 128;

// Racer 3's vertices variant, its animation 0 made large; listed once beside
// animation 1, or 128 times alone (animation 1 then dropped, so that the
// record set stays what the walk reaches).
mods::PreparedCharacter character_listing(std::size_t listings, const mods::Bytes& original,
                                          const mods::AssetBank& bank) {
    mods::PreparedCharacter character = mods::prepare_character(
        original, gp::build(gp::racer_variant("us.v77", kRacer, gp::RacerChange::vertices)), "bench", kRacer);
    mods::Bytes decoded(kDecodedSize, 0);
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

}  // namespace

int main() {
    try {
        const mods::Bytes original = gp::synthetic_image("us.v77");
        const std::shared_ptr<const mods::AssetBank> bank = mods::AssetBank::stock(original);
        const mods::PreparedCharacter once = character_listing(1, original, *bank);
        const mods::PreparedCharacter repeated = character_listing(kMostListings, original, *bank);

        const auto validate_ms = [&](const mods::PreparedCharacter& character) {
            return median_ms(kSamples, 1, [&] {
                if (mods::validate_prepared_character(character, *bank) != character.id)
                    throw std::runtime_error("the character did not validate");
            });
        };
        const auto allocate_ms = [&](const mods::PreparedCharacter& character, std::size_t animations) {
            return median_ms(kSamples, 1, [&] {
                const mods::CharacterNamespace space = mods::allocate_characters(bank, {character});
                std::size_t stored = 0;
                for (const auto& [key, bytes] : space.records) stored += key.section == 32 ? 1 : 0;
                if (stored != animations) throw std::runtime_error("an animation listing was not stored");
            });
        };
        const double validate_repeated = validate_ms(repeated);
        const double validate_once = validate_ms(once);
        const double allocate_repeated = allocate_ms(repeated, kMostListings);
        const double allocate_once = allocate_ms(once, 2);
        std::printf("validate, one 4 MiB animation listed 128 times: %8.2f ms (median of %d)\n", validate_repeated,
                    kSamples);
        std::printf("validate, listed once:                          %8.2f ms\n", validate_once);
        std::printf("allocate, listed 128 times:                     %8.2f ms\n", allocate_repeated);
        std::printf("allocate, listed once:                          %8.2f ms\n", allocate_once);
        std::printf("RESULT repeated_animation_validate %.4f %.4f\n", validate_repeated, validate_once);
        std::printf("RESULT repeated_animation_allocate %.4f %.4f\n", allocate_repeated, allocate_once);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "repeated_animation_bench: %s\n", failure.what());
        return 1;
    }
}

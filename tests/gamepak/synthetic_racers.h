// The stock racers as additive-character content: what every synthetic Game
// Pak gives each of the ten racers so that it can be prepared, and the
// patched variants that change one racer (accepted ones and refused ones).
//
// Every racer reaches, from its three vehicle headers, its portrait and its
// selection actor:
// - vehicle headers of type 0, each naming its own model and attaching the
//   shared wheel header (so it is reached from several parents); the third
//   also attaches the sign header, a type-2 header whose sprite has 2D
//   texture frames;
// - a selection actor (object header `kStageHeaders[racer]`, type 0) naming
//   the selection model: five materials, the first four with the player-sign
//   textures, two animations sized for its animated vertices, and batches
//   drawing player-sign and other materials.
// Header 40 is racer 8's selection actor and is placed by course 3, and the
// selection model is placed by course 0: both stay valid for the course walk.
//
// Variants are reachable by name, "racer-<racer>-<change>" with the change's
// name below (for instance "racer-3-vertices"), or through `racer_variant`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tests/gamepak/synthetic_content.h"

namespace zuv::test::gamepak {

namespace racers {
inline constexpr std::array<std::uint32_t, 10> kStageHeaders{169, 171, 172, 170, 173, 175, 176, 177, 40, 174};
inline constexpr std::uint32_t kSelectionModel = 30;
inline constexpr std::array<std::uint32_t, 4> kPlayerSignTextures{30, 31, 32, 33};
inline constexpr std::uint32_t kBodyTexture = 34;  // the selection model's fifth material
inline constexpr std::uint16_t kSelectionAnimatedVertices = 2;
inline constexpr std::uint32_t kWheelHeader = 60;  // type 0, model 32 (which has no animations)
inline constexpr std::uint32_t kSignHeader = 62;   // type 2, sprite 0 (2D textures 10 and 11)
inline constexpr std::uint32_t kCrowdedTextures3d = 800;
inline constexpr std::uint32_t kCrowdedSprites = 32'766;
}  // namespace racers

// The stock object headers the racers own (their vehicle headers and their
// selection actors), or nullopt for any other header.
std::optional<ObjectHeader> racer_object_header(std::uint32_t index);
ModelDescription selection_model();
// Decoded bytes an animation of `frames` frames needs for `vertices` animated
// vertices (a one-frame animation is played as two).
std::size_t animation_bytes(std::uint32_t frames, std::uint32_t vertices);

enum class RacerChange {
    // Accepted: only the racer's own assets change.
    vertices,         // "vertices": the model of its second vehicle header gains a vertex
    pixels,           // "pixels": a first-frame pixel of its first vehicle model's texture
    recompressed,     // "recompressed": vertices, with that model and animation 0 stored re-encoded
    compressed_sign,  // "compressed-sign": vertices, player-sign texture 2 stored compressed, same pixels
    // Refused.
    header_byte,  // "header-byte": vertices, and one byte of its third vehicle header changed
    header_type,  // "header-type": vertices, and the sign header it attaches made type 1
    sign_pixel,   // "sign-pixel": vertices, and a first-frame pixel of player-sign texture 2 changed
    sign_texture, // "sign-texture": vertices, and the selection model's slot 2 naming the body texture
};

void apply_racer_change(Description& description, std::uint32_t racer, RacerChange change);
Description racer_variant(std::string_view revision, std::uint32_t racer, RacerChange change);

// The original game of the "irregular" test build, holding what only an
// original game can hold, since a character's headers never come from a
// patch: racer 0's first vehicle header attaches itself; racer 1's second
// attaches header 65, which attaches it back; racer 2's selection actor names
// its model and an empty slot; racer 3's selection actor is of type 2 (a
// sprite); racer 4's names nothing but an empty slot. Named
// "irregular-original".
Description irregular_original(std::string_view revision);

// The original game of the "crowded" test build, its sections filled towards
// the limits of the character namespace: section 2 holds
// `racers::kCrowdedTextures3d` 3D textures (those past the stock ones like
// the stock ones) and section 12 `racers::kCrowdedSprites` sprites (those
// past the stock ones empty, as retail sections hold empty records too).
// Named "crowded-original".
Description crowded_original(std::string_view revision);

// "racer-<racer>-<change>", "irregular-original", "irregular-racer-<racer>"
// (the irregular original with the vertices change), "crowded-original" and
// "crowded-racer-<racer>" (likewise); nullopt for other names.
std::optional<Description> named_racer_variant(std::string_view name, std::string_view revision);

}  // namespace zuv::test::gamepak

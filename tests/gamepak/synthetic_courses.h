// Patched course variants for preparing a course over either revision. Each
// is made from the stock description of the revision asked for and changes
// one course, the way a course mod would: its geometry, textures, sprites,
// object map, level header or music, or something that must be refused
// (an object header, the object-type table, a record past the native count).
//
// Courses whose object maps a variant replaces place one object type, whose
// stock header shows `kCourseSprite`; the variants that move 2D texture
// numbers rewrite that sprite's frames, so the course reaches exactly the
// textures they name. Texture numbers are those of the revision the variant
// is made for: "course-shifted-texture" uses the texture that is 400 in
// "us.v77" and 410 in "us.v80".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tests/gamepak/synthetic_gamepak.h"

namespace zuv::test::gamepak {

// The sprite whose frames the variants rewrite; its stock frames are 2D
// textures 12 and 13.
inline constexpr std::uint32_t kCourseSprite = 1;

// Not a course: a stock image with its 2D texture 12 repainted, the "us.v80"
// retail image of a test build whose two revisions disagree on a texture both
// have (zuv_build_tables_skewed).
inline constexpr std::string_view kSkewedRetailVariant = "retail-skewed-texture";

// The variant (or `kSkewedRetailVariant`) made from the stock description of
// `revision`; nullopt for an unknown name.
std::optional<Description> course_variant(std::string_view name, std::string_view revision);

}  // namespace zuv::test::gamepak

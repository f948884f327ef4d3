// Validation of records taken from a patched image before the game may load
// them: course geometry (section 27, inflated), textures (sections 2 and 4),
// sprites (section 12) and 3D models (section 29). Every count, offset and
// index is checked against its record; the first failure throws `Error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

struct GeometryFacts {
    std::uint32_t segment_count = 0;
    std::uint32_t triangle_total = 0;
    std::uint64_t heap_bytes = 0;  // estimated use of the retail track heap
    std::vector<std::uint32_t> texture_ids;
};

// `decoded` is the inflated geometry, `compressed_size` the stored record's length.
GeometryFacts validate_geometry(ByteSpan decoded, std::size_t compressed_size);

// Reads the u32 array offset at `field` of `view`, checks the array of
// `count` elements against the view and returns the offset.
std::size_t array_at(ByteSpan view, std::size_t field, std::size_t count, std::size_t element_size,
                     std::size_t alignment);

void validate_texture_record(ByteSpan record);
// The section-4 records a sprite uses, ascending.
std::vector<std::uint32_t> inspect_sprite_textures(ByteSpan record);
// The texture id of each material of a compressed model, in material order.
std::vector<std::uint32_t> inspect_model_textures(ByteSpan record);

}  // namespace zuv::mods

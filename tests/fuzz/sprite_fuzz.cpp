// Input: the sprite record.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_geometry.h"

// Hands the whole input to the sprite inspector, where a mods::Error is an ordinary rejection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        zuv::mods::inspect_sprite_textures(zuv::mods::ByteSpan(data, size));
    } catch (const zuv::mods::Error&) {
    }
    return 0;
}

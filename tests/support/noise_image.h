// A deterministic stand-in for a Game Pak image: pseudo-random bytes behind
// the canonical first word, so that delta patches against it carry real
// copies and adds and every decoded byte can be compared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

inline mods::Bytes noise_image(std::size_t size, std::uint64_t seed) {
    mods::Bytes image(size);
    std::uint64_t state = seed;
    for (std::uint8_t& byte : image) {
        // splitmix64: cheap, and every seed gives an unrelated stream.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        byte = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
    const std::uint8_t canonical[] = {0x80, 0x37, 0x12, 0x40};
    for (std::size_t i = 0; i < 4 && i < size; ++i) image[i] = canonical[i];
    return image;
}

}  // namespace zuv::test

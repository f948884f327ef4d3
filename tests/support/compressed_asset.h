// Test-side writer of the game's compressed asset format (u32 little-endian
// decoded size, a level byte, raw DEFLATE), written straight on zlib so that
// fixtures never come from the decoder they test.
#pragma once

#include <cstdint>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

// `declared_size` overrides the header's decoded size (for broken fixtures).
mods::Bytes compress_asset(mods::ByteSpan decoded, std::uint8_t level = 9);
mods::Bytes compress_asset_declaring(mods::ByteSpan decoded, std::uint32_t declared_size, std::uint8_t level = 9);

}  // namespace zuv::test

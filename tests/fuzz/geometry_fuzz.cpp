// Input: a big-endian u32 compressed size, then the decoded geometry.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_geometry.h"

// Runs the geometry validator on whatever follows the four-byte prefix; a mods::Error counts as an
// ordinary rejection, while any other exception escapes to the fuzzer as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t compressed_size = std::size_t{data[0]} << 24 | std::size_t{data[1]} << 16 |
                                        std::size_t{data[2]} << 8 | std::size_t{data[3]};
    try {
        zuv::mods::validate_geometry(zuv::mods::ByteSpan(data + 4, size - 4), compressed_size);
    } catch (const zuv::mods::Error&) {
    }
    return 0;
}

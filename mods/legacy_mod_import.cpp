#include "mods/legacy_mod_import.h"

#include <algorithm>
#include <array>

extern "C" {
#include <xdelta3.h>
}

namespace zuv::mods {
namespace {

constexpr std::size_t kImageLimit = 67'108'864;
constexpr std::array<std::uint8_t, 4> kVcdiffMagic{0xD6, 0xC3, 0xC4, 0x00};

}  // namespace

Bytes decode_patch(ByteSpan source, ByteSpan patch) {
    // The decoder "succeeds" on 1-3 byte inputs and header-only patches, so
    // the magic is checked here, before it runs.
    if (patch.size() < 4 || patch.size() > kImageLimit || source.size() > kImageLimit ||
        !std::equal(kVcdiffMagic.begin(), kVcdiffMagic.end(), patch.begin()))
        throw Error("This is not a supported VCDIFF/xdelta patch.");
    Bytes output(kImageLimit);
    usize_t decoded = 0;
    const int result = xd3_decode_memory(patch.data(), static_cast<usize_t>(patch.size()), source.data(),
                                         static_cast<usize_t>(source.size()), output.data(), &decoded,
                                         static_cast<usize_t>(kImageLimit), 0);
    if (result != 0 || decoded > kImageLimit)
        throw Error(
            "Patch checksum/decode failed. It may require a different original Game Pak or an explicit "
            "patch-chain recipe.");
    output.resize(decoded);
    output.shrink_to_fit();
    canonicalize_rom(output);
    return output;
}

}  // namespace zuv::mods

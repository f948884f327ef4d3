#include "mods/legacy_mod_import.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>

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
    // calloc hands out a buffer this large as fresh, already-zero pages:
    // unlike a value-initialised vector it does not write all 64 MiB first,
    // which would cost several times the decode itself.
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> output(
        static_cast<std::uint8_t*>(std::calloc(kImageLimit, 1)), &std::free);
    if (!output) throw std::bad_alloc();
    usize_t decoded = 0;
    const int result = xd3_decode_memory(patch.data(), static_cast<usize_t>(patch.size()), source.data(),
                                         static_cast<usize_t>(source.size()), output.get(), &decoded,
                                         static_cast<usize_t>(kImageLimit), 0);
    if (result != 0 || decoded > kImageLimit)
        throw Error(
            "Patch checksum/decode failed. It may require a different original Game Pak or an explicit "
            "patch-chain recipe.");
    Bytes image(output.get(), output.get() + decoded);
    canonicalize_rom(image);
    return image;
}

}  // namespace zuv::mods

// Input: a mode byte, then the stored record, or in compress mode the
// inflated model that is compressed here.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_geometry.h"
#include "tests/fuzz/fuzz_mode.h"
#include "tests/support/compressed_asset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuv;
    if (size < 1) return 0;
    const mods::ByteSpan rest(data + 1, size - 1);
    const mods::Bytes record =
        fuzz::compress_mode(data[0]) ? test::compress_asset(rest) : mods::Bytes(rest.begin(), rest.end());
    try {
        mods::inspect_model_textures(record);
    } catch (const mods::Error&) {
    }
    return 0;
}

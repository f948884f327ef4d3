// Input: a mode byte, then the record. In compress mode the first 32 bytes
// are the record's first header and the rest is compressed behind it.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_geometry.h"
#include "tests/fuzz/fuzz_mode.h"
#include "tests/support/compressed_asset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuv;
    if (size < 1) return 0;
    const mods::ByteSpan rest(data + 1, size - 1);
    mods::Bytes record(rest.begin(), rest.end());
    if (fuzz::compress_mode(data[0]) && rest.size() > 32) {
        record.resize(32);
        const mods::Bytes packed = test::compress_asset(rest.subspan(32));
        record.insert(record.end(), packed.begin(), packed.end());
    }
    try {
        mods::validate_texture_record(record);
    } catch (const mods::Error&) {
    }
    return 0;
}

// Input: a mode byte, then
//   mode 0: a u32 limit (big-endian, at most 64 MiB is used), then a compressed asset;
//   mode 1: a u32 limit, a u32 declared size, then the contents, compressed here
//           under that declared size so the decoder's size checks are reached;
//   mode 2: an object map record;
//   mode 3: a decoded object map, compressed here.
// A decoded asset must be exactly its declared size, within the limit.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_format.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/support/compressed_asset.h"

namespace {

using namespace zuv;

constexpr std::uint32_t kLimitMask = 0x03FFFFFF;  // 64 MiB - 1: within libFuzzer's memory budget

void inflate_within(mods::ByteSpan asset, std::size_t limit) {
    const mods::Bytes decoded = mods::inflate_asset(asset, limit);
    const std::uint32_t declared = std::uint32_t{asset[0]} | std::uint32_t{asset[1]} << 8 |
                                   std::uint32_t{asset[2]} << 16 | std::uint32_t{asset[3]} << 24;
    if (decoded.size() != declared) fuzz::contract_broken("decoded size differs from the declared size");
    if (decoded.empty() || decoded.size() > limit) fuzz::contract_broken("decoded size outside 1..limit");
    if (asset[4] > 9) fuzz::contract_broken("a level above 9 was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const mods::ByteSpan rest(data + 1, size - 1);
    try {
        switch (data[0] & 3) {
        case 0:
            if (rest.size() < 4) return 0;
            inflate_within(rest.subspan(4), fuzz::read_be32(rest.data()) & kLimitMask);
            break;
        case 1: {
            if (rest.size() < 8) return 0;
            const mods::Bytes asset =
                test::compress_asset_declaring(rest.subspan(8), fuzz::read_be32(rest.data() + 4) & kLimitMask);
            inflate_within(asset, fuzz::read_be32(rest.data()) & kLimitMask);
            break;
        }
        case 2:
            mods::validate_map(rest);
            break;
        default:
            mods::validate_map(test::compress_asset(rest));
            break;
        }
    } catch (const mods::Error&) {
    }
    return 0;
}

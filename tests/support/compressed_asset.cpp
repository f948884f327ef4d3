/*
 * Deflates an asset in one zlib call, straight into a buffer sized up front, behind a five-byte
 * header filled in by hand. The plain variant forwards the true size to the declaring one, so both
 * share one path.
 */
#include "tests/support/compressed_asset.h"

#include <zlib.h>

#include <stdexcept>

namespace zuv::test {

mods::Bytes compress_asset_declaring(mods::ByteSpan decoded, std::uint32_t declared_size, std::uint8_t level) {
    z_stream stream{};
    // Negative window bits ask zlib for raw DEFLATE, without its own header or checksum.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    mods::Bytes out(5 + deflateBound(&stream, static_cast<uLong>(decoded.size())));
    // Low byte first: 0x00012345 is stored as 45 23 01 00.
    out[0] = static_cast<std::uint8_t>(declared_size);
    out[1] = static_cast<std::uint8_t>(declared_size >> 8);
    out[2] = static_cast<std::uint8_t>(declared_size >> 16);
    out[3] = static_cast<std::uint8_t>(declared_size >> 24);
    // Only recorded; the compression above uses level 9 whatever is passed.
    out[4] = level;
    stream.next_in = const_cast<Bytef*>(decoded.data());
    stream.avail_in = static_cast<uInt>(decoded.size());
    stream.next_out = out.data() + 5;
    stream.avail_out = static_cast<uInt>(out.size() - 5);
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(5 + produced);
    return out;
}

mods::Bytes compress_asset(mods::ByteSpan decoded, std::uint8_t level) {
    return compress_asset_declaring(decoded, static_cast<std::uint32_t>(decoded.size()), level);
}

}  // namespace zuv::test

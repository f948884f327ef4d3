/*
 * Runs raw DEFLATE both ways between memory buffers. Each function takes its own z_stream from
 * initialisation to release around a single finishing call and reduces zlib's result to an
 * outcome, so no state outlives a call.
 */
#include "mods/raw_deflate.h"

#include <zlib.h>

#include <limits>

namespace zuv::mods {

InflateOutcome inflate_raw(ByteSpan input, std::span<std::uint8_t> output) {
    // zlib counts in 32-bit units; every caller's buffers are far below that.
    if (input.size() > std::numeric_limits<uInt>::max() || output.size() > std::numeric_limits<uInt>::max())
        return InflateOutcome::mismatch;
    z_stream stream{};
    // Negative window bits select a bare stream, which carries no checksum: "exact" vouches for
    // the length, not the content.
    if (inflateInit2(&stream, -15) != Z_OK) return InflateOutcome::unavailable;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_FINISH);
    // Z_STREAM_END alone is not enough: a stream that ends after 90 bytes of a 100-byte output is
    // a mismatch.
    const bool exact = result == Z_STREAM_END && stream.total_out == output.size();
    inflateEnd(&stream);
    return exact ? InflateOutcome::exact : InflateOutcome::mismatch;
}

DeflateOutcome deflate_raw(ByteSpan input, Bytes& output) {
    output.clear();
    if (input.size() > std::numeric_limits<uInt>::max()) return DeflateOutcome::incomplete;
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return DeflateOutcome::unavailable;
    // The bound depends on the settings just initialised. It can exceed 32 bits although the input
    // did not, and avail_out could not hold it.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(input.size()));
    if (bound > std::numeric_limits<uInt>::max()) {
        deflateEnd(&stream);
        return DeflateOutcome::incomplete;
    }
    output.resize(bound);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    if (result == Z_STREAM_END) return DeflateOutcome::complete;
    output.clear();
    return DeflateOutcome::incomplete;
}

}  // namespace zuv::mods

#include "mods/raw_deflate.h"

#include <zlib.h>

#include <limits>

namespace zuv::mods {

InflateOutcome inflate_raw(ByteSpan input, std::span<std::uint8_t> output) {
    // zlib counts in 32-bit units; every caller's buffers are far below that.
    if (input.size() > std::numeric_limits<uInt>::max() || output.size() > std::numeric_limits<uInt>::max())
        return InflateOutcome::mismatch;
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return InflateOutcome::unavailable;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_FINISH);
    const bool exact = result == Z_STREAM_END && stream.total_out == output.size();
    inflateEnd(&stream);
    return exact ? InflateOutcome::exact : InflateOutcome::mismatch;
}

}  // namespace zuv::mods

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper, 32 KiB window), the one
// place the code base talks to zlib for it.
#pragma once

#include <span>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

enum class InflateOutcome {
    exact,         // the stream ended and filled the output exactly
    mismatch,      // the stream is corrupt, ends early or wants more room
    unavailable,   // the decoder could not be initialised
};

// Decodes all of `input` in one call into exactly `output`; bytes after the
// end of the stream are ignored.
InflateOutcome inflate_raw(ByteSpan input, std::span<std::uint8_t> output);

enum class DeflateOutcome {
    complete,     // `output` holds the whole stream
    incomplete,   // the one finishing call did not end the stream
    unavailable,  // the encoder could not be initialised
};

// Encodes all of `input` at the strongest level, with the default memory
// level and strategy, in one finishing call into a buffer of the encoder's
// bound; on `complete`, `output` is exactly the stream. The bytes are this
// encoder's own: another DEFLATE encoder may write a different stream for
// the same input, so callers pin only what the stream decodes to.
DeflateOutcome deflate_raw(ByteSpan input, Bytes& output);

}  // namespace zuv::mods

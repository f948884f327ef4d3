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

}  // namespace zuv::mods

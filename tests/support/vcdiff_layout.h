// Reading and writing the framing of a VCDIFF patch (RFC 3284, section 4)
// for tests that need to know or reshape a patch's layout: its variable-
// length integers and the file header before the first window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

// Seven bits a byte, most significant first; the top bit says "more".
inline std::uint64_t read_vcdiff_integer(mods::ByteSpan bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (;;) {
        const std::uint8_t byte = mods::slice(bytes, at++, 1)[0];
        value = value << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
    }
}

inline void append_vcdiff_integer(mods::Bytes& out, std::uint64_t value) {
    mods::Bytes digits{static_cast<std::uint8_t>(value & 0x7F)};
    while (value >>= 7) digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    out.insert(out.end(), digits.begin(), digits.end());
}

struct VcdiffHeader {
    std::uint8_t indicator = 0;
    int secondary_id = -1;      // -1: no secondary compressor
    std::size_t windows = 0;    // offset of the first window
};

// The file header: magic, indicator, secondary compressor id and the
// application header (skipped). Code tables are not expected.
inline VcdiffHeader read_vcdiff_header(mods::ByteSpan patch) {
    VcdiffHeader header;
    std::size_t at = 4;
    header.indicator = mods::slice(patch, at++, 1)[0];
    if (header.indicator & 0x01) header.secondary_id = mods::slice(patch, at++, 1)[0];
    if (header.indicator & 0x02) throw std::runtime_error("code tables are not expected");
    if (header.indicator & 0x04) at += read_vcdiff_integer(patch, at);
    header.windows = at;
    return header;
}

}  // namespace zuv::test

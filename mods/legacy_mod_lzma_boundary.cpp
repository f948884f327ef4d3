/*
 * Hands liblzma the smaller of the caller's memory limit and a fixed cap.
 */
#include "mods/legacy_mod_lzma_boundary.h"

#include <algorithm>

extern "C" lzma_ret zuv_mods_lzma_stream_decoder(lzma_stream* strm, uint64_t memlimit, uint32_t flags) {
    constexpr uint64_t kCap = 67'108'864;
    return lzma_stream_decoder(strm, std::min(memlimit, kCap), flags);
}

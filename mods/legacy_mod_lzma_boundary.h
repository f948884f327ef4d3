// The one place where the patch decoder's LZMA secondary decompressor gets
// its liblzma decoder: whatever memory limit it asks for, the decoder never
// runs with more than 64 MiB.
#pragma once

#include <lzma.h>

extern "C" lzma_ret zuv_mods_lzma_stream_decoder(lzma_stream* strm, uint64_t memlimit, uint32_t flags);

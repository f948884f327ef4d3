// vcdiff-test-tool: the xdelta3 library with its encoder compiled in, for
// fixtures the command-line tool cannot make. It never links into the worker.
//
//   vcdiff-test-tool encode LEVEL SOURCE TARGET PATCH
//       LZMA secondary compression at preset LEVEL (0-9); the packaged tool
//       only ever writes preset 0.
//   vcdiff-test-tool decode MEMLIMIT SOURCE PATCH OUTPUT
//       decodes with the LZMA decoder limited to MEMLIMIT bytes instead of
//       the worker's fixed cap, to show what a patch needs.
//
// Exit status 0 on success, 1 when the library refuses, 2 on usage or I/O.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <xdelta3.h>
}

namespace {

std::uint64_t g_lzma_memlimit = UINT64_MAX;

using Bytes = std::vector<std::uint8_t>;

bool read_whole(const char* path, Bytes& bytes) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return false;
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return !stream.bad();
}

bool write_whole(const char* path, const std::uint8_t* data, usize_t size) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(stream);
}

int encode(int level, const char* source_path, const char* target_path, const char* patch_path) {
    Bytes source, target;
    if (level < 0 || level > 9 || !read_whole(source_path, source) || !read_whole(target_path, target)) return 2;
    // Room for a patch of incompressible adds plus headers.
    Bytes patch(target.size() * 2 + 65'536);
    usize_t patch_size = 0;
    const int flags = XD3_SEC_LZMA | (level << XD3_COMPLEVEL_SHIFT);
    const int result = xd3_encode_memory(target.data(), static_cast<usize_t>(target.size()), source.data(),
                                         static_cast<usize_t>(source.size()), patch.data(), &patch_size,
                                         static_cast<usize_t>(patch.size()), flags);
    if (result != 0) {
        std::fprintf(stderr, "encode failed: %d\n", result);
        return 1;
    }
    return write_whole(patch_path, patch.data(), patch_size) ? 0 : 2;
}

int decode(const char* source_path, const char* patch_path, const char* output_path) {
    Bytes source, patch;
    if (!read_whole(source_path, source) || !read_whole(patch_path, patch)) return 2;
    Bytes output(67'108'864);
    usize_t output_size = 0;
    const int result = xd3_decode_memory(patch.data(), static_cast<usize_t>(patch.size()), source.data(),
                                         static_cast<usize_t>(source.size()), output.data(), &output_size,
                                         static_cast<usize_t>(output.size()), 0);
    if (result != 0) {
        std::fprintf(stderr, "decode failed: %d\n", result);
        return 1;
    }
    return write_whole(output_path, output.data(), output_size) ? 0 : 2;
}

}  // namespace

// This library's LZMA decoder is created here, as the worker's is created by
// its own boundary; only the limit differs.
extern "C" lzma_ret zuv_mods_lzma_stream_decoder(lzma_stream* strm, uint64_t memlimit, uint32_t flags) {
    return lzma_stream_decoder(strm, std::min(memlimit, g_lzma_memlimit), flags);
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encode" && argc == 6) return encode(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    if (mode == "decode" && argc == 6) {
        g_lzma_memlimit = std::strtoull(argv[2], nullptr, 10);
        return decode(argv[3], argv[4], argv[5]);
    }
    std::fprintf(stderr, "usage: vcdiff-test-tool encode LEVEL SOURCE TARGET PATCH | decode MEMLIMIT SOURCE PATCH OUTPUT\n");
    return 2;
}

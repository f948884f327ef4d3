// decode_patch_bench: applies one patch to a 12 MiB image in memory with
// decode_patch, and with the packaged "xdelta3 -d" command line on the same
// files, and prints the median of each and their ratio.
//
// decode_patch's figure includes its fixed 64 MiB output allocation and the
// final shrink; the command line's includes starting the process and its
// file reads and writes, which is what using it instead would cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "mods/legacy_mod_import.h"
#include "tests/support/noise_image.h"
#include "bench/bench_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace zuv;
using bench::Clock;
using bench::median;
using bench::milliseconds_since;
const auto run = bench::run_or_throw;

constexpr std::size_t kImageSize = 12'582'912;
constexpr std::size_t kMiB = 1'048'576;
constexpr int kRepetitions = 15;

}  // namespace

int main() {
    test::TempDir dir;
    const mods::Bytes source = test::noise_image(kImageSize, 1);
    mods::Bytes target = source;
    const mods::Bytes replaced = test::noise_image(256 * 1024, 2);
    std::copy(replaced.begin() + 4, replaced.end(), target.begin() + kMiB);
    std::copy(source.begin() + 9 * kMiB, source.begin() + 10 * kMiB, target.begin() + 3 * kMiB);
    test::write_file(dir / "source", source);
    test::write_file(dir / "target", target);
    // The tool's default secondary compression (LZMA), as mods ship.
    run({ZUV_XDELTA3_TOOL, "-e", "-f", "-s", (dir / "source").string(), (dir / "target").string(),
         (dir / "patch").string()});
    const mods::Bytes patch = test::read_bytes(dir / "patch");
    if (mods::decode_patch(source, patch) != target) throw std::runtime_error("decode_patch decoded wrongly");

    std::vector<double> in_memory, command_line;
    for (int i = 0; i < kRepetitions; ++i) {
        Clock::time_point start = Clock::now();
        const mods::Bytes image = mods::decode_patch(source, patch);
        in_memory.push_back(milliseconds_since(start));
        start = Clock::now();
        run({ZUV_XDELTA3_TOOL, "-d", "-f", "-s", (dir / "source").string(), (dir / "patch").string(),
             (dir / "output").string()});
        command_line.push_back(milliseconds_since(start));
    }
    const double ours = median(in_memory);
    const double theirs = median(command_line);
    std::printf("patch of %zu bytes onto a %zu-byte image, median of %d runs\n", patch.size(), source.size(),
                kRepetitions);
    std::printf("decode_patch:        %8.2f ms\n", ours);
    std::printf("xdelta3 -d (process): %7.2f ms\n", theirs);
    std::printf("ratio decode_patch / xdelta3 -d: %.2f\n", ours / theirs);
    std::printf("RESULT decode %.2f %.2f\n", ours, theirs);
    return 0;
}

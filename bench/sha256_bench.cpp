// sha256_bench: the digest of a 12 MiB image (the size of a Game Pak) with
// sha256 in memory, and with the "sha256sum" command line on the same file,
// and prints the median of each and their ratio.
//
// The command line's figure includes starting the process and reading the
// file, which is what using it instead would cost; both digests must agree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"
#include "tests/support/noise_image.h"
#include "bench/bench_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace zuv;
using bench::Clock;
using bench::median;
using bench::milliseconds_since;

constexpr std::size_t kImageSize = 12'582'912;
constexpr int kRepetitions = 15;

std::string sha256sum_of(const std::string& file) {
    const test::ProgramResult result = test::run_program({ZUV_SHA256SUM_TOOL, file});
    if (result.exit_code != 0) throw std::runtime_error("sha256sum failed: " + result.err);
    return result.out.substr(0, 64);
}

}  // namespace

int main() {
    try {
        test::TempDir dir;
        const mods::Bytes image = test::noise_image(kImageSize, 7);
        const std::string file = (dir / "image.z64").string();
        test::write_file(file, image);
        if (mods::sha256(image) != sha256sum_of(file)) throw std::runtime_error("the digests differ");

        std::vector<double> in_memory, command_line;
        for (int i = 0; i < kRepetitions; ++i) {
            Clock::time_point start = Clock::now();
            const std::string digest = mods::sha256(image);
            in_memory.push_back(milliseconds_since(start));
            start = Clock::now();
            const std::string reference = sha256sum_of(file);
            command_line.push_back(milliseconds_since(start));
            if (digest != reference) throw std::runtime_error("the digests differ");
        }
        const double ours = median(in_memory);
        const double reference = median(command_line);
        std::printf("SHA-256 of %zu bytes, median of %d runs\n", image.size(), kRepetitions);
        std::printf("sha256:                %8.2f ms\n", ours);
        std::printf("sha256sum (process):   %8.2f ms\n", reference);
        std::printf("ratio sha256 / sha256sum: %.2f\n", ours / reference);
        std::printf("RESULT sha256 %.2f %.2f\n", ours, reference);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "sha256_bench: %s\n", failure.what());
        return 1;
    }
}

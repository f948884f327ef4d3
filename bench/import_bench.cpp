// import_bench: one "import" of a ZIP of 8 patches (4 made against each
// synthetic revision) by the test build's worker process, against the sum of
// "xdelta3 -d" runs that apply the same 8 patches to their own originals.
// Prints the medians, their ratio, and the worker's peak resident memory and
// peak address space with their share of its 1 GiB address-space limit.
//
// The import does more than the raw decodes: it reads and verifies both Game
// Paks, tries each "us.v80" patch against "us.v77" in three byte orders
// before its own revision, analyses every decoded image and writes the
// review. The worker runs traced (it stops once at its exit, where its peak
// address space is read); wall time is from fork to reap.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/traced_worker.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace {

namespace fs = std::filesystem;
using zuv::bench::Clock;
using zuv::bench::kPatches;
using zuv::bench::median;
using zuv::bench::milliseconds_since;
using zuv::bench::Patch;
const auto run = zuv::bench::run_or_throw;

constexpr int kRepetitions = 5;

// The figure only counts when the import found every patch.
void check_review(const fs::path& review) {
    const nlohmann::json document = nlohmann::json::parse(zuv::test::read_text(review));
    if (document.at("packages").size() != kPatches || !document.at("failures").empty())
        throw std::runtime_error("the import did not find the " + std::to_string(kPatches) + " packages");
}

double decode_all(const fs::path& dir, const std::vector<Patch>& patches) {
    const Clock::time_point start = Clock::now();
    for (const Patch& patch : patches)
        run({ZUV_XDELTA3_TOOL, "-d", "-f", "-s", patch.original.string(), patch.file.string(),
             (dir / "decoded.z64").string()});
    return milliseconds_since(start);
}

}  // namespace

int main() {
    try {
        zuv::bench::allow_tracing_under_sanitizers();
        const zuv::bench::PatchPack pack;

        zuv::bench::Figures imports;
        std::vector<double> decodes;
        for (int i = 0; i < kRepetitions; ++i) {
            const fs::path request = pack.dir / ("job-" + std::to_string(i)) / "request.json";
            zuv::test::write_request(request, pack.archive, pack.roms, "import");
            imports.add(zuv::bench::run_worker_traced(ZUV_SYNTHETIC_WORKER, request));
            check_review(request.parent_path() / "content" / "review.json");
            decodes.push_back(decode_all(pack.dir.path(), pack.patches));
        }
        const double ours = median(imports.milliseconds);
        const double reference = median(decodes);
        std::printf("import of a %ju-byte ZIP of %u patches against 2 Game Paks, median of %d runs\n",
                    static_cast<std::uintmax_t>(fs::file_size(pack.archive)), kPatches, kRepetitions);
        std::printf("worker import (process):     %8.2f ms\n", ours);
        std::printf("%u x xdelta3 -d (processes): %8.2f ms\n", kPatches, reference);
        std::printf("ratio import / sum of decodes: %.2f\n", ours / reference);
        zuv::bench::print_peaks("worker import", imports.peak);
        std::printf("RESULT import %.2f %.2f\n", ours, reference);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "import_bench: %s\n", failure.what());
        return 1;
    }
}

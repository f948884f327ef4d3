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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/compressed_asset.h"
#include "bench/bench_support.h"
#include "bench/traced_worker.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace gamepak = zuv::test::gamepak;
using zuv::bench::Clock;
using zuv::bench::median;
using zuv::bench::milliseconds_since;
using zuv::bench::WorkerRun;
const auto run = zuv::bench::run_or_throw;

constexpr std::uint32_t kPatches = 8;
constexpr int kRepetitions = 5;
constexpr double kMiB = 1'048'576.0;
constexpr double kAddressSpaceLimit = 1'073'741'824.0;

struct Patch {
    fs::path file;
    fs::path original;
};

// Patch i grows course i and gives racer i's first vehicle model one more
// vertex, so that no two patches decode to the same assets.
zuv::mods::Bytes build_patched_image(std::string_view revision, std::uint32_t i) {
    gamepak::Description description = gamepak::stock_description(revision);
    zuv::test::CourseGeometry course = gamepak::stock_course_geometry(i);
    course.segments.push_back(zuv::test::CourseSegment::strip(2 + i, 0));
    description.records[27][i] = zuv::test::compress_asset(zuv::test::write_geometry(course));
    const std::uint32_t model_index = gamepak::racer_headers(i)[0];
    zuv::test::ModelDescription model = gamepak::stock_model(model_index);
    ++model.vertex_count;
    description.records[29][model_index] = zuv::test::write_model_record(model);
    return gamepak::build(description);
}

std::vector<Patch> make_patches(const fs::path& dir, const fs::path& us_v77, const fs::path& us_v80) {
    std::vector<Patch> patches;
    for (std::uint32_t i = 0; i < kPatches; ++i) {
        const bool v77 = i % 2 == 0;
        const fs::path patched = dir / "patched.z64";
        zuv::test::write_file(patched, build_patched_image(v77 ? "us.v77" : "us.v80", i));
        Patch patch{dir / ("pack-" + std::to_string(i + 1) + ".xdelta"), v77 ? us_v77 : us_v80};
        run({ZUV_XDELTA3_TOOL, "-e", "-f", "-s", patch.original.string(), patched.string(), patch.file.string()});
        patches.push_back(patch);
    }
    fs::remove(dir / "patched.z64");
    return patches;
}

fs::path zip_patches(const fs::path& dir, const std::vector<Patch>& patches) {
    const fs::path archive = dir / "packs.zip";
    std::vector<std::string> argv{ZUV_ZIP_TOOL, "-q", "-j", archive.string()};
    for (const Patch& patch : patches) argv.push_back(patch.file.string());
    run(argv);
    return archive;
}

fs::path write_request(const fs::path& job, const fs::path& archive, const fs::path& us_v77,
                       const fs::path& us_v80) {
    fs::create_directory(job);
    const nlohmann::json request{{"schema", 1},
                                 {"operation", "import"},
                                 {"source", archive.string()},
                                 {"roms", {us_v77.string(), us_v80.string()}}};
    zuv::test::write_file(job / "request.json", request.dump());
    return job / "request.json";
}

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
        zuv::test::TempDir dir;
        const fs::path us_v77 = dir / "us.v77.z64";
        const fs::path us_v80 = dir / "us.v80.z64";
        zuv::test::write_file(us_v77, gamepak::synthetic_image("us.v77"));
        zuv::test::write_file(us_v80, gamepak::synthetic_image("us.v80"));
        const std::vector<Patch> patches = make_patches(dir.path(), us_v77, us_v80);
        const fs::path archive = zip_patches(dir.path(), patches);

        std::vector<double> imports, decodes;
        WorkerRun peak;
        for (int i = 0; i < kRepetitions; ++i) {
            const fs::path request = write_request(dir / ("job-" + std::to_string(i)), archive, us_v77, us_v80);
            const WorkerRun worker = zuv::bench::run_worker_traced(ZUV_WORKER, request);
            check_review(request.parent_path() / "content" / "review.json");
            imports.push_back(worker.milliseconds);
            peak.peak_resident = std::max(peak.peak_resident, worker.peak_resident);
            peak.peak_address_space = std::max(peak.peak_address_space, worker.peak_address_space);
            decodes.push_back(decode_all(dir.path(), patches));
        }
        const double ours = median(imports);
        const double reference = median(decodes);
        std::printf("import of a %ju-byte ZIP of %u patches against 2 Game Paks, median of %d runs\n",
                    static_cast<std::uintmax_t>(fs::file_size(archive)), kPatches, kRepetitions);
        std::printf("worker import (process):     %8.2f ms\n", ours);
        std::printf("%u x xdelta3 -d (processes): %8.2f ms\n", kPatches, reference);
        std::printf("ratio import / sum of decodes: %.2f\n", ours / reference);
        std::printf("worker peak resident memory: %7.1f MiB (%.1f%% of 1 GiB)\n", peak.peak_resident / kMiB,
                    100.0 * peak.peak_resident / kAddressSpaceLimit);
#if defined(__SANITIZE_ADDRESS__)
        std::printf("worker peak address space: not limited (AddressSanitizer reserves terabytes of shadow)\n");
#else
        std::printf("worker peak address space:   %7.1f MiB (%.1f%% of its 1 GiB limit)\n",
                    peak.peak_address_space / kMiB, 100.0 * peak.peak_address_space / kAddressSpaceLimit);
#endif
        std::printf("RESULT import %.2f %.2f\n", ours, reference);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "import_bench: %s\n", failure.what());
        return 1;
    }
}

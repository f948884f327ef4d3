// prepare_bench: the two prepare operations over one review of 8 packages
// (4 made against each synthetic revision, each growing one course and
// changing one racer), each by the test build's worker process, against the
// "import" of the same ZIP by the same worker. Prints the medians, the ratio
// of each prepare to the import, and each operation's peak resident memory
// and peak address space with their share of the worker's 1 GiB limit.
//
// "prepare-tracks" gets both Game Paks, so each of the 8 courses is prepared
// for both revisions (16 artifacts, each read straight back) besides the
// decoding and analysing again of every package that both prepares do;
// "prepare-characters" prepares the 8 racers. The review is filed under the
// SHA-256 of its "review.json", as the game runtime files it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/traced_worker.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/compressed_asset.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace gamepak = zuv::test::gamepak;
using nlohmann::json;
using zuv::bench::median;
using zuv::bench::WorkerRun;
const auto run = zuv::bench::run_or_throw;

constexpr std::uint32_t kPatches = 8;
constexpr int kRepetitions = 3;
constexpr double kMiB = 1'048'576.0;
constexpr double kAddressSpaceLimit = 1'073'741'824.0;

const char* revision_of(std::uint32_t i) { return i % 2 == 0 ? "us.v77" : "us.v80"; }

// Patch i grows course i and gives racer i's first vehicle model one more
// vertex, so that no two patches decode to the same assets.
zuv::mods::Bytes build_patched_image(std::uint32_t i) {
    gamepak::Description description = gamepak::stock_description(revision_of(i));
    zuv::test::CourseGeometry course = gamepak::stock_course_geometry(i);
    course.segments.push_back(zuv::test::CourseSegment::strip(2 + i, 0));
    description.records[27][i] = zuv::test::compress_asset(zuv::test::write_geometry(course));
    const std::uint32_t model_index = gamepak::racer_headers(i)[0];
    zuv::test::ModelDescription model = gamepak::stock_model(model_index);
    ++model.vertex_count;
    description.records[29][model_index] = zuv::test::write_model_record(model);
    return gamepak::build(description);
}

fs::path make_archive(const fs::path& dir, const fs::path& us_v77, const fs::path& us_v80) {
    const fs::path archive = dir / "packs.zip";
    std::vector<std::string> zip{ZUV_ZIP_TOOL, "-q", "-j", archive.string()};
    for (std::uint32_t i = 0; i < kPatches; ++i) {
        const fs::path patched = dir / "patched.z64";
        const fs::path patch = dir / ("pack-" + std::to_string(i + 1) + ".xdelta");
        zuv::test::write_file(patched, build_patched_image(i));
        run({ZUV_XDELTA3_TOOL, "-e", "-f", "-s", (i % 2 == 0 ? us_v77 : us_v80).string(), patched.string(),
             patch.string()});
        zip.push_back(patch.string());
    }
    fs::remove(dir / "patched.z64");
    run(zip);
    return archive;
}

fs::path write_request(const fs::path& job, const std::string& operation, const fs::path& source,
                       const std::vector<fs::path>& roms) {
    fs::create_directory(job);
    json paths = json::array();
    for (const fs::path& rom : roms) paths.push_back(rom.string());
    const json request{{"schema", 1}, {"operation", operation}, {"source", source.string()}, {"roms", paths}};
    zuv::test::write_file(job / "request.json", request.dump());
    return job / "request.json";
}

// The medians of one operation's runs, and the largest peaks seen.
struct Figures {
    std::vector<double> milliseconds;
    WorkerRun peak;

    void add(const WorkerRun& worker) {
        milliseconds.push_back(worker.milliseconds);
        peak.peak_resident = std::max(peak.peak_resident, worker.peak_resident);
        peak.peak_address_space = std::max(peak.peak_address_space, worker.peak_address_space);
    }
};

// The figures only count when every package went where it should.
void check_receipt(const fs::path& receipt, const char* key, std::size_t items) {
    const json document = json::parse(zuv::test::read_text(receipt));
    if (document.at(key).size() != items)
        throw std::runtime_error(receipt.string() + " lists " + std::to_string(document.at(key).size()) + " " + key +
                                 ", not " + std::to_string(items) + ": " + document.at("blocked").dump());
}

void print_peaks(const char* operation, const WorkerRun& peak) {
    std::printf("%-19s peak resident memory %7.1f MiB (%.1f%% of 1 GiB)", operation, peak.peak_resident / kMiB,
                100.0 * peak.peak_resident / kAddressSpaceLimit);
#if defined(__SANITIZE_ADDRESS__)
    std::printf(", address space not limited (AddressSanitizer reserves terabytes of shadow)\n");
#else
    std::printf(", peak address space %7.1f MiB (%.1f%% of its 1 GiB limit)\n", peak.peak_address_space / kMiB,
                100.0 * peak.peak_address_space / kAddressSpaceLimit);
#endif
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
        const fs::path archive = make_archive(dir.path(), us_v77, us_v80);
        const std::vector<fs::path> roms{us_v77, us_v80};

        Figures import, tracks, characters;
        fs::path review;
        for (int i = 0; i < kRepetitions; ++i) {
            const std::string n = std::to_string(i);
            const fs::path request = write_request(dir / ("import-" + n), "import", archive, roms);
            import.add(zuv::bench::run_worker_traced(ZUV_WORKER, request));
            const fs::path staged = request.parent_path() / "content";
            if (review.empty()) {
                review = dir / zuv::mods::sha256(zuv::test::bytes_of(zuv::test::read_text(staged / "review.json")));
                fs::rename(staged, review);
            }

            const fs::path tracks_request = write_request(dir / ("tracks-" + n), "prepare-tracks", review, roms);
            tracks.add(zuv::bench::run_worker_traced(ZUV_WORKER, tracks_request));
            check_receipt(tracks_request.parent_path() / "content" / "prepared.json", "tracks", 2 * kPatches);

            const fs::path characters_request =
                write_request(dir / ("characters-" + n), "prepare-characters", review, roms);
            characters.add(zuv::bench::run_worker_traced(ZUV_WORKER, characters_request));
            check_receipt(characters_request.parent_path() / "content" / "prepared.json", "characters", kPatches);
        }
        const double import_ms = median(import.milliseconds);
        const double tracks_ms = median(tracks.milliseconds);
        const double characters_ms = median(characters.milliseconds);
        std::printf("one review of %u packages against 2 Game Paks, median of %d runs\n", kPatches, kRepetitions);
        std::printf("worker import (process):             %9.2f ms\n", import_ms);
        std::printf("worker prepare-tracks (16 courses):  %9.2f ms  (%.2f x the import)\n", tracks_ms,
                    tracks_ms / import_ms);
        std::printf("worker prepare-characters (8 racers):%9.2f ms  (%.2f x the import)\n", characters_ms,
                    characters_ms / import_ms);
        print_peaks("import", import.peak);
        print_peaks("prepare-tracks", tracks.peak);
        print_peaks("prepare-characters", characters.peak);
        std::printf("RESULT prepare_tracks %.2f %.2f\n", tracks_ms, import_ms);
        std::printf("RESULT prepare_characters %.2f %.2f\n", characters_ms, import_ms);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "prepare_bench: %s\n", failure.what());
        return 1;
    }
}

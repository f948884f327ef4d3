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
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "bench/traced_worker.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zuv::bench::Figures;
using zuv::bench::kPatches;
using zuv::bench::median;

constexpr int kRepetitions = 3;

// The figures only count when every package went where it should.
void check_receipt(const fs::path& receipt, const char* key, std::size_t items) {
    const json document = json::parse(zuv::test::read_text(receipt));
    if (document.at(key).size() != items)
        throw std::runtime_error(receipt.string() + " lists " + std::to_string(document.at(key).size()) + " " + key +
                                 ", not " + std::to_string(items) + ": " + document.at("blocked").dump());
}

}  // namespace

int main() {
    try {
        zuv::bench::allow_tracing_under_sanitizers();
        const zuv::bench::PatchPack pack;
        const fs::path& dir = pack.dir.path();

        // Runs one request of `operation` on `source` with both Game Paks into
        // `figures`; returns its output directory.
        const auto run = [&](Figures& figures, const std::string& job, const char* operation, const fs::path& source) {
            const fs::path request = dir / job / "request.json";
            zuv::test::write_request(request, source, pack.roms, operation);
            figures.add(zuv::bench::run_worker_traced(ZUV_SYNTHETIC_WORKER, request));
            return request.parent_path() / "content";
        };

        Figures import, tracks, characters;
        fs::path review;
        for (int i = 0; i < kRepetitions; ++i) {
            const std::string n = std::to_string(i);
            const fs::path staged = run(import, "import-" + n, "import", pack.archive);
            if (review.empty()) review = zuv::test::file_review(staged, dir);
            check_receipt(run(tracks, "tracks-" + n, "prepare-tracks", review) / "prepared.json", "tracks",
                          2 * kPatches);
            check_receipt(run(characters, "characters-" + n, "prepare-characters", review) / "prepared.json",
                          "characters", kPatches);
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
        zuv::bench::print_peaks("import", import.peak);
        zuv::bench::print_peaks("prepare-tracks", tracks.peak);
        zuv::bench::print_peaks("prepare-characters", characters.peak);
        std::printf("RESULT prepare_tracks %.2f %.2f\n", tracks_ms, import_ms);
        std::printf("RESULT prepare_characters %.2f %.2f\n", characters_ms, import_ms);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "prepare_bench: %s\n", failure.what());
        return 1;
    }
}

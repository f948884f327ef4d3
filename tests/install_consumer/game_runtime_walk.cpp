// game-runtime-walk WORKER US_V77 US_V80 PATCH STORAGE: what the game runtime
// does with the installed zuv_mods package, step by step, each step checking
// what the runtime relies on.
//
// WORKER is the installed legacy-mod-worker; US_V77 and US_V80 are Game Paks
// its build recognises; PATCH is an ".xdelta" of US_V77 that grows course
// kChangedCourse and changes racer kChangedRacer; STORAGE is a directory that
// must not exist yet, the runtime's own storage, which is left in place.
//
// Built against the installed headers and the exported target only, so each
// step calls the library exactly as a runtime built elsewhere would. Exit
// status 0 when every step held, 1 with the reason otherwise.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_mod_format.h"
#include "mods/legacy_mod_process.h"

namespace {

namespace fs = std::filesystem;
namespace mods = zuv::mods;
using nlohmann::json;

constexpr std::uint32_t kChangedCourse = 2;
constexpr std::uint32_t kChangedRacer = 3;
constexpr std::chrono::milliseconds kWorkerTimeout{120'000};
// Game Paks, patches and reviews are all far below this.
constexpr std::size_t kFileLimit = 64u << 20;

struct GamePak {
    std::string revision;
    fs::path path;
    std::shared_ptr<const mods::AssetBank> stock;  // every bank of this revision stems from it
};

// What the runtime holds from step to step.
struct Runtime {
    fs::path worker;
    std::vector<GamePak> game_paks;
    fs::path patch;
    fs::path storage;
};

void require(bool holds, const std::string& expectation) {
    if (!holds) throw std::runtime_error("expected " + expectation);
}

void report(std::string_view step, const std::string& outcome) { std::cout << step << ": " << outcome << '\n'; }

Runtime parse_arguments(int argc, char** argv) {
    if (argc != 6) throw std::runtime_error("usage: game-runtime-walk WORKER US_V77 US_V80 PATCH STORAGE");
    Runtime runtime;
    runtime.worker = fs::absolute(argv[1]);
    runtime.game_paks = {{"us.v77", fs::absolute(argv[2]), nullptr}, {"us.v80", fs::absolute(argv[3]), nullptr}};
    runtime.patch = fs::absolute(argv[4]);
    runtime.storage = fs::absolute(argv[5]);
    return runtime;
}

// The runtime holds the stock bank of each of the user's images; building
// it verifies the image, so the package's build-time tables must know both.
void load_stock_banks(std::vector<GamePak>& game_paks) {
    for (GamePak& game_pak : game_paks) {
        game_pak.stock = mods::AssetBank::stock(mods::read_file(game_pak.path, kFileLimit));
        const mods::AssetBank& bank = *game_pak.stock;
        require(bank.revision == game_pak.revision,
                game_pak.path.string() + " to be " + game_pak.revision + ", not " + bank.revision);
        require(bank.scope.empty() && bank.parent == nullptr, "a stock bank to be a root bank");
        require(bank.digest == mods::revision_fingerprint(bank.revision) && bank.digest == mods::sha256(bank.rom),
                "the stock bank of " + bank.revision + " to be named by its image's retail identity");
    }
    report("stock banks", "us.v77 and us.v80 verified");
}

// A private directory of the runtime's own holding one request; returns the
// request's path.
fs::path write_request(const fs::path& job, std::string_view operation, const fs::path& source,
                       const std::vector<GamePak>& game_paks) {
    fs::create_directory(job);
    fs::permissions(job, fs::perms::owner_all);
    json roms = json::array();
    for (const GamePak& game_pak : game_paks) roms.push_back(game_pak.path.string());
    const json request{{"schema", 1}, {"operation", operation}, {"source", source.string()}, {"roms", roms}};
    const fs::path path = job / "request.json";
    mods::write_new_file(path, mods::text_bytes(request.dump()));
    return path;
}

const char* status_name(mods::WorkerStatus status) {
    switch (status) {
    case mods::WorkerStatus::completed: return "completed";
    case mods::WorkerStatus::cancelled: return "cancelled";
    case mods::WorkerStatus::timed_out: return "timed out";
    case mods::WorkerStatus::failed: return "failed";
    }
    return "unknown";
}

// One worker job under the runtime's supervision; returns the committed
// "content" directory beside the request.
fs::path run_job(const fs::path& worker, const fs::path& request) {
    const mods::WorkerResult result = mods::run_worker(worker, request, [] { return true; }, kWorkerTimeout);
    const fs::path job = request.parent_path();
    if (result.status != mods::WorkerStatus::completed) {
        std::string reason = std::string("the job to complete; it ") + status_name(result.status) +
                             " with exit code " + std::to_string(result.exit_code);
        if (fs::exists(job / "failure.json")) {
            const mods::Bytes failure = mods::read_file(job / "failure.json", 4096);
            reason += ", reporting " + std::string(failure.begin(), failure.end());
        }
        require(false, reason);
    }
    require(fs::is_regular_file(job / "progress.jsonl"), "a progress stream beside the request");
    require(fs::is_directory(job / "content"), "the committed content directory beside the request");
    return job / "content";
}

// The runtime files a staged review under the SHA-256 of its "review.json",
// the name a later prepare request must give.
fs::path file_review(const fs::path& content, const fs::path& reviews) {
    const std::string name = mods::sha256(mods::read_file(content / "review.json", kFileLimit));
    fs::create_directories(reviews);
    const fs::path review = reviews / name;
    fs::rename(content, review);
    report("review", "filed as " + name);
    return review;
}

bool has_entry(const json& entries, std::string_view key, std::uint32_t value) {
    for (const json& entry : entries)
        if (entry.at(key).get<std::uint32_t>() == value) return true;
    return false;
}

// What the runtime shows the user before anything is prepared: one package
// of the patch, against the revision it was made for, with the course and
// the racer it changed, and the patch stored under its digest.
void check_review(const fs::path& review, const fs::path& patch) {
    const json text = json::parse(mods::read_file(review / "review.json", kFileLimit));
    require(text.at("state") == "awaiting-review" && text.at("runtime_activated") == false,
            "a review awaiting the user");
    require(text.at("failures").empty(), "no failed patch");
    require(text.at("packages").size() == 1, "one package");
    const json& package = text.at("packages").at(0);
    const mods::Bytes patch_bytes = mods::read_file(patch, kFileLimit);
    const std::string patch_sha256 = mods::sha256(patch_bytes);
    require(package.at("source_revision") == "us.v77", "the package to be made against us.v77");
    require(package.at("patch_sha256") == patch_sha256, "the package to name its patch's digest");
    require(has_entry(package.at("tracks"), "carrier", kChangedCourse),
            "course " + std::to_string(kChangedCourse) + " among the package's tracks");
    require(has_entry(package.at("character_roots"), "base_character", kChangedRacer),
            "racer " + std::to_string(kChangedRacer) + " among the package's racers");
    const fs::path stored = review / "patches" / (patch_sha256 + ".xdelta");
    require(fs::is_regular_file(stored) && mods::read_file(stored, kFileLimit) == patch_bytes,
            "the patch stored under its digest");
    report("review", "one package from us.v77 with course " + std::to_string(kChangedCourse) + " and racer " +
                         std::to_string(kChangedRacer));
}

void walk(Runtime& runtime) {
    load_stock_banks(runtime.game_paks);
    require(fs::create_directory(runtime.storage), "a new storage directory");

    const fs::path import_request = write_request(runtime.storage / "import", "import", runtime.patch, runtime.game_paks);
    const fs::path staged = run_job(runtime.worker, import_request);
    report("import", "completed");
    const fs::path review = file_review(staged, runtime.storage / "reviews");
    check_review(review, runtime.patch);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Runtime runtime = parse_arguments(argc, argv);
        walk(runtime);
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "game-runtime-walk: " << failure.what() << '\n';
        return 1;
    }
}

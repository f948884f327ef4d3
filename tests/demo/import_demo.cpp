// import-demo: the worker's whole job end to end, with nothing but synthetic
// inputs.
//
// It writes the two stock synthetic Game Paks, a patched image of "us.v77"
// (course 2's geometry grown by a segment, racer 3's vehicle model given one
// more vertex), a patch between them made by the xdelta3 tool, and an
// "import" request naming them. It then runs the test build's worker on that
// request through `run_worker`, exactly as the game would, and prints what
// "review.json" holds. As the game does next, it files the review under the
// SHA-256 of its "review.json" and runs "prepare-tracks" with both Game Paks
// and "prepare-characters" on it, and prints what each receipt holds: the
// prepared courses and racers with the directories of their artifacts, and
// what was blocked and why. Everything stays in a fresh directory under the
// system's temporary directory, whose path it prints; nothing is removed.
//
// Exit status 0 when the worker committed the review and both receipts, 1
// otherwise. The lines "review: PATH" and "receipt: PATH" name them for
// scripts.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "mods/legacy_mod_format.h"
#include "mods/legacy_mod_process.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace {

namespace fs = std::filesystem;
namespace gamepak = zuv::test::gamepak;
using nlohmann::json;

// What the "course-and-racer-pack" variant changes (synthetic_content.h).
constexpr std::uint32_t kGrownCourse = 2;
constexpr std::uint32_t kChangedRacer = 3;
constexpr std::chrono::milliseconds kWorkerTimeout{120'000};

fs::path make_fresh_directory() {
    std::string pattern = (fs::temp_directory_path() / "zuv-import-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not create a directory in " + pattern);
    return fs::absolute(pattern);
}

void make_patch(const fs::path& original, const fs::path& patched, const fs::path& patch) {
    const zuv::test::ProgramResult result = zuv::test::run_program(
        {ZUV_XDELTA3_TOOL, "-e", "-f", "-s", original.string(), patched.string(), patch.string()});
    if (result.exit_code != 0) throw std::runtime_error("xdelta3 could not make the patch: " + result.err);
}

const char* status_name(zuv::mods::WorkerStatus status) {
    switch (status) {
    case zuv::mods::WorkerStatus::completed: return "completed";
    case zuv::mods::WorkerStatus::cancelled: return "cancelled";
    case zuv::mods::WorkerStatus::timed_out: return "timed out";
    case zuv::mods::WorkerStatus::failed: return "failed";
    }
    return "unknown";
}

std::string joined(const json& texts) {
    if (texts.empty()) return "none";
    std::string line;
    for (const json& text : texts) line += (line.empty() ? "" : "; ") + text.get<std::string>();
    return line;
}

void print_course(const json& course) {
    json blockers = course.at("blockers");
    for (const json& blocker : course.at("static_dependencies").at("blockers")) blockers.push_back(blocker);
    std::cout << "    course \"" << course.at("name").get<std::string>() << "\" (level header "
              << course.at("carrier") << ", geometry " << course.at("geometry") << "), blockers: " << joined(blockers)
              << '\n';
}

void print_racer(const json& racer) {
    std::cout << "    racer \"" << racer.at("name").get<std::string>() << "\" (stock racer "
              << racer.at("base_character") << ", vehicle headers " << racer.at("headers").dump()
              << "), blockers: " << joined(racer.at("blockers")) << '\n';
}

void print_summary(const json& review) {
    const json& packages = review.at("packages");
    std::cout << "packages: " << packages.size() << '\n';
    for (const json& package : packages) {
        std::cout << "  \"" << package.at("display_name").get<std::string>() << "\" against "
                  << package.at("source_revision").get<std::string>() << ", profile "
                  << package.at("profile").get<std::string>() << ", " << package.at("records").size()
                  << " changed records stored, blockers: " << joined(package.at("blockers")) << '\n';
        for (const json& course : package.at("tracks")) print_course(course);
        for (const json& racer : package.at("character_roots")) print_racer(racer);
    }
    const json& failures = review.at("failures");
    std::cout << "failures: " << failures.size() << '\n';
    for (const json& failure : failures)
        std::cout << "  patch " << failure.at("patch_sha256").get<std::string>() << ": "
                  << failure.at("reason").get<std::string>() << '\n';
    std::cout << "stored bytes: " << review.at("stored_bytes") << '\n';
}

// Runs the worker on `request` as the game would; true when it committed.
bool run_request(const fs::path& request) {
    const zuv::mods::WorkerResult result = zuv::mods::run_worker(ZUV_SYNTHETIC_WORKER, request, {}, kWorkerTimeout);
    std::cout << "worker: " << status_name(result.status);
    if (result.status == zuv::mods::WorkerStatus::failed) std::cout << " with exit code " << result.exit_code;
    std::cout << '\n';
    const fs::path failure = request.parent_path() / "failure.json";
    if (fs::exists(failure)) std::cout << "failure report: " << zuv::test::read_text(failure) << '\n';
    return result.status == zuv::mods::WorkerStatus::completed;
}

void print_receipt(const json& receipt, const fs::path& content) {
    for (const json& track : receipt.value("tracks", json::array()))
        std::cout << "  prepared course \"" << track.at("name").get<std::string>() << "\" for "
                  << track.at("revision").get<std::string>() << " (level header " << track.at("carrier")
                  << "): " << (content / track.at("storage").get<std::string>()).string() << '\n';
    for (const json& racer : receipt.value("characters", json::array()))
        std::cout << "  prepared racer \"" << racer.at("name").get<std::string>() << "\" (stock racer "
                  << racer.at("behaviour") << ", " << racer.at("revision").get<std::string>()
                  << "): " << (content / racer.at("id").get<std::string>()).string() << '\n';
    for (const json& blocked : receipt.at("blocked")) {
        std::cout << "  blocked \"" << blocked.at("name").get<std::string>() << "\"";
        if (blocked.contains("revision")) std::cout << " for " << blocked.at("revision").get<std::string>();
        std::cout << ": " << blocked.at("reason").get<std::string>() << '\n';
    }
}

// Runs one prepare operation on the filed review and prints its receipt.
bool prepare(const char* operation, const fs::path& review, const fs::path& dir, const fs::path& us_v77,
             const fs::path& us_v80) {
    const fs::path request = dir / operation / "request.json";
    zuv::test::write_request(request, review, {us_v77, us_v80}, operation, 2);
    std::cout << operation << " with both Game Paks\n";
    if (!run_request(request)) return false;
    const fs::path content = request.parent_path() / "content";
    std::cout << "receipt: " << (content / "prepared.json").string() << '\n';
    print_receipt(json::parse(zuv::test::read_text(content / "prepared.json")), content);
    return true;
}

int run_demo() {
    const fs::path dir = make_fresh_directory();
    std::cout << "demo directory: " << dir.string() << '\n';
    const fs::path us_v77 = dir / "us.v77.z64";
    const fs::path us_v80 = dir / "us.v80.z64";
    const fs::path patched = dir / "patched-us.v77.z64";
    const fs::path patch = dir / "Demo Course and Racer Pack.xdelta";
    const fs::path request = dir / "job" / "request.json";

    zuv::test::write_file(us_v77, gamepak::synthetic_image("us.v77"));
    zuv::test::write_file(us_v80, gamepak::synthetic_image("us.v80"));
    // The stock "us.v77" image with one course and one racer changed, as a
    // community pack would change them.
    zuv::test::write_file(patched, gamepak::build(gamepak::named_variant("course-and-racer-pack", "us.v77").value()));
    make_patch(us_v77, patched, patch);
    zuv::test::write_request(request, patch, {us_v77, us_v80}, "import", 2);
    std::cout << "patch: " << patch.filename().string() << " (course " << kGrownCourse << " grown, racer "
              << kChangedRacer << "'s vehicle model changed)\n";

    std::cout << "import\n";
    if (!run_request(request)) return 1;
    // The game files a staged review under the SHA-256 of its "review.json".
    const fs::path review = zuv::test::file_review(request.parent_path() / "content", dir);
    std::cout << "review (filed under the SHA-256 of its review.json, as the game files it):\n";
    std::cout << "review: " << (review / "review.json").string() << '\n';
    print_summary(json::parse(zuv::test::read_text(review / "review.json")));
    if (!prepare("prepare-tracks", review, dir, us_v77, us_v80)) return 1;
    if (!prepare("prepare-characters", review, dir, us_v77, us_v80)) return 1;
    return 0;
}

}  // namespace

int main() {
    try {
        return run_demo();
    } catch (const std::exception& failure) {
        std::cerr << "import-demo: " << failure.what() << '\n';
        return 1;
    }
}

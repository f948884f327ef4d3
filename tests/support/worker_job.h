// The test build's worker as the tests, the demo and the benchmarks hand it
// work: patches made by the xdelta3 tool, a "request.json" naming the source
// and the Game Paks, a request directory whose run is read back, and a
// committed review filed under the SHA-256 of its "review.json", as the game
// runtime files it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_mod_format.h"
#include "tests/support/test_support.h"

namespace zuv::test {

// The patch from `source` to `target` that the xdelta3 tool makes from the
// files "source" and "target" of a temporary directory.
mods::Bytes xdelta3_patch(mods::ByteSpan source, mods::ByteSpan target);

// Writes the request file `request`, making its directory when there is
// none: schema 1, `source`, the Game Paks `roms` in this order, and
// `operation`. The default leaves "operation" out, which the worker reads as
// "import". `indent` is that of nlohmann::json::dump (-1: one line).
void write_request(const std::filesystem::path& request, const std::filesystem::path& source,
                   const std::vector<std::filesystem::path>& roms, std::string_view operation = {}, int indent = -1);

// Moves a committed staging directory into `parent` under the SHA-256 of its
// "review.json" and returns where it went.
std::filesystem::path file_review(const std::filesystem::path& staged, const std::filesystem::path& parent);

// Every line of a progress stream, parsed; a stream that ends inside a line
// fails the test.
std::vector<nlohmann::json> progress_lines(const std::string& text);

// The keys of a JSON object.
std::set<std::string> keys_of(const nlohmann::json& object);

// One request directory of the test build's worker: "request.json" and what
// the worker left beside it.
class WorkerJob {
public:
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path request() const { return dir_ / "request.json"; }
    std::filesystem::path content() const { return dir_ / "content"; }

    // test::write_request of this directory's "request.json".
    void write_request(const std::filesystem::path& source, const std::vector<std::filesystem::path>& roms,
                       std::string_view operation = {}) const;
    // Writes the request and runs the worker on it, which must print nothing;
    // returns its exit status.
    int run(const std::filesystem::path& source, const std::vector<std::filesystem::path>& roms,
            std::string_view operation = {}) const;

    std::vector<nlohmann::json> progress() const;
    std::string review_text() const;
    nlohmann::json review() const;
    nlohmann::json receipt() const;
    // The sentence of "failure.json".
    std::string failure() const;

private:
    TempDir dir_;
};

}  // namespace zuv::test

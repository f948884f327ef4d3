// The test build's worker as the tests, the demo and the benchmarks hand it
// work: patches made by the xdelta3 tool, a "request.json" naming the source
// and the Game Paks, a request directory whose run is read back, and a
// committed review filed under the SHA-256 of its "review.json", as the game
// runtime files it; and the stock Game Paks on disk, patches zipped as the
// community ships them, and a review imported from them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_mod_format.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/test_support.h"

namespace zuv::test {

// The patch from `source` to `target` that the xdelta3 tool makes from the
// files "source" and "target" of a temporary directory, given `options` too.
mods::Bytes xdelta3_patch(mods::ByteSpan source, mods::ByteSpan target, const std::vector<std::string>& options = {});

// The stock synthetic Game Pak of `revision` as a file, written once per
// process.
const std::filesystem::path& stock_game_pak_file(std::string_view revision);

// Writes to `file` the xdelta3 patch from the stock image of the patched
// image's revision to the patched image.
void write_patch(const std::filesystem::path& file, const gamepak::Description& patched);

// Writes the ZIP `archive` of `files`, in this order and under their own
// names, made by the zip tool.
void zip_files(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files);

// One patch of an import: the file name it is zipped under (its stem is the
// package's display name) and its patched image.
struct Pack {
    std::string file_name;
    gamepak::Description patched;
};

// The stock "us.v77" image with the vertices change of synthetic_racers.h
// applied to each of `racers`.
gamepak::Description racers_changed(std::initializer_list<std::uint32_t> racers);

// The stock "us.v77" image whose course 4's level header allows no vehicle at
// all: the course is prepared and written, and only its artifact's reader
// refuses it. Its geometry grows too, so that the patch is no tiny one: in a
// tiny patch a section goes without secondary compression, and under UBSan
// the decoder's benign report of closing that missing stream would reach the
// worker's standard error.
gamepak::Description no_vehicles();

// Writes each pack's patch into `dir` and returns the ZIP of them, in this
// order, "packs.zip" in `dir`.
std::filesystem::path zip_packs(const std::filesystem::path& dir, const std::vector<Pack>& packs);

// Imports `archive` through the test build's worker against both stock Game
// Pak files and files the review in `parent`; returns where it went. A failed
// import throws with the worker's sentence.
std::filesystem::path import_review(const std::filesystem::path& archive, const std::filesystem::path& parent);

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

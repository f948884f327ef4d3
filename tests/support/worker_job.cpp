/*
 * Prepares work for the test worker, runs it and reads back its results. Descriptions are built
 * into images, turned into patches against the stock image and zipped; a `WorkerJob` then writes
 * the request and runs the worker in its own temporary directory. `import_review` joins the run to
 * `file_review`, which moves the result out before that directory is removed. A failing tool
 * throws, while unexpected worker output is recorded as a test failure.
 */
#include "tests/support/worker_job.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/support/stock_images.h"

namespace zuv::test {

namespace fs = std::filesystem;
using nlohmann::json;

mods::Bytes xdelta3_patch(mods::ByteSpan source, mods::ByteSpan target, const std::vector<std::string>& options) {
    TempDir dir;
    write_file(dir / "source", source);
    write_file(dir / "target", target);
    std::vector<std::string> argv{ZUV_XDELTA3_TOOL, "-e", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-s", (dir / "source").string(), (dir / "target").string(), (dir / "patch").string()});
    const ProgramResult run = run_program(argv);
    if (run.exit_code != 0) throw std::runtime_error("xdelta3 failed: " + run.err);
    // The patch is read into memory before `dir` is destroyed and takes the file with it.
    return read_bytes(dir / "patch");
}

const fs::path& stock_game_pak_file(std::string_view revision) {
    // `dir` must be declared before `files`, whose initializer writes into it. Both last until the
    // process exits, so the returned references stay valid, and the directory is then removed.
    static const TempDir dir;
    static const std::map<std::string_view, fs::path> files = [] {
        // The keys are views of string literals, which live as long as the program.
        std::map<std::string_view, fs::path> written;
        for (std::string_view stock : {"us.v77", "us.v80"}) {
            written[stock] = dir / (std::string(stock) + ".z64");
            write_file(written[stock], stock_image(stock));
        }
        return written;
    }();
    // `at` throws for a revision other than the two written above.
    return files.at(revision);
}

void write_patch(const fs::path& file, const gamepak::Description& patched) {
    write_file(file, xdelta3_patch(stock_image(patched.revision), gamepak::build(patched)));
}

void zip_files(const fs::path& archive, const std::vector<fs::path>& files) {
    // -j drops the directories, so members carry bare file names and `files` must not hold two of
    // the same name. The zip tool adds to an archive that already exists, so `archive` should be a
    // new path.
    std::vector<std::string> zip{ZUV_ZIP_TOOL, "-q", "-j", archive.string()};
    for (const fs::path& file : files) zip.push_back(file.string());
    const ProgramResult run = run_program(zip);
    if (run.exit_code != 0) throw std::runtime_error("zip failed: " + run.err);
}

gamepak::Description racers_changed(std::initializer_list<std::uint32_t> racers) {
    gamepak::Description d = gamepak::stock_description("us.v77");
    // The changes add up in one description; an empty list gives the stock image.
    for (std::uint32_t racer : racers) gamepak::apply_racer_change(d, racer, gamepak::RacerChange::vertices);
    return d;
}

gamepak::Description no_vehicles() {
    gamepak::Description d = gamepak::stock_description("us.v77");
    // Starts from the stock header so that `vehicles` is the only field that differs.
    gamepak::LevelHeader header = gamepak::stock_level_header("us.v77", 4);
    header.vehicles = 0;
    d.records[23][4] = gamepak::write_level_header(header);
    gamepak::grow_course(d, 4, 5);
    return d;
}

fs::path zip_packs(const fs::path& dir, const std::vector<Pack>& packs) {
    std::vector<fs::path> files;
    for (const Pack& pack : packs) {
        // File names must differ between packs, or a later patch overwrites an earlier one.
        files.push_back(dir / pack.file_name);
        write_patch(files.back(), pack.patched);
    }
    const fs::path archive = dir / "packs.zip";
    zip_files(archive, files);
    return archive;
}

fs::path import_review(const fs::path& archive, const fs::path& parent) {
    const WorkerJob job;
    if (job.run(archive, {stock_game_pak_file("us.v77"), stock_game_pak_file("us.v80")}, "import") != 0)
        throw std::runtime_error("the import failed: " + job.failure());
    // Must happen while `job` lives: its directory, with the request and anything not moved out,
    // is deleted on return.
    return file_review(job.content(), parent);
}

void write_request(const fs::path& request, const fs::path& source, const std::vector<fs::path>& roms,
                   std::string_view operation, int indent) {
    // Made an array explicitly, so that no Game Paks are written as [] and not as null.
    json paths = json::array();
    for (const fs::path& rom : roms) paths.push_back(rom.native());
    json document{{"schema", 1}, {"source", source.native()}, {"roms", paths}};
    if (!operation.empty()) document["operation"] = operation;
    // A bare file name has an empty parent, which cannot be created. Only the last directory is
    // made, so the one above it must exist; an existing directory is fine.
    if (!request.parent_path().empty()) fs::create_directory(request.parent_path());
    // `dump` throws on strings that are not valid UTF-8, so the paths must be valid UTF-8.
    write_file(request, document.dump(indent));
}

fs::path file_review(const fs::path& staged, const fs::path& parent) {
    // The hash is read before the rename, after which `staged` is gone. Filing the same review
    // twice in one `parent` throws, because a rename cannot replace a directory that has files in
    // it.
    const fs::path filed = parent / mods::sha256(read_bytes(staged / "review.json"));
    fs::rename(staged, filed);
    return filed;
}

std::vector<json> progress_lines(const std::string& text) {
    std::vector<json> lines;
    std::size_t start = 0;
    // `start` is always just past the last newline. For two lines of "{}" it goes 0, 3, 6 and ends
    // at the text's size; without the final newline it stays at 3 and the check below fails. An
    // empty line makes `parse` throw.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(json::parse(text.substr(start, end - start)));
    EXPECT_EQ(start, text.size()) << "the stream ends in the middle of a line";
    return lines;
}

std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

void WorkerJob::write_request(const fs::path& source, const std::vector<fs::path>& roms,
                              std::string_view operation) const {
    // The namespace must be named: inside the class, `write_request` alone finds only the member.
    test::write_request(request(), source, roms, operation);
}

int WorkerJob::run(const fs::path& source, const std::vector<fs::path>& roms, std::string_view operation) const {
    write_request(source, roms, operation);
    const ProgramResult result = run_program({ZUV_SYNTHETIC_WORKER, request().native()}, dir());
    // This check does not stop the test, so the exit status is still returned to the caller.
    EXPECT_EQ(result.out + result.err, "");
    return result.exit_code;
}

// The readers from here on open their file afresh at each call and throw when it is not there, so
// they belong after `run`.
std::vector<json> WorkerJob::progress() const { return progress_lines(read_text(dir_ / "progress.jsonl")); }

std::string WorkerJob::review_text() const { return read_text(content() / "review.json"); }

json WorkerJob::review() const { return json::parse(review_text()); }

json WorkerJob::receipt() const { return json::parse(read_text(content() / "prepared.json")); }

// Meant for after a failed run; `at` throws when the document has no "error".
std::string WorkerJob::failure() const { return json::parse(read_text(dir_ / "failure.json")).at("error"); }

}  // namespace zuv::test

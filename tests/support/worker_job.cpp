#include "tests/support/worker_job.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zuv::test {

namespace fs = std::filesystem;
using nlohmann::json;

mods::Bytes xdelta3_patch(mods::ByteSpan source, mods::ByteSpan target) {
    TempDir dir;
    write_file(dir / "source", source);
    write_file(dir / "target", target);
    const ProgramResult run = run_program({ZUV_XDELTA3_TOOL, "-e", "-f", "-s", (dir / "source").string(),
                                           (dir / "target").string(), (dir / "patch").string()});
    if (run.exit_code != 0) throw std::runtime_error("xdelta3 failed: " + run.err);
    return read_bytes(dir / "patch");
}

void write_request(const fs::path& request, const fs::path& source, const std::vector<fs::path>& roms,
                   std::string_view operation, int indent) {
    json paths = json::array();
    for (const fs::path& rom : roms) paths.push_back(rom.native());
    json document{{"schema", 1}, {"source", source.native()}, {"roms", paths}};
    if (!operation.empty()) document["operation"] = operation;
    if (!request.parent_path().empty()) fs::create_directory(request.parent_path());
    write_file(request, document.dump(indent));
}

fs::path file_review(const fs::path& staged, const fs::path& parent) {
    const fs::path filed = parent / mods::sha256(read_bytes(staged / "review.json"));
    fs::rename(staged, filed);
    return filed;
}

std::vector<json> progress_lines(const std::string& text) {
    std::vector<json> lines;
    std::size_t start = 0;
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
    test::write_request(request(), source, roms, operation);
}

int WorkerJob::run(const fs::path& source, const std::vector<fs::path>& roms, std::string_view operation) const {
    write_request(source, roms, operation);
    const ProgramResult result = run_program({ZUV_SYNTHETIC_WORKER, request().native()}, dir());
    EXPECT_EQ(result.out + result.err, "");
    return result.exit_code;
}

std::vector<json> WorkerJob::progress() const { return progress_lines(read_text(dir_ / "progress.jsonl")); }

std::string WorkerJob::review_text() const { return read_text(content() / "review.json"); }

json WorkerJob::review() const { return json::parse(review_text()); }

json WorkerJob::receipt() const { return json::parse(read_text(content() / "prepared.json")); }

std::string WorkerJob::failure() const { return json::parse(read_text(dir_ / "failure.json")).at("error"); }

}  // namespace zuv::test

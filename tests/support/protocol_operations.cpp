// Operations of the protocol test worker: they do nothing real, but each
// request's "source" file tells them what to do, so a test can drive every
// path of the request protocol through the real worker process:
//   "commit"        create "content" and commit the arguments in it as
//                   "arguments.json" (`commit_new_file`)
//   "progress N"    report N times, stop when the sink says so
//   "fail TEXT"     throw an Error whose sentence is TEXT (any bytes)
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "worker/worker_operations.h"

namespace zuv::mods {
namespace {

std::string read_command(const std::filesystem::path& source) {
    std::ifstream stream(source, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void run_command(std::string_view operation, const std::filesystem::path& source,
                 const std::vector<std::filesystem::path>& roms, const std::filesystem::path& content,
                 const ProgressCallback& progress) {
    const std::string command = read_command(source);
    if (command.starts_with("fail ")) throw Error(command.substr(5));
    if (command.starts_with("progress ")) {
        const std::uint32_t count = static_cast<std::uint32_t>(std::stoul(command.substr(9)));
        for (std::uint32_t i = 1; i <= count; ++i)
            if (!progress({i, count, "Step"})) throw Error("Import cancelled. No library or save changes were made.");
        return;
    }
    std::filesystem::create_directory(content);
    nlohmann::json record{{"operation", operation}, {"source", source.native()}, {"content", content.native()}};
    record["roms"] = nlohmann::json::array();
    for (const auto& rom : roms) record["roms"].push_back(rom.native());
    commit_new_file(content / "arguments.json", text_bytes(record.dump()));
}

template <const char* Name>
void operation(const std::filesystem::path& source, const std::vector<std::filesystem::path>& roms,
               const std::filesystem::path& content, const ProgressCallback& progress) {
    run_command(Name, source, roms, content, progress);
}

constexpr char kImport[] = "import";
constexpr char kTracks[] = "prepare-tracks";
constexpr char kCharacters[] = "prepare-characters";

}  // namespace

WorkerOperation* find_worker_operation(std::string_view name) {
    if (name == kImport) return &operation<kImport>;
    if (name == kTracks) return &operation<kTracks>;
    if (name == kCharacters) return &operation<kCharacters>;
    return nullptr;
}

}  // namespace zuv::mods

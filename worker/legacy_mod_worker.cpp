// legacy-mod-worker: one request, one operation, then exit.
//
// In request mode the worker writes nothing to standard output or error: the
// host learns everything from "progress.jsonl", "failure.json", the
// operation's "content" directory and the exit code (0 committed, 1 failed,
// 2 wrong command line).
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"
#include "mods/legacy_mod_import.h"
#include "mods/legacy_mod_process.h"
#include "worker/worker_operations.h"

namespace {

using nlohmann::json;
using zuv::mods::Error;
namespace fs = std::filesystem;

constexpr std::size_t kRequestLimit = 65'536;
constexpr std::uint32_t kProgressBudget = 512;
constexpr std::size_t kFailureTextLimit = 1'024;

void report_failure(const fs::path& request, const char* message) {
    try {
        const json report{{"error", zuv::mods::utf8_prefix(message, kFailureTextLimit)}};
        const std::string text = report.dump(-1, ' ', false, json::error_handler_t::strict);
        // A host reading after the exit finds a whole report or none: in a cut
        // one it would find no sentence at all. One written whole stays even
        // if its sync fails.
        zuv::mods::write_new_file(request.parent_path() / "failure.json", zuv::mods::text_bytes(text),
                                  zuv::mods::Partial::remove);
        // The host reads the report after the exit: its name, and the removal
        // of a half-written output directory, are made durable too.
        zuv::mods::sync_directory(zuv::mods::containing_directory(request));
    } catch (...) {
        // Nothing further is reported: the exit code still says the job failed.
    }
}

// Appends one compact line per report, at most 512 per run.
class ProgressSink {
public:
    explicit ProgressSink(std::ofstream& stream) : stream_(stream) {}

    bool operator()(const zuv::mods::Progress& progress) {
        if (++calls_ > kProgressBudget) throw Error("Import progress budget exceeded.");
        const json line{{"patch", progress.patch}, {"count", progress.count}, {"stage", progress.stage}};
        stream_ << line.dump(-1, ' ', false, json::error_handler_t::strict) << '\n';
        stream_.flush();
        return !stream_.fail();
    }

private:
    std::ofstream& stream_;
    std::uint32_t calls_ = 0;
};

fs::path path_from_json(const json& value) {
    return zuv::mods::utf8_path(value.get<std::string>());
}

// A request that passed every check; "operation" is read only once the
// progress stream exists.
struct Request {
    json document;
    fs::path source;
    std::vector<fs::path> roms;
    fs::path content;
};

// The request's bytes, checked: strict JSON, "schema" 1, "source" a path,
// "roms" at most 8 paths. The JSON library's own errors pass through.
Request parse_request(zuv::mods::ByteSpan bytes, const fs::path& request_path) {
    Request request;
    request.document = json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
    const json& document = request.document;
    if (document.at("schema") != json(1u)) throw Error("Unsupported importer request version.");
    request.source = path_from_json(document.at("source"));
    request.content = request_path.parent_path() / "content";
    const json& rom_list = document.at("roms");
    if (!rom_list.is_array() || rom_list.size() > 8) throw Error("Invalid Game Pak list.");
    for (const json& rom : rom_list) request.roms.push_back(path_from_json(rom));
    return request;
}

void run_request(const fs::path& request_path) {
    zuv::mods::constrain_import_worker();
    const Request request = parse_request(zuv::mods::read_file(request_path, kRequestLimit), request_path);

    // Every check of the request is behind us: only now does a file appear.
    const fs::path progress_path = request_path.parent_path() / "progress.jsonl";
    zuv::mods::write_new_file(progress_path, {});
    std::ofstream stream(progress_path, std::ios::binary | std::ios::app);
    if (stream.fail()) throw Error("Could not open the private progress stream.");
    const std::string operation_name = request.document.value("operation", std::string("import"));
    zuv::mods::WorkerOperation* operation = zuv::mods::find_worker_operation(operation_name);
    if (operation == nullptr) throw Error("Unsupported legacy worker operation.");
    ProgressSink sink(stream);
    operation(request.source, request.roms, request.content,
              [&sink](const zuv::mods::Progress& progress) { return sink(progress); });
}

int execute(const fs::path& given) {
    fs::path request = given;
    try {
        // Spelt once, so that the request, the outputs beside it and every
        // read of them name the same directory even through "link/..".
        request = zuv::mods::normal_path(given);
        run_request(request);
        return 0;
    } catch (const std::exception& failure) {
        // run_request's locals are gone: the stream is closed and the
        // operation's own guards have removed what it left half-written.
        report_failure(request, failure.what());
        return 1;
    }
}

bool refuses(auto&& probe) {
    try {
        probe();
    } catch (const Error&) {
        return true;
    }
    return false;
}

int self_test() {
    try {
        zuv::mods::constrain_import_worker();
        static constexpr std::uint8_t kAbc[] = {'a', 'b', 'c'};
        const zuv::mods::ByteSpan abc(kAbc);
        if (zuv::mods::sha256(abc) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") return 1;
        if (!refuses([&] { zuv::mods::decode_patch(abc, abc); })) return 1;
        if (!refuses([&] { zuv::mods::inflate_asset(abc, 1024); })) return 1;
        std::cout << "Legacy importer startup/hash/invalid-input self-test passed. No ROM or profile loaded.\n";
        std::cout.flush();
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << '\n';
        return 1;
    }
}

}  // namespace

// The request fuzz target compiles this file with ZUV_WORKER_NO_MAIN, so it
// drives these very checks without confining itself.
#ifndef ZUV_WORKER_NO_MAIN
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "--self-test") == 0) return self_test();
    return execute(fs::path(argv[1]));
}
#endif

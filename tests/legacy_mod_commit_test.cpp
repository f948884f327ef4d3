// What a worker's commit promises when the machine or the worker dies: the
// file that commits an output directory ("review.json", "prepared.json") is
// the last name to appear in it, it appears only with all of its bytes, and
// when the worker exits every directory it made, and the one it made its
// output directory in, has been synced after its last entry changed. Shown
// through the real worker process on synthetic Game Paks and patches made by
// the xdelta3 tool:
//
// - under strace, whose trace of every call that makes, renames, removes or
//   syncs a name is replayed against the directory left on disk;
// - killed with SIGKILL through `run_worker` at seeded random moments, and
//   at seeded points of the cleanup after a commit that failed once its name
//   had appeared, after which there is either no commit file or one whose
//   every reference reads back whole;
// - on a file system that knows no rename without replacing (simulated by
//   the preloaded tests/support/file_system_faults.cpp), where every job
//   still commits and an existing commit name is still never replaced;
// - on a disk that fills while the failure report is written, which leaves
//   a whole report or none; and, after a failed commit, with a file that no
//   removal gets rid of, beside which the cleanup still removes all else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_artifact.h"
#include "mods/legacy_mod_process.h"
#include "mods/legacy_track_artifact.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
namespace gp = test::gamepak;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kV77 = "us.v77";
constexpr const char* kV80 = "us.v80";
constexpr const char* kImport = "import";
constexpr const char* kCourses = "prepare-tracks";
constexpr const char* kCharacters = "prepare-characters";
// A commit that failed after its name appeared.
constexpr const char* kNotSynced = "The private import directory could not be written completely.";

// ---------------------------------------------------------------------------
// Inputs: both stock Game Paks, a ZIP of four patches, and the review the
// worker staged from it, filed as the game runtime files it.

using test::stock_bank;

struct Inputs {
    test::TempDir dir;
    fs::path v77 = test::stock_game_pak_file(kV77);
    fs::path v80 = test::stock_game_pak_file(kV80);
    std::vector<fs::path> roms{v77, v80};
    // A course and a racer; a course only us.v80 can carry; a course refused
    // on read-back, so that the prepare job removes a directory it made; two
    // racers.
    fs::path archive = test::zip_packs(dir.path(), {
        {"Pack.xdelta", gp::named_variant("course-and-racer-pack", kV77).value()},
        {"Inserted.xdelta", gp::named_variant("course-inserted-texture", kV80).value()},
        {"No Vehicles.xdelta", test::no_vehicles()},
        {"Twin Pack.xdelta", test::racers_changed({0, 6})},
    });
    fs::path review = test::import_review(archive, dir.path());  // filed under the SHA-256 of its "review.json"

    fs::path source(std::string_view operation) const { return operation == kImport ? archive : review; }
};

const Inputs& inputs() {
    static const Inputs shared;
    return shared;
}

// The name of the file that commits an operation's output directory.
const char* commit_name(std::string_view operation) { return operation == kImport ? "review.json" : "prepared.json"; }

// ---------------------------------------------------------------------------
// What a committed output directory must hold

// Every patch and blob the review names is there with the bytes its name
// says, "stored_bytes" counts exactly those files, and nothing else is there.
void expect_whole_review(const fs::path& content) {
    const json review = json::parse(test::read_text(content / "review.json"));
    std::set<std::string> patches;
    std::map<std::string, std::uint64_t> blobs;
    for (const json& package : review.at("packages")) {
        for (const json& edition : package.at("editions")) patches.insert(edition.get<std::string>() + ".xdelta");
        for (const json& record : package.at("records"))
            blobs[record.at("sha256").get<std::string>()] = record.at("size").get<std::uint64_t>();
        for (const json& track : package.at("tracks"))
            blobs.try_emplace(track.at("header_sha256").get<std::string>(), 0);
    }
    EXPECT_EQ(test::names_in(content), (std::set<std::string>{"blobs", "patches", "review.json"}));
    EXPECT_EQ(test::names_in(content / "patches"), patches);
    std::uint64_t stored = 0;
    for (const std::string& name : patches) {
        const Bytes bytes = test::read_bytes(content / "patches" / name);
        EXPECT_EQ(sha256(bytes) + ".xdelta", name);
        stored += bytes.size();
    }
    std::set<std::string> blob_names;
    for (const auto& [digest, size] : blobs) {
        const Bytes bytes = test::read_bytes(content / "blobs" / digest);
        EXPECT_EQ(sha256(bytes), digest);
        if (size != 0) {
            EXPECT_EQ(bytes.size(), size) << digest;
        }
        stored += bytes.size();
        blob_names.insert(digest);
    }
    EXPECT_EQ(test::names_in(content / "blobs"), blob_names);
    EXPECT_EQ(review.at("stored_bytes"), stored);
}

// Every artifact the receipt lists reads back through the library's reader
// as the item it lists, and nothing else is there.
void expect_whole_receipt(const fs::path& content) {
    const json receipt = json::parse(test::read_text(content / "prepared.json"));
    std::set<std::string> names{"prepared.json"};
    if (receipt.contains("tracks")) {
        for (const json& entry : receipt.at("tracks")) {
            const std::string storage = entry.at("storage");
            const std::string revision = entry.at("revision");
            names.insert(storage);
            const PreparedTrack back =
                read_track_artifact(content / storage, entry.at("artifact"), stock_bank(revision));
            EXPECT_EQ(back.id, entry.at("id"));
        }
    } else {
        for (const json& entry : receipt.at("characters")) {
            const std::string id = entry.at("id");
            const std::string revision = entry.at("revision");
            names.insert(id);
            const PreparedCharacter back =
                read_character_artifact(content / id, entry.at("artifact"), *stock_bank(revision));
            EXPECT_EQ(back.id, id);
        }
    }
    EXPECT_EQ(test::names_in(content), names);
}

void expect_whole_commit(const fs::path& content, std::string_view operation) {
    if (operation == kImport) {
        expect_whole_review(content);
    } else {
        expect_whole_receipt(content);
    }
}

// ---------------------------------------------------------------------------
// Reading an strace trace

// One change to a name, or one sync, in the order the worker made them.
struct Change {
    enum class Kind { created, moved, removed, synced };
    Kind kind = Kind::created;
    fs::path path;           // the new name, the removed one, or what was synced
    fs::path from;           // moved: the old name
    bool directory = false;  // created or removed: a directory
};

struct Trace {
    std::vector<Change> changes;
    std::optional<int> exit_status;
};

// A quoted string or the text inside <...>, with strace's escapes undone.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c >= '0' && c <= '7') {
            std::size_t end = i;
            while (end < text.size() && end < i + 3 && text[end] >= '0' && text[end] <= '7') ++end;
            out += static_cast<char>(std::stoi(std::string(text.substr(i, end - i)), nullptr, 8));
            i = end - 1;
        } else {
            static const std::map<char, char> named{{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'v', '\v'}, {'f', '\f'}};
            const auto found = named.find(c);
            out += found == named.end() ? c : found->second;
        }
    }
    return out;
}

// The arguments of one call, split at the commas outside strings, <...> and
// braces.
std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '<' || c == '{' || c == '[') ++depth;
        if (c == '>' || c == '}' || c == ']') --depth;
        if (c == ',' && depth == 0) {
            arguments.push_back(current);
            current.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) arguments.push_back(current);
    return arguments;
}

std::string quoted_string(const std::string& argument) {
    if (argument.size() < 2 || argument.front() != '"' || argument.back() != '"')
        throw std::runtime_error("not a path string: " + argument);
    return unescape(std::string_view(argument).substr(1, argument.size() - 2));
}

// The path strace decoded for a descriptor ("3</a/b>", "AT_FDCWD</a>").
fs::path descriptor_path(const std::string& argument) {
    const std::size_t open = argument.find('<');
    if (open == std::string::npos || argument.back() != '>')
        throw std::runtime_error("a descriptor without its path: " + argument);
    return unescape(std::string_view(argument).substr(open + 1, argument.size() - open - 2));
}

fs::path resolve(const fs::path& base, const std::string& path_argument) {
    const fs::path path = quoted_string(path_argument);
    return (path.is_absolute() ? path : base / path).lexically_normal();
}

// The changes of one successful call; unknown calls change nothing.
void add_changes(const std::string& name, const std::vector<std::string>& a, const fs::path& cwd, Trace& trace) {
    using Kind = Change::Kind;
    const auto at = [&](std::size_t dir, std::size_t path) { return resolve(descriptor_path(a.at(dir)), a.at(path)); };
    const auto plain = [&](std::size_t path) { return resolve(cwd, a.at(path)); };
    const auto add = [&](Kind kind, fs::path path, bool directory = false) {
        trace.changes.push_back({kind, std::move(path), {}, directory});
    };
    const auto creates = [&](std::size_t flags) { return a.at(flags).find("O_CREAT") != std::string::npos; };
    if (name == "open" && creates(1)) add(Kind::created, plain(0));
    if ((name == "openat" || name == "openat2") && creates(2)) add(Kind::created, at(0, 1));
    if (name == "creat") add(Kind::created, plain(0));
    if (name == "mkdir") add(Kind::created, plain(0), true);
    if (name == "mkdirat") add(Kind::created, at(0, 1), true);
    if (name == "link" || name == "symlink") add(Kind::created, plain(1));
    if (name == "linkat") add(Kind::created, at(2, 3));
    if (name == "symlinkat") add(Kind::created, at(1, 2));
    if (name == "unlink") add(Kind::removed, plain(0));
    if (name == "rmdir") add(Kind::removed, plain(0), true);
    if (name == "unlinkat") add(Kind::removed, at(0, 1), a.at(2).find("AT_REMOVEDIR") != std::string::npos);
    if (name == "rename") trace.changes.push_back({Kind::moved, plain(1), plain(0), false});
    if (name == "renameat" || name == "renameat2") trace.changes.push_back({Kind::moved, at(2, 3), at(0, 1), false});
    if (name == "fsync" || name == "fdatasync") add(Kind::synced, descriptor_path(a.at(0)));
}

// The calls strace recorded in `file` for a worker that ran in `cwd`. Lines
// cut by strace ("<unfinished ...>", "<... resumed>") are joined first.
Trace read_trace(const fs::path& file, const fs::path& cwd) {
    Trace trace;
    std::map<std::string, std::string> unfinished;
    const std::string text = test::read_text(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        const std::size_t space = line.find(' ');
        const std::string pid = line.substr(0, space);
        line = line.substr(line.find_first_not_of(' ', space));
        if (line.starts_with("+++ exited with ")) {
            trace.exit_status = std::stoi(line.substr(16));
            continue;
        }
        if (line.starts_with("+++") || line.starts_with("---")) continue;
        if (line.ends_with(" <unfinished ...>")) {
            unfinished[pid] = line.substr(0, line.size() - 17);
            continue;
        }
        if (line.starts_with("<... ")) {
            line = unfinished.at(pid) + line.substr(line.find(" resumed>") + 9);
            unfinished.erase(pid);
        }
        // strace pads the result to a column: "name(arguments)   = result".
        const std::size_t open = line.find('(');
        const std::size_t equals = line.rfind(" = ");
        const std::size_t close = equals == std::string::npos ? equals : line.find_last_not_of(' ', equals);
        if (open == std::string::npos || close == std::string::npos || close < open || line[close] != ')')
            throw std::runtime_error("unreadable trace line: " + line);
        if (line.compare(equals + 3, 2, "-1") == 0) continue;  // the call failed and changed nothing
        add_changes(line.substr(0, open), split_arguments(std::string_view(line).substr(open + 1, close - open - 1)),
                    cwd, trace);
    }
    return trace;
}

// Names, renames, removals and syncs: those are every call the checks read.
constexpr const char* kTracedCalls =
    "trace=open,openat,openat2,creat,mkdir,mkdirat,link,linkat,symlink,symlinkat,unlink,unlinkat,rmdir,rename,"
    "renameat,renameat2,fsync,fdatasync";

// The refusal strace reports when the machine does not let it trace, or
// nothing when it can.
std::optional<std::string> strace_refused() {
    const test::ProgramResult probe = test::run_program({ZUV_STRACE_TOOL, "-o", "/dev/null", "true"});
    if (probe.exit_code == 0) return std::nullopt;
    if (probe.err.find("ptrace") == std::string::npos) throw std::runtime_error("strace failed: " + probe.err);
    return probe.err;
}

// Runs the worker under strace on a request of `job`'s and returns the trace.
Trace traced_run(const test::WorkerJob& job, std::string_view operation, const std::vector<fs::path>& roms,
                 int exit_code = 0) {
    const Inputs& in = inputs();
    job.write_request(in.source(operation), roms, operation);
    const fs::path file = job.dir() / "strace.out";
    std::vector<std::string> argv{ZUV_STRACE_TOOL, "-f", "-y", "-s", "4096", "-o", file.string(), "-e", kTracedCalls};
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer cannot run in a traced process.
    argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    argv.insert(argv.end(), {ZUV_SYNTHETIC_WORKER, job.request().native()});
    const test::ProgramResult run = test::run_program(argv, job.dir());
    EXPECT_EQ(run.exit_code, exit_code) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    return read_trace(file, job.dir());
}

bool below(const fs::path& path, const fs::path& dir) {
    const fs::path relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

// Everything that exists below `content`, `content` included.
std::set<fs::path> tree_on_disk(const fs::path& content) {
    std::set<fs::path> tree{content};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(content)) tree.insert(entry.path());
    return tree;
}

// Replays the trace of a run that made and committed `content` (in the
// request's directory) with the file `commit`, and checks its promises:
// every file below `content` is synced before the commit file gets its name,
// which it gets with its bytes synced and as the last change below
// `content`; every directory the run made, and the request's directory, is
// synced after its last entry changed and before the commit, and `content`
// once more after it; and the names the trace made are those on disk.
// Returns the directories the run made.
std::set<fs::path> expect_durable_commit(const Trace& trace, const fs::path& content, const std::string& commit) {
    using Kind = Change::Kind;
    EXPECT_EQ(trace.exit_status, std::optional<int>(0));
    const fs::path commit_path = content / commit;
    std::map<fs::path, bool> files;  // below `content`: synced since it was made
    std::set<fs::path> dirs;         // made by the run
    std::map<fs::path, std::size_t> last_change;
    std::map<fs::path, std::size_t> last_change_before_commit;
    std::map<fs::path, std::vector<std::size_t>> syncs;
    std::optional<std::size_t> committed_at;
    // The name the commit file is written under before it is renamed: making
    // it is the commit's own first step, not a change to sync before it.
    fs::path staged;
    for (const Change& c : trace.changes)
        if (c.kind == Kind::moved && c.path == commit_path) staged = c.from;

    const auto changed = [&](std::size_t i, const fs::path& path) {
        if (path == staged) return;
        if (committed_at && (below(path, content) || path == content))
            ADD_FAILURE() << path << " changed after the commit file appeared";
        last_change[path.parent_path()] = i;
    };
    const auto name_made = [&](std::size_t i, const fs::path& path) {
        if (path == commit_path) {
            EXPECT_FALSE(committed_at) << "the commit file appeared twice";
            for (const auto& [file, synced] : files) EXPECT_TRUE(synced) << file << " was not synced before the commit";
            last_change_before_commit = last_change;
            committed_at = i;
            last_change[path.parent_path()] = i;
            return;
        }
        changed(i, path);
    };
    for (std::size_t i = 0; i < trace.changes.size(); ++i) {
        const Change& c = trace.changes[i];
        switch (c.kind) {
        case Kind::created:
            if (c.directory) {
                dirs.insert(c.path);
                last_change[c.path] = i;
            } else if (below(c.path, content)) {
                files[c.path] = false;
            }
            name_made(i, c.path);
            break;
        case Kind::moved:
            if (const auto moved = files.find(c.from); moved != files.end()) {
                const bool synced = moved->second;
                files.erase(moved);
                files[c.path] = synced;
            }
            changed(i, c.from);
            name_made(i, c.path);
            break;
        case Kind::removed:
            changed(i, c.path);
            files.erase(c.path);
            dirs.erase(c.path);
            break;
        case Kind::synced:
            if (const auto file = files.find(c.path); file != files.end()) file->second = true;
            syncs[c.path].push_back(i);
            break;
        }
    }
    if (!committed_at) {
        ADD_FAILURE() << "no commit file " << commit_path << " in the trace";
        return dirs;
    }

    std::set<fs::path> synced_dirs = dirs;
    synced_dirs.insert(content.parent_path());
    for (const fs::path& dir : synced_dirs) {
        SCOPED_TRACE(dir);
        const std::vector<std::size_t>& times = syncs[dir];
        const auto before_commit = std::upper_bound(times.begin(), times.end(), last_change_before_commit[dir]);
        EXPECT_TRUE(before_commit != times.end() && *before_commit < *committed_at)
            << "not synced between its last change and the commit";
        EXPECT_TRUE(std::upper_bound(times.begin(), times.end(), last_change[dir]) != times.end())
            << "not synced after its last entry changed";
    }

    std::set<fs::path> made;
    for (const fs::path& dir : dirs)
        if (below(dir, content) || dir == content) made.insert(dir);
    EXPECT_EQ(made, dirs) << "the run made directories outside its output directory";
    for (const auto& [file, synced] : files) made.insert(file);
    EXPECT_EQ(made, tree_on_disk(content)) << "the trace does not account for every name on disk";
    return dirs;
}

class CommitTrace : public testing::Test {
protected:
    void SetUp() override {
        if (const std::optional<std::string> refusal = strace_refused())
            GTEST_SKIP() << "strace cannot trace a process on this machine (ptrace refused): " << *refusal;
    }
};

TEST_F(CommitTrace, AnImportSyncsEveryDirectoryItMadeBeforeTheReviewCommitsIt) {
    const test::WorkerJob job;
    const Trace trace = traced_run(job, kImport, inputs().roms);
    const fs::path content = job.content();
    EXPECT_EQ(expect_durable_commit(trace, content, "review.json"),
              (std::set<fs::path>{content, content / "patches", content / "blobs"}));
    expect_whole_review(content);
}

TEST_F(CommitTrace, BothPrepareOperationsSyncEveryArtifactBeforeTheReceiptCommitsIt) {
    struct Case {
        const char* operation;
        const char* items;       // the receipt's list
        const char* item_name;   // the entry's key naming its directory
        std::size_t prepared;    // items prepared
        bool removes_an_item;    // an item's directory was made and removed again
    };
    const Case cases[] = {
        // Course 2 for both revisions, the us.v80 course once; course 4 is
        // written for both revisions and removed when its reader refuses it.
        {kCourses, "tracks", "storage", 3, true},
        // Racer 3 of the first pack, racers 0 and 6 of the last.
        {kCharacters, "characters", "id", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const test::WorkerJob job;
        const Trace trace = traced_run(job, c.operation, inputs().roms);
        const fs::path content = job.content();
        std::set<fs::path> expected{content};
        const json items = job.receipt().at(c.items);
        EXPECT_EQ(items.size(), c.prepared);
        for (const json& item : items) {
            expected.insert(content / item.at(c.item_name).get<std::string>());
            expected.insert(content / item.at(c.item_name).get<std::string>() / "blobs");
        }
        EXPECT_EQ(expect_durable_commit(trace, content, "prepared.json"), expected);
        const bool removed = std::any_of(trace.changes.begin(), trace.changes.end(), [&](const Change& change) {
            return change.kind == Change::Kind::removed && change.directory && change.path.parent_path() == content;
        });
        EXPECT_EQ(removed, c.removes_an_item);
        expect_whole_receipt(content);
    }
}

// A job that fails once its output directory exists: the directory goes, the
// failure report comes, and the request's directory is synced after both.
TEST_F(CommitTrace, AFailedRunSyncsItsReportAndTheRemovalOfItsOutput) {
    using Kind = Change::Kind;
    const test::WorkerJob job;
    // The first package needs the us.v77 Game Pak.
    const Trace trace = traced_run(job, kCourses, {inputs().v80}, 1);
    EXPECT_EQ(trace.exit_status, std::optional<int>(1));
    EXPECT_EQ(job.failure(), "Import the exact source revision before preparing this content.");
    const auto index_of = [&](Kind kind, const fs::path& path) -> std::optional<std::size_t> {
        const auto found = std::find_if(trace.changes.begin(), trace.changes.end(),
                                        [&](const Change& c) { return c.kind == kind && c.path == path; });
        if (found == trace.changes.end()) return std::nullopt;
        return static_cast<std::size_t>(found - trace.changes.begin());
    };
    const std::optional<std::size_t> made = index_of(Kind::created, job.content());
    const std::optional<std::size_t> removed = index_of(Kind::removed, job.content());
    const std::optional<std::size_t> report = index_of(Kind::created, job.dir() / "failure.json");
    ASSERT_TRUE(made && removed && report);
    EXPECT_LT(*made, *removed);
    EXPECT_LT(*removed, *report);
    EXPECT_FALSE(fs::exists(job.content()));
    const bool synced_after_report = std::any_of(trace.changes.begin() + static_cast<std::ptrdiff_t>(*report),
                                                 trace.changes.end(), [&](const Change& c) {
                                                     return c.kind == Kind::synced && c.path == job.dir();
                                                 });
    EXPECT_TRUE(synced_after_report) << "the request's directory is not synced after the report";
}

// ---------------------------------------------------------------------------
// Killed at random moments

constexpr auto kPoll = std::chrono::milliseconds(25);  // the launcher's

// A keep-running callable that first answers false `at` after its first
// call (the one before the start). The launcher asks once per poll, so
// within one poll of the moment it sleeps the rest first: a cancellation can
// land at any moment, not only on the polls.
std::function<bool()> cancel_at(Clock::duration at) {
    auto start = std::make_shared<std::optional<Clock::time_point>>();
    return [start, at] {
        const Clock::time_point now = Clock::now();
        if (!*start) {
            *start = now;
            return true;
        }
        const Clock::duration left = **start + at - now;
        if (left > kPoll) return true;
        if (left > Clock::duration::zero()) std::this_thread::sleep_for(left);
        return false;
    };
}

// How the runs of one operation ended.
struct Tally {
    int without_output = 0;    // killed before the output directory existed
    int uncommitted = 0;       // killed with the output directory but no commit file
    int committed_killed = 0;  // killed after the commit file appeared
    int completed = 0;         // ran to its end before the kill
};

// The seeded moments of one operation's kill points: two in three anywhere
// in a run of `length`, one in three around its end, where the output is
// synced and committed. Runs vary in length, so some end before their kill.
std::vector<Clock::duration> kill_moments(std::uint32_t seed, int count, Clock::duration length) {
    std::mt19937 random(seed);
    const double span = std::chrono::duration<double>(length).count();
    std::uniform_real_distribution<double> anywhere(0.0, 1.1 * span);
    std::uniform_real_distribution<double> tail(0.75 * span, 1.1 * span);
    std::vector<Clock::duration> moments;
    for (int i = 0; i < count; ++i) {
        const double at = i % 3 == 2 ? tail(random) : anywhere(random);
        moments.push_back(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
    }
    return moments;
}

// Kills `count` runs of `operation` at seeded moments, alternating between a
// cancellation and a time-out, and checks what each leaves behind.
Tally kill_runs(std::string_view operation, std::uint32_t seed, int count) {
    const Inputs& in = inputs();
    // Whole runs measure how long a run takes: the mean of two.
    Clock::duration length{};
    for (int run = 0; run < 2; ++run) {
        const test::WorkerJob whole;
        whole.write_request(in.source(operation), in.roms, operation);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(run_worker(ZUV_SYNTHETIC_WORKER, whole.request(), {}, std::chrono::minutes(2)),
                  (WorkerResult{WorkerStatus::completed, 0}));
        length += (Clock::now() - start) / 2;
        expect_whole_commit(whole.content(), operation);
    }

    Tally tally;
    const std::vector<Clock::duration> moments = kill_moments(seed, count, length);
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const Clock::duration at = moments[i];
        const bool by_time_out = i % 2 == 1;
        SCOPED_TRACE(std::string(operation) + ", seed " + std::to_string(seed) + ", kill point " + std::to_string(i) +
                     " at " + std::to_string(std::chrono::duration<double, std::milli>(at).count()) + " ms by " +
                     (by_time_out ? "time-out" : "cancellation"));
        const test::WorkerJob job;
        job.write_request(in.source(operation), in.roms, operation);
        const auto time_out = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(at),
                                       std::chrono::milliseconds(1));
        const WorkerResult result =
            by_time_out ? run_worker(ZUV_SYNTHETIC_WORKER, job.request(), {}, time_out)
                        : run_worker(ZUV_SYNTHETIC_WORKER, job.request(), cancel_at(at), std::chrono::minutes(2));
        const WorkerStatus killed = by_time_out ? WorkerStatus::timed_out : WorkerStatus::cancelled;
        const bool has_commit = fs::exists(fs::symlink_status(job.content() / commit_name(operation)));
        if (result == WorkerResult{WorkerStatus::completed, 0}) {
            ++tally.completed;
            EXPECT_TRUE(has_commit) << "a completed run left no commit file";
        } else {
            EXPECT_EQ(result, (WorkerResult{killed, 0}));
            EXPECT_FALSE(fs::exists(job.dir() / "failure.json"));  // a killed worker reports nothing
            if (!fs::exists(job.content())) {
                ++tally.without_output;
            } else if (!has_commit) {
                ++tally.uncommitted;
            } else {
                ++tally.committed_killed;
            }
        }
        if (!has_commit) continue;
        try {
            expect_whole_commit(job.content(), operation);
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "the commit does not read back: " << failure.what();
        }
    }
    std::printf("%s: %d kill points in a run of %.0f ms: %d before the output directory, %d uncommitted, "
                "%d killed after the commit, %d ran to their end\n",
                std::string(operation).c_str(), count, std::chrono::duration<double, std::milli>(length).count(),
                tally.without_output, tally.uncommitted, tally.committed_killed, tally.completed);
    return tally;
}

// Sanitized workers run several times slower: fewer points keep the test short.
constexpr std::uint32_t kSeed = 20'261'226;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kKillPoints = 12;
#else
constexpr int kKillPoints = 40;
#endif

TEST(CrashConsistency, KilledImportsLeaveNoReviewOrAWholeOne) {
    const Tally tally = kill_runs(kImport, kSeed, kKillPoints);
    // The moments cover the transaction: some runs died inside it.
    EXPECT_GT(tally.uncommitted, 0);
}

TEST(CrashConsistency, KilledPreparesLeaveNoReceiptOrOneWhoseArtifactsReadBack) {
    for (const char* operation : {kCourses, kCharacters}) {
        const Tally tally = kill_runs(operation, kSeed + 1, kKillPoints / 2);
        EXPECT_GT(tally.uncommitted, 0) << operation;
    }
}

// ---------------------------------------------------------------------------
// Faults the machine does not have

// Every worker started while this lives runs with
// tests/support/file_system_faults.cpp preloaded and its `settings` set; the
// environment is as it was afterwards. The shared inputs must exist before:
// the tools that make them must not run with the faults.
using Settings = std::vector<std::pair<std::string, std::string>>;

class Faults {
public:
    explicit Faults(Settings settings) {
        settings.emplace_back("LD_PRELOAD", ZUV_FILE_SYSTEM_FAULTS);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's runtime insists on coming first, ahead of a preload.
        settings.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
#endif
        for (const auto& [name, value] : settings) {
            const char* earlier = std::getenv(name.c_str());
            earlier_.emplace_back(name, earlier == nullptr ? std::nullopt : std::optional<std::string>(earlier));
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~Faults() {
        for (const auto& [name, value] : earlier_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> earlier_;
};

std::string failure_of(const test::WorkerJob& job) {
    return fs::exists(job.dir() / "failure.json") ? job.failure() : "(no failure report)";
}

// Where the file system answers the no-replace rename as unknown (EINVAL,
// ENOSYS), a hard link gives the commit file its name instead: every job
// still commits, and leaves nothing but what its commit names.
TEST(CommitFallback, EveryJobCommitsWhereTheRenameFlagIsUnknown) {
    const Inputs& in = inputs();
    for (const char* error : {"EINVAL", "ENOSYS"}) {
        const Faults faults(Settings{{"ZUV_FAULT_RENAME_ERRNO", error}});
        for (const char* operation : {kImport, kCourses, kCharacters}) {
            SCOPED_TRACE(std::string(operation) + ", the rename refused with " + error);
            const test::WorkerJob job;
            job.write_request(in.source(operation), in.roms, operation);
            EXPECT_EQ(run_worker(ZUV_SYNTHETIC_WORKER, job.request(), {}, std::chrono::minutes(2)),
                      (WorkerResult{WorkerStatus::completed, 0}))
                << failure_of(job);
            expect_whole_commit(job.content(), operation);
        }
    }
}

// An existing commit name is never replaced, by the rename or by the link
// that stands in for it; a rename refused for any other reason is no cue for
// the link, and commits nothing. Through the protocol worker, whose "commit"
// commits "arguments.json" into "content".
TEST(CommitFallback, AnExistingCommitNameIsNeverReplaced) {
    constexpr const char* kNotCreated = "Could not create a new private import file.";
    struct Case {
        const char* error;  // the no-replace rename's answer; nullptr: it works
        bool commits;       // into an empty "content"
    };
    const Case cases[] = {{nullptr, true}, {"EINVAL", true}, {"ENOSYS", true}, {"EPERM", false}};
    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.error == nullptr ? "the rename works" : c.error) +
                         (existing ? ", arguments.json exists" : ", arguments.json is new"));
            const test::WorkerJob job;
            test::write_file(job.dir() / "source", "commit");
            test::write_request(job.request(), job.dir() / "source", {"a.z64"});
            const fs::path committed = job.content() / "arguments.json";
            if (existing) {
                fs::create_directory(job.content());
                test::write_file(committed, "earlier");
            }
            Settings settings;
            if (c.error != nullptr) settings.emplace_back("ZUV_FAULT_RENAME_ERRNO", c.error);
            const Faults faults(settings);
            const test::ProgramResult run = test::run_program({ZUV_PROTOCOL_WORKER, job.request().native()}, job.dir());
            EXPECT_EQ(run.out + run.err, "");
            if (c.commits && !existing) {
                EXPECT_EQ(run.exit_code, 0) << failure_of(job);
                EXPECT_EQ(json::parse(test::read_text(committed)).at("operation"), kImport);
                EXPECT_EQ(test::names_in(job.content()), std::set<std::string>{"arguments.json"});
                continue;
            }
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(failure_of(job), kNotCreated);
            if (existing) {
                EXPECT_EQ(test::read_text(committed), "earlier");
                EXPECT_EQ(test::names_in(job.content()), std::set<std::string>{"arguments.json"});
            } else {
                EXPECT_EQ(test::names_in(job.content()), std::set<std::string>{});
            }
        }
    }
}

// A failure report the disk cannot take whole is removed again by the worker
// that made it: the host reads a whole sentence or none. One written whole
// stays even when its sync fails, and a report already there is never
// touched. Through the protocol worker, whose "fail" fails with a sentence.
TEST(FailureReport, IsLeftWholeOrNotAtAll) {
    constexpr const char* kSentence = "The disk filled while this report was written.";
    const std::string whole = json{{"error", kSentence}}.dump();
    struct Case {
        const char* name;
        Settings faults;
        std::optional<std::string> earlier;  // "failure.json" before the run
        std::optional<std::string> left;     // "failure.json" after it
    };
    const Case cases[] = {
        {"the first write fails", {{"ZUV_FAULT_FULL", "failure.json:0"}}, std::nullopt, std::nullopt},
        {"a write is cut short, the next fails", {{"ZUV_FAULT_FULL", "failure.json:10"}}, std::nullopt, std::nullopt},
        {"the sync fails after a whole write", {{"ZUV_FAULT_SYNC_FAILS", "failure.json"}}, std::nullopt, whole},
        {"an earlier report, on a full disk", {{"ZUV_FAULT_FULL", "failure.json:0"}}, "earlier", "earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::WorkerJob job;
        test::write_file(job.dir() / "source", std::string("fail ") + kSentence);
        test::write_request(job.request(), job.dir() / "source", {"a.z64"});
        const fs::path report = job.dir() / "failure.json";
        if (c.earlier) test::write_file(report, *c.earlier);
        const Faults faults(c.faults);
        const test::ProgramResult run = test::run_program({ZUV_PROTOCOL_WORKER, job.request().native()}, job.dir());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out + run.err, "");
        if (c.left) {
            EXPECT_EQ(test::read_text(report), *c.left);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(report)));
        }
    }
}

// Every artifact directory below `content` whose manifest is there names
// only blobs that are there too: an item's cleanup removes its manifest
// before its blobs.
void expect_no_manifest_names_a_missing_blob(const fs::path& content) {
    if (!fs::exists(content)) return;
    for (const fs::directory_entry& item : fs::directory_iterator(content)) {
        for (const char* manifest_name : {"track.json", "character.json"}) {
            const fs::path manifest_path = item.path() / manifest_name;
            if (!fs::exists(manifest_path)) continue;
            const json manifest = json::parse(test::read_text(manifest_path));
            std::vector<std::string> blobs;
            for (const json& record : manifest.at("records"))
                blobs.push_back(record.at(record.contains("digest") ? "digest" : "hash"));
            if (manifest.contains("audio")) {
                blobs.push_back(manifest.at("audio").at("control"));
                blobs.push_back(manifest.at("audio").at("samples"));
            }
            for (const std::string& blob : blobs)
                EXPECT_TRUE(fs::exists(item.path() / "blobs" / blob)) << manifest_path << " names a missing blob";
        }
    }
}

// A commit whose directory sync fails after the commit file got its name,
// then kills at seeded points of the cleanup that follows. The commit file
// goes first, so what a kill leaves is either no commit file or a whole
// commit; an artifact's manifest goes before its blobs.
TEST(CrashConsistency, KillsInsideTheCleanupOfAFailedCommitLeaveNoCommitNamingAMissingPart) {
    struct Case {
        const char* operation;
        const char* failing;  // the commit file whose directory sync fails
    };
    const Case cases[] = {
        {kImport, "review.json"},
        {kCourses, "prepared.json"},
        {kCharacters, "prepared.json"},
        // The first course's artifact: the item is blocked and its directory removed.
        {kCourses, "track.json"},
    };
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kPoints = 4;
#else
    constexpr int kPoints = 8;
#endif
    const Inputs& in = inputs();
    std::mt19937 random(kSeed + 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ", the sync after " + c.failing + " fails");
        const bool item = std::string_view(c.failing) == "track.json";
        // What the cleanup has to remove, below the output directory: all of
        // it, or the first course's artifact.
        fs::path removed;
        std::size_t removals = 0;
        {
            const test::WorkerJob whole;
            ASSERT_EQ(whole.run(in.source(c.operation), in.roms, c.operation), 0);
            if (item) removed = whole.receipt().at("tracks").at(0).at("storage").get<std::string>();
            removals = tree_on_disk(whole.content() / removed).size();
        }
        {
            const Faults faults(Settings{{"ZUV_FAULT_SYNC_AFTER", c.failing}});
            const test::WorkerJob failed;
            failed.write_request(in.source(c.operation), in.roms, c.operation);
            const WorkerResult result = run_worker(ZUV_SYNTHETIC_WORKER, failed.request(), {}, std::chrono::minutes(2));
            if (item) {
                EXPECT_EQ(result, (WorkerResult{WorkerStatus::completed, 0})) << failure_of(failed);
                const json blocked = failed.receipt().at("blocked");
                EXPECT_TRUE(std::any_of(blocked.begin(), blocked.end(),
                                        [&](const json& entry) { return entry.at("reason") == kNotSynced; }));
                expect_whole_commit(failed.content(), c.operation);
            } else {
                EXPECT_EQ(result, (WorkerResult{WorkerStatus::failed, 1}));
                EXPECT_EQ(failure_of(failed), kNotSynced);
                EXPECT_FALSE(fs::exists(failed.content()));
            }
        }

        std::vector<std::size_t> points{1, 2, removals};
        std::uniform_int_distribution<std::size_t> anywhere(1, removals);
        while (points.size() < static_cast<std::size_t>(kPoints)) points.push_back(anywhere(random));
        int kept = 0;  // runs killed before the failed commit file went
        for (const std::size_t point : points) {
            SCOPED_TRACE("killed at removal " + std::to_string(point) + " of " + std::to_string(removals));
            const Faults faults(
                Settings{{"ZUV_FAULT_SYNC_AFTER", c.failing}, {"ZUV_FAULT_KILL_AT_REMOVAL", std::to_string(point)}});
            const test::WorkerJob job;
            job.write_request(in.source(c.operation), in.roms, c.operation);
            EXPECT_EQ(run_worker(ZUV_SYNTHETIC_WORKER, job.request(), {}, std::chrono::minutes(2)),
                      (WorkerResult{WorkerStatus::failed, 128 + SIGKILL}));
            EXPECT_FALSE(fs::exists(job.dir() / "failure.json"));
            if (fs::exists(fs::symlink_status(job.content() / removed / c.failing))) ++kept;
            if (fs::exists(fs::symlink_status(job.content() / commit_name(c.operation)))) {
                try {
                    expect_whole_commit(job.content(), c.operation);
                } catch (const std::exception& failure) {
                    ADD_FAILURE() << "the commit does not read back: " << failure.what();
                }
            }
            expect_no_manifest_names_a_missing_blob(job.content());
        }
        std::printf("%s, the sync after %s failing: %zu kill points in a cleanup of %zu removals; %d killed "
                    "before %s went, %d after\n",
                    c.operation, c.failing, points.size(), removals, kept, c.failing,
                    static_cast<int>(points.size()) - kept);
    }
}

// A job, the name of a file it makes that no removal gets rid of, and the
// fault that makes the job fail once that file is there.
struct StuckFile {
    const char* operation;
    std::string name;
    std::pair<std::string, std::string> fault;
};

// Runs `stuck`'s job in `job`, which must fail, and returns the one path
// below "content" that has the stuck file's name; none, or more than one,
// fails the test.
std::optional<fs::path> run_with_stuck_file(const test::WorkerJob& job, const StuckFile& stuck) {
    const Inputs& in = inputs();
    job.write_request(in.source(stuck.operation), in.roms, stuck.operation);
    {
        const Faults faults(Settings{stuck.fault, {"ZUV_FAULT_REMOVAL_FAILS", stuck.name}});
        EXPECT_EQ(run_worker(ZUV_SYNTHETIC_WORKER, job.request(), {}, std::chrono::minutes(2)),
                  (WorkerResult{WorkerStatus::failed, 1}));
    }
    std::vector<fs::path> found;
    for (const fs::path& path : tree_on_disk(job.content()))
        if (path.filename() == stuck.name) found.push_back(path);
    EXPECT_EQ(found.size(), 1u) << stuck.name;
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

// The library's sentence for a file it could not remove.
std::string not_removed(const fs::path& path) {
    return fs::filesystem_error("cannot remove", path, std::error_code(EIO, std::generic_category())).what();
}

// Where a commit by link cannot remove its ".partial", nor can any removal
// after, the cleanup still removes the commit file beside it and everything
// else beside and below it: the job ends with its failure report, and the
// ".partial", with the directories that hold it, is all that is left. An
// item whose ".partial" cannot go ends the job, as any item that cannot be
// removed whole does. Every other file beside a stuck one is still tried.
TEST(CleanupFaults, AFileThatCannotBeRemovedIsAllThatIsLeft) {
    const std::pair<std::string, std::string> by_link{"ZUV_FAULT_RENAME_ERRNO", "EINVAL"};
    const StuckFile cases[] = {
        {kImport, "review.json.partial", by_link},
        {kCourses, "prepared.json.partial", by_link},
        {kCharacters, "prepared.json.partial", by_link},
        // The first course's manifest, whose item is blocked and then removed.
        {kCourses, "track.json.partial", by_link},
        // One of the stored patches, after the review's commit failed.
        {kImport, *test::names_in(inputs().review / "patches").begin(), {"ZUV_FAULT_SYNC_AFTER", "review.json"}},
    };
    for (const StuckFile& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ", " + c.name + " cannot be removed");
        const test::WorkerJob job;
        const std::optional<fs::path> stuck = run_with_stuck_file(job, c);
        if (!stuck) continue;
        std::set<fs::path> left;
        for (fs::path path = *stuck; path != job.dir(); path = path.parent_path()) left.insert(path);
        EXPECT_EQ(tree_on_disk(job.content()), left);
        // The item's removal fails in the file-system library's words.
        EXPECT_EQ(failure_of(job), c.name == "track.json.partial" ? not_removed(*stuck) : kNotSynced);
    }
}

// A commit file that no removal gets rid of stays, and so does everything it
// names: the cleanup goes below a directory only once that directory's files
// are gone. The commit fails after its name appeared, as a failed sync makes
// it fail.
TEST(CleanupFaults, ACommitFileThatCannotBeRemovedKeepsWhatItNames) {
    const StuckFile cases[] = {
        {kImport, "review.json", {"ZUV_FAULT_SYNC_AFTER", "review.json"}},
        // The first course's manifest: its blocked item cannot be removed, which ends the job.
        {kCourses, "track.json", {"ZUV_FAULT_SYNC_AFTER", "track.json"}},
    };
    for (const StuckFile& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ", " + c.name + " cannot be removed");
        const test::WorkerJob job;
        const std::optional<fs::path> stuck = run_with_stuck_file(job, c);
        if (!stuck) continue;
        if (std::string_view(c.operation) == kImport) {
            EXPECT_EQ(failure_of(job), kNotSynced);
            expect_whole_review(job.content());
        } else {
            EXPECT_EQ(failure_of(job), not_removed(*stuck));
            // Only the blocked item is left, with every blob its manifest names.
            EXPECT_EQ(test::names_in(job.content()), std::set<std::string>{stuck->parent_path().filename()});
            expect_no_manifest_names_a_missing_blob(job.content());
        }
    }
}

}  // namespace
}  // namespace zuv::mods

// The request protocol, through the real worker process: what it checks
// before anything is created, what it writes and in which order, and how a
// failure reaches "failure.json".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "mods/legacy_mod_process.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace zuv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One request directory: "request.json" and the "source" file whose text
// tells the protocol worker's operations what to do.
class Job {
public:
    // The worker writes its outputs beside this path, so request, "source", "progress.jsonl",
    // "failure.json" and "content" all share one directory and can be checked through the same
    // Job.
    fs::path request() const { return dir_ / "request.json"; }
    fs::path source() const { return dir_ / "source"; }
    fs::path operator/(const char* name) const { return dir_ / name; }

    // Writes the instruction before `run()`, since the worker reads it while running. Calling it
    // again between two runs gives the second run a different instruction in the same directory.
    void command(std::string_view text) const { write_file(source(), text); }
    // A valid request with `fields` merged over it; null fields are removed.
    void request_with(const json& fields = json::object()) const {
        // The Game Pak "a.z64" is only a name: nothing here creates that file, and requests that
        // list it still succeed with the protocol worker.
        json request{{"schema", 1}, {"source", source().native()}, {"roms", json::array({"a.z64"})}};
        for (const auto& [key, value] : fields.items()) {
            // Erasing a key that is absent does nothing, so `{"operation", nullptr}` yields the
            // plain request without an operation, while a null "schema" would drop the default
            // one.
            if (value.is_null()) {
                request.erase(key);
            } else {
                request[key] = value;
            }
        }
        // The local `request` hides the method of the same name, hence `this->`.
        write_file(this->request(), request.dump());
    }
    ProgramResult run() const {
        ProgramResult result = run_program({ZUV_PROTOCOL_WORKER, request().native()}, dir_.path());
        // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which
        // a function that returns a result can't do. A failure here is still charged to the
        // calling test.
        EXPECT_EQ(result.out, "");  // request mode prints nothing at all
        EXPECT_EQ(result.err, "");
        return result;
    }
    // A report that isn't JSON, or has no "error" string, throws here and so fails the test. Call
    // it only where a report is expected; use `has()` to show that there is none.
    std::string failure() const { return json::parse(read_text(dir_ / "failure.json")).at("error"); }
    // `symlink_status` looks at the name itself, so a dangling link counts as present. A plain
    // `exists` would follow the link and miss it.
    bool has(const char* name) const { return fs::exists(fs::symlink_status(dir_ / name)); }

private:
    // Each Job has its own directory, so no test starts with outputs left by another. Runs of the
    // same Job do share them, because `run()` clears nothing.
    TempDir dir_;
};

TEST(WorkerCommandLine, AnythingButOneArgumentExitsTwoAndCreatesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {ZUV_PROTOCOL_WORKER},                                // no argument
        {ZUV_PROTOCOL_WORKER, "request.json", "more"},        // two arguments, even with a valid request
        {ZUV_PROTOCOL_WORKER, "--self-test", "extra"},        // the self-test takes no argument either
    };
    for (const auto& argv : cases) {
        TempDir dir;
        // The request is valid, so the refusal can only come from the shape of the command line.
        write_file(dir / "request.json", R"({"schema":1,"source":"s","roms":[]})");
        const ProgramResult result = run_program(argv, dir.path());
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out + result.err, "");
        // The single entry allowed is the "request.json" written above; a progress stream, a
        // failure report or a content folder would make it 2 or more.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(WorkerRequest, RefusedRequestsLeaveOnlyTheFailureReport) {
    struct Case {
        const char* why;
        std::string text;
        std::string failure;  // exact sentence, or the library's prefix when it ends in '*'
    };
    // Nine entries are one more than the limit of 8; the case with eight in the next test is the
    // other side of that boundary.
    const std::string nine_roms = json(std::vector<std::string>(9, "r")).dump();
    // This text is 35 bytes long, so the size case adds 65,502 spaces to reach 65,537. Trailing
    // spaces are legal JSON, which leaves the size as the only reason to refuse it.
    const std::string minimal = R"({"schema":1,"source":"s","roms":[]})";
    const std::vector<Case> cases = {
        {"not JSON", "nonsense", "[json.exception.parse_error.101]*"},
        {"comments are not JSON", R"(/*c*/{"schema":1,"source":"s","roms":[]})", "[json.exception.parse_error.101]*"},
        {"nothing may follow the value", R"({"schema":1,"source":"s","roms":[]} x)", "[json.exception.parse_error.101]*"},
        {"the value must be an object", "[1]", "[json.exception.type_error.304] cannot use at() with array"},
        {"schema is required", R"({"source":"s","roms":[]})", "[json.exception.out_of_range.403] key 'schema' not found"},
        {"schema is a number, not a string", R"({"schema":"1","source":"s","roms":[]})", "Unsupported importer request version."},
        {"schema is a number, not a boolean", R"({"schema":true,"source":"s","roms":[]})", "Unsupported importer request version."},
        {"only version 1 exists", R"({"schema":2,"source":"s","roms":[]})", "Unsupported importer request version."},
        {"source must be a string", R"({"schema":1,"source":5,"roms":[]})", "[json.exception.type_error.302] type must be string, but is number"},
        {"source may not hold NUL", R"({"schema":1,"source":"a\u0000b","roms":[]})", "A file path contains a NUL byte."},
        {"roms is required", R"({"schema":1,"source":"s"})", "[json.exception.out_of_range.403] key 'roms' not found"},
        {"roms must be an array", R"({"schema":1,"source":"s","roms":"r"})", "Invalid Game Pak list."},
        {"at most 8 roms", R"({"schema":1,"source":"s","roms":)" + nine_roms + "}", "Invalid Game Pak list."},
        {"a rom must be a string", R"({"schema":1,"source":"s","roms":[1]})", "[json.exception.type_error.302] type must be string, but is number"},
        {"a rom may not hold NUL", R"({"schema":1,"source":"s","roms":["a\u0000"]})", "A file path contains a NUL byte."},
        {"one byte over 64 KiB", minimal + std::string(65'537 - minimal.size(), ' '), "The file exceeds the legacy import size limit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Job job;
        write_file(job.request(), c.text);
        EXPECT_EQ(job.run().exit_code, 1);
        // The star is a marker of this table and is cut off before comparing. It serves the parse
        // errors, whose text goes on with position details that would tie the test to the
        // library's wording.
        if (c.failure.ends_with('*')) {
            EXPECT_TRUE(job.failure().starts_with(c.failure.substr(0, c.failure.size() - 1))) << job.failure();
        } else {
            EXPECT_EQ(job.failure(), c.failure);
        }
        EXPECT_FALSE(job.has("progress.jsonl"));  // every request check comes before the stream
        EXPECT_FALSE(job.has("content"));
    }
}

// The "commit" instruction makes the operation record what it was called with in
// "content/arguments.json". Comparing that record with the request shows which operation was
// chosen and that the paths arrived unchanged.
TEST(WorkerRequest, AcceptedRequestsReachTheirOperationWithConvertedPaths) {
    struct Case {
        const char* why;
        json fields;
        std::string operation;
        std::size_t roms;
    };
    const std::vector<std::string> eight(8, "r\xC3\xA9.z64");
    // The library compares integers and floating-point numbers by value, so 1.0 passes as schema
    // 1, whereas the string "1" and `true` in the refusal table are of other types and don't.
    const std::vector<Case> cases = {
        {"schema 1.0 equals 1", {{"schema", 1.0}}, "import", 1},
        {"import is the default operation", {{"operation", nullptr}}, "import", 1},
        {"eight roms pass, in order and byte for byte", {{"roms", eight}}, "import", 8},
        {"an empty rom list passes the request checks", {{"roms", json::array()}}, "import", 0},
        {"unknown keys are ignored", {{"colour", "blue"}}, "import", 1},
        {"prepare-tracks is dispatched", {{"operation", "prepare-tracks"}}, "prepare-tracks", 1},
        {"prepare-characters is dispatched", {{"operation", "prepare-characters"}}, "prepare-characters", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Job job;
        job.command("commit");
        job.request_with(c.fields);
        // Fatal, because the lines below read a file that exists only after a successful run.
        ASSERT_EQ(job.run().exit_code, 0);
        const json arguments = json::parse(read_text(job / "content/arguments.json"));
        EXPECT_EQ(arguments["operation"], c.operation);
        EXPECT_EQ(arguments["source"], job.source().native());
        EXPECT_EQ(arguments["content"], (job.request().parent_path() / "content").native());
        ASSERT_EQ(arguments["roms"].size(), c.roms);
        // Only this case has names with a two-byte UTF-8 character, so the whole array is compared
        // to show that those bytes survive the conversion.
        if (c.roms == 8) {
            EXPECT_EQ(arguments["roms"], json(eight));
        }
        // The stream is created even when the operation reports nothing, so a successful run
        // leaves an empty file and not a missing one.
        EXPECT_EQ(read_text(job / "progress.jsonl"), "");
        EXPECT_FALSE(job.has("failure.json"));
    }
}

TEST(WorkerRequest, ExactlySixtyFourKibibytesIsRead) {
    Job job;
    job.command("commit");
    const std::string text = json{{"schema", 1}, {"source", job.source().native()}, {"roms", json::array()}}.dump();
    // 64 KiB is 65,536 bytes, and the padding brings the request to exactly that. One more space
    // gives the size refused in the table above, so the limit is inclusive.
    write_file(job.request(), text + std::string(65'536 - text.size(), ' '));
    EXPECT_EQ(job.run().exit_code, 0);
}

// The operation's name is looked at later than the other fields: the empty "progress.jsonl" is
// already there when the refusal comes, unlike for the requests refused above.
TEST(WorkerRequest, UnknownOperationIsRefusedAfterTheStreamExists) {
    Job job;
    job.command("commit");
    job.request_with({{"operation", "export"}});
    EXPECT_EQ(job.run().exit_code, 1);
    EXPECT_EQ(read_text(job / "progress.jsonl"), "");
    EXPECT_EQ(read_text(job / "failure.json"), R"({"error":"Unsupported legacy worker operation."})");
    EXPECT_FALSE(job.has("content"));
}

// All the runs share one Job on purpose. The second fails on the existing stream and leaves the
// first "failure.json"; the third finds both files taken, so its exit code is all that tells of
// the failure.
TEST(WorkerRequest, ASecondRunNeverReplacesWhatTheFirstLeft) {
    Job job;
    job.command("commit");
    job.request_with();
    ASSERT_EQ(job.run().exit_code, 0);
    const std::string arguments = read_text(job / "content/arguments.json");

    EXPECT_EQ(job.run().exit_code, 1);  // "progress.jsonl" exists
    EXPECT_EQ(job.failure(), "Could not create a new private import file.");
    const std::string first_report = read_text(job / "failure.json");

    job.command("fail A different sentence.");
    EXPECT_EQ(job.run().exit_code, 1);  // and now "failure.json" exists too
    EXPECT_EQ(read_text(job / "failure.json"), first_report);
    EXPECT_EQ(read_text(job / "content/arguments.json"), arguments);
}

// The request path is spelt once, absolute and lexically normal, and the
// outputs lie beside what that spelling names: a bare "request.json" is
// "./request.json", so both get on to their inputs (here missing or invalid
// ones). Run by the test build's worker, whose operations are the real ones.
TEST(WorkerRequest, ABareRequestNameLiesInTheWorkingDirectory) {
    struct Case {
        const char* why;
        std::string request;  // as the worker is given it, run in the request's directory
        std::string operation;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"import, bare name", "request.json", "import", "The selected file could not be opened."},
        {"import, relative to \".\"", "./request.json", "import", "The selected file could not be opened."},
        {"prepare-tracks, bare name", "request.json", "prepare-tracks", "Invalid saved import review identity."},
        {"prepare-characters, relative to \".\"", "./request.json", "prepare-characters",
         "Invalid saved import review identity."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        // The review folder exists but holds only an empty "patches" folder, so the prepare
        // operations find their source and stop at its identity. "mod.xdelta" is never made, so
        // the import stops at opening it.
        fs::create_directories(dir / "review/patches");
        const json request{{"schema", 1},
                           {"source", c.operation == "import" ? "mod.xdelta" : "review"},
                           {"roms", json::array({"a.z64"})},
                           {"operation", c.operation}};
        write_file(dir / "request.json", request.dump());
        const ProgramResult result = run_program({ZUV_SYNTHETIC_WORKER, c.request}, dir.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out + result.err, "");
        EXPECT_EQ(json::parse(read_text(dir / "failure.json")).at("error"), c.failure);
        // The stream beside the request shows that the bare name was resolved to this directory
        // and that the run got past the request checks before its input failed.
        EXPECT_TRUE(fs::exists(dir / "progress.jsonl"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "content")));
    }
}

TEST(WorkerProgress, OneCompactLinePerReportWithinABudgetOf512) {
    struct Case {
        const char* why;
        int reports;
        int exit_code;
        int lines;
    };
    const Case cases[] = {
        {"three reports, three lines", 3, 0, 3},
        {"the budget is exactly 512", 512, 0, 512},
        {"the 513th report fails without being written", 513, 1, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Job job;
        // "progress N" asks for N reports, each carrying N as "count" and its own number as
        // "patch". With 513, the last line written therefore has count 513 and patch 512.
        job.command("progress " + std::to_string(c.reports));
        job.request_with();
        EXPECT_EQ(job.run().exit_code, c.exit_code);
        const std::string stream = read_text(job / "progress.jsonl");
        // Counting newlines rather than lines also requires that the last report is ended, so a
        // reader can take each newline as the end of a whole record.
        EXPECT_EQ(std::count(stream.begin(), stream.end(), '\n'), c.lines);
        const std::string count = std::to_string(c.reports);
        // The raw text is compared, so key order and the absence of spaces matter. The newline is
        // a separate literal because a raw string would keep the backslash as it is.
        EXPECT_TRUE(stream.starts_with(R"({"count":)" + count + R"(,"patch":1,"stage":"Step"})" "\n"));
        EXPECT_TRUE(stream.ends_with(R"({"count":)" + count + R"(,"patch":)" + std::to_string(c.lines) +
                                     R"(,"stage":"Step"})" "\n"));
        if (c.exit_code == 1) {
            EXPECT_EQ(job.failure(), "Import progress budget exceeded.");
        }
    }
}

TEST(WorkerFailure, TheReportKeepsAtMost1024BytesOfWholeCharacters) {
    struct Case {
        const char* why;
        std::string sentence;
        std::string report;  // the raw "failure.json", or "" for none
    };
    const std::string a1023(1023, 'a');
    // In the third case the two-byte character would fill bytes 1,024 and 1,025, so the cut falls
    // back to 1,023. Some literals are split because a hex escape takes in every hex digit that
    // follows: "\x89chec" would read the "c" as part of the number.
    const std::vector<Case> cases = {
        {"a short sentence is kept whole", "Broken.", R"({"error":"Broken."})"},
        {"1,500 bytes are cut to 1,024", std::string(1500, 'b'), R"({"error":")" + std::string(1024, 'b') + R"("})"},
        {"a character across the cut goes whole", a1023 + "\xC3\xA9" "tail", R"({"error":")" + a1023 + R"("})"},
        {"non-ASCII is written as it is", "\xC3\x89" "chec.", "{\"error\":\"\xC3\x89" "chec.\"}"},
        {"control characters are escaped", "a\x01" "b", R"({"error":"a\u0001b"})"},
        {"invalid UTF-8 leaves no report", "bad \xFF byte", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Job job;
        job.command("fail " + c.sentence);
        job.request_with();
        EXPECT_EQ(job.run().exit_code, 1);
        // A failure can thus end without a report, and the exit code of 1 is then the only sign of
        // it.
        if (c.report.empty()) {
            EXPECT_FALSE(job.has("failure.json"));
        } else {
            EXPECT_EQ(read_text(job / "failure.json"), c.report);
        }
    }
}

TEST(WorkerFiles, ArePrivateAndNeverFollowALink) {
    {
        Job job;
        job.command("fail Broken.");
        job.request_with();
        EXPECT_EQ(job.run().exit_code, 1);
        for (const char* name : {"progress.jsonl", "failure.json"}) {
            struct stat info{};
            ASSERT_EQ(::stat((job / name).c_str(), &info), 0);
            // The mask drops the file-type bits that `st_mode` also holds, leaving the
            // permissions: read and write for the owner, nothing for group or others.
            EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        }
    }
    for (const char* link : {"progress.jsonl", "failure.json"}) {
        SCOPED_TRACE(link);
        Job job;
        job.command("fail Broken.");
        job.request_with();
        // The target doesn't exist, so an ordinary creating open would follow the link and make
        // "elsewhere". Its absence afterwards shows that the link itself was refused.
        fs::create_symlink(job / "elsewhere", job / link);
        EXPECT_EQ(job.run().exit_code, 1);
        EXPECT_FALSE(job.has("elsewhere"));  // the link's target was never created
        // Only this link leaves room for a report. When "failure.json" is the link, the report
        // itself can't be written, so there is no sentence to read. The `string_view` compares
        // text, not pointers.
        if (std::string_view(link) == "progress.jsonl") {
            EXPECT_EQ(job.failure(), "Could not create a new private import file.");
        }
    }
}

// Only a regular file is read, and opening one never waits: a FIFO (whose
// open would wait for a writer), a directory or a device as the "source" or
// as a Game Pak ends the import at once with a sentence, before "content"
// exists. A worker waiting in an open would outlast the time-out.
TEST(WorkerFiles, SpecialFilesEndTheImportWithoutWaiting) {
    constexpr const char* kNotOpened = "The selected file could not be opened.";
    struct Case {
        const char* property;
        // A function and not a path, because the table is built before any job directory exists;
        // the loop calls it once the directory is there.
        std::function<fs::path(const fs::path& dir)> make;  // the special file, made in the request's directory
        bool game_pak;                                       // else the "source"
        const char* failure;
    };
    // The lambda keeps only the pointer to the name, which stays valid because the callers pass
    // string literals.
    const auto fifo = [](const char* name) {
        return [name](const fs::path& dir) {
            make_fifo(dir / name);
            return dir / name;
        };
    };
    const auto zero = [](const fs::path&) { return fs::path("/dev/zero"); };
    const Case cases[] = {
        {"a FIFO as the source", fifo("mod.xdelta"), false, kNotOpened},
        {"a FIFO as a Game Pak", fifo("game.z64"), true, kNotOpened},
        {"a directory as the source",
         [](const fs::path& dir) {
             fs::create_directory(dir / "mods.zip");
             return dir / "mods.zip";
         },
         false, kNotOpened},
        {"/dev/zero as the source: no patch by its name", zero, false,
         "Select a .xdelta patch or a ZIP containing patches."},
        {"a link to /dev/zero as the source",
         [](const fs::path& dir) {
             // The link's name ends in ".xdelta", so it gets past the check on names that stops
             // plain "/dev/zero", and the refusal has to come from opening the file.
             fs::create_symlink("/dev/zero", dir / "zero.xdelta");
             return dir / "zero.xdelta";
         },
         false, kNotOpened},
        {"/dev/zero as a Game Pak", zero, true, kNotOpened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const WorkerJob job;
        const fs::path special = c.make(job.dir());
        const fs::path game_pak = stock_game_pak_file("us.v77");
        if (c.game_pak) {
            job.write_request(job.dir() / "never-read.xdelta", {game_pak, special});
        } else {
            job.write_request(special, {game_pak});
        }
        // `run_worker` is used here for its time-out: a worker stuck in an open would not end by
        // itself with exit code 1, so the comparison of status and code would fail after 20
        // seconds instead of hanging the test.
        EXPECT_EQ(mods::run_worker(ZUV_SYNTHETIC_WORKER, job.request(), {}, std::chrono::seconds(20)),
                  (mods::WorkerResult{mods::WorkerStatus::failed, 1}));
        EXPECT_EQ(job.failure(), c.failure);
        EXPECT_FALSE(fs::exists(job.content()));
    }
}

}  // namespace
}  // namespace zuv::test

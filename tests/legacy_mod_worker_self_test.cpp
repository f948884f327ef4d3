// The worker's "--self-test" mode, run as the real program: its command line,
// its output, and its refusal to run unconfined.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

constexpr const char* kPassLine = "Legacy importer startup/hash/invalid-input self-test passed. No ROM or profile loaded.\n";
constexpr const char* kNoLimits = "Could not establish the import worker resource limits.\n";

test::ProgramResult launch(const std::vector<std::string>& launcher_arguments) {
    std::vector<std::string> argv{ZUV_WORKER_LAUNCHER};
    argv.insert(argv.end(), launcher_arguments.begin(), launcher_arguments.end());
    argv.insert(argv.end(), {ZUV_WORKER, "--self-test"});
    return test::run_program(argv);
}

TEST(WorkerSelfTest, PassesWithExactlyOneLine) {
    const test::ProgramResult run = test::run_program({ZUV_WORKER, "--self-test"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kPassLine);
    EXPECT_EQ(run.err, "");
}

TEST(WorkerSelfTest, AnyOtherCommandLineExitsTwoSilently) {
    const std::vector<std::vector<std::string>> command_lines = {
        {ZUV_WORKER, "--self-test", "extra"},  // a further argument never reaches the self-test
        {ZUV_WORKER},                          // no argument at all
    };
    for (const auto& argv : command_lines) {
        SCOPED_TRACE(argv.size());
        const test::ProgramResult run = test::run_program(argv);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST(WorkerSelfTest, RefusesToRunOrphaned) {
    const test::ProgramResult run = launch({"orphan"});
    if (run.exit_code == 77) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "The import worker lost its parent process.\n");
}

TEST(WorkerSelfTest, RefusesAnInheritedHardLimitBelowItsOwn) {
    struct Case {
        const char* resource;
        const char* hard_limit;
        bool refused;
    };
    const Case cases[] = {
        {"cpu", "119", true},  // one second below the worker's 120
        {"cpu", "120", false},  // equal to it: nothing to raise
        {"fsize", "270532607", true},  // one byte below 258 MiB
        {"fsize", "270532608", false},
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer build sets no address-space limit (and could not
        // start under one).
        {"as", "1073741823", true},
        {"as", "1073741824", false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resource) + " " + c.hard_limit);
        const test::ProgramResult run = launch({"hard-limit", c.resource, c.hard_limit});
        EXPECT_EQ(run.exit_code, c.refused ? 1 : 0) << run.err;
        EXPECT_EQ(run.out, c.refused ? "" : kPassLine);
        EXPECT_EQ(run.err, c.refused ? kNoLimits : "");
    }
}

}  // namespace
}  // namespace zuv::mods

// run_worker against real child processes (process-test-child, which does
// what its request file says and publishes its process ids beside it).
#include "mods/legacy_mod_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "mods/legacy_mod_format.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kChild = ZUV_PROCESS_TEST_CHILD;
constexpr auto kLong = 20'000ms;

using test::error_of;

// A request file, in a directory of its own, naming the child's behaviour.
class Request {
public:
    explicit Request(std::string_view behaviour) { test::write_file(path(), behaviour); }
    fs::path path() const { return dir_ / "request"; }
    fs::path pid_file() const { return dir_ / "request.pid"; }
    fs::path grandchild_file() const { return dir_ / "request.grandchild"; }

private:
    test::TempDir dir_;
};

// Waits (10 s at most) until the child has published the id.
pid_t wait_for_pid(const fs::path& file) {
    for (int tries = 0; tries < 10'000; ++tries) {
        if (fs::exists(file)) return static_cast<pid_t>(std::stoi(test::read_text(file)));
        std::this_thread::sleep_for(1ms);
    }
    throw std::runtime_error("the child never published " + file.string());
}

// Our own child is gone without a zombie only once it has been reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Reparents orphaned grandchildren to this test process, so it can see how
// they ended.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The signal that ended an adopted process, or 0 if it had not ended after 5 s.
int ending_signal(pid_t pid) {
    for (int tries = 0; tries < 5'000; ++tries) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

const auto kAlways = [] { return true; };

TEST(RunWorker, ExitStatusBecomesTheResult) {
    struct Case {
        const char* behaviour;
        WorkerResult expected;
    };
    const Case cases[] = {
        {"exit 0", {WorkerStatus::completed, 0}},
        {"exit 1", {WorkerStatus::failed, 1}},
        {"exit 2", {WorkerStatus::failed, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Request request(c.behaviour);
        const WorkerResult result = run_worker(kChild, request.path(), kAlways, kLong);
        EXPECT_EQ(result.status, c.expected.status);
        EXPECT_EQ(result.exit_code, c.expected.exit_code);
        EXPECT_TRUE(reaped(wait_for_pid(request.pid_file())));
    }
}

TEST(RunWorker, KilledFromOutsideFailsWith128PlusTheSignal) {
    Request request("sleep");
    bool killed = false;
    const auto kill_once_started = [&] {
        if (!killed && fs::exists(request.pid_file())) {
            ::kill(wait_for_pid(request.pid_file()), SIGKILL);
            killed = true;
        }
        return true;
    };
    const WorkerResult result = run_worker(kChild, request.path(), kill_once_started, kLong);
    EXPECT_TRUE(killed);
    EXPECT_EQ(result, (WorkerResult{WorkerStatus::failed, 137}));
}

// Time-out, cancellation and a throwing callback all end in the same place:
// the worker's whole group is killed and the worker reaped.
TEST(RunWorker, GivingUpKillsTheWholeGroupAndReapsTheWorker) {
    enum class Then { keep_running, cancel, raise };
    struct Case {
        const char* property;
        std::chrono::milliseconds timeout;
        Then then;
        WorkerStatus expected;
    };
    const Case cases[] = {
        {"the deadline passes", 1ms, Then::keep_running, WorkerStatus::timed_out},
        {"keep_running returns false while it runs", kLong, Then::cancel, WorkerStatus::cancelled},
        {"keep_running throws while it runs", kLong, Then::raise, WorkerStatus::completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Subreaper adopt_grandchildren;
        Request request("fork");
        int calls = 0;
        const auto keep_running = [&] {
            if (++calls == 1) return true;  // before the start
            // From the first poll on, both processes exist.
            wait_for_pid(request.grandchild_file());
            if (c.then == Then::raise) throw std::runtime_error("host gave up");
            return c.then == Then::keep_running;
        };
        if (c.then == Then::raise) {
            EXPECT_THROW(run_worker(kChild, request.path(), keep_running, c.timeout), std::runtime_error);
        } else {
            const WorkerResult result = run_worker(kChild, request.path(), keep_running, c.timeout);
            EXPECT_EQ(result, (WorkerResult{c.expected, 0}));
        }
        EXPECT_TRUE(reaped(wait_for_pid(request.pid_file())));
        // The grandchild was killed with the group, not left running.
        EXPECT_EQ(ending_signal(wait_for_pid(request.grandchild_file())), SIGKILL);
    }
}

TEST(RunWorker, CancelledBeforeTheStartStartsNothing) {
    // A start would fail loudly: the program does not exist.
    Request request("exit 0");
    int calls = 0;
    const WorkerResult result = run_worker(
        "/nonexistent/legacy-mod-worker", request.path(), [&] { return ++calls, false; }, kLong);
    EXPECT_EQ(result, (WorkerResult{WorkerStatus::cancelled, 0}));
    EXPECT_EQ(calls, 1);
}

TEST(RunWorker, RefusesRelativePathsAndUnboundedTimeoutsBeforeAnything) {
    Request request("exit 0");
    struct Case {
        const char* property;
        fs::path executable;
        fs::path request;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"relative executable", kChild.filename(), request.path(), kLong},
        {"relative request", kChild, "request", kLong},
        {"time-out of 0 ms", kChild, request.path(), 0ms},
        {"negative time-out", kChild, request.path(), -1ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        int calls = 0;
        EXPECT_EQ(error_of([&] { run_worker(c.executable, c.request, [&] { return ++calls, true; }, c.timeout); }),
                  "Importer requires absolute private executable/request paths and a bounded timeout.");
        EXPECT_EQ(calls, 0);
    }
    EXPECT_FALSE(fs::exists(request.pid_file()));
}

// The system would see each path only up to its NUL and run the child on the
// request: refused before keep_running is asked, so the child's marker stays
// absent.
TEST(RunWorker, RefusesPathsWithAnEmbeddedNulBeforeAnything) {
    // The path, then a NUL and `tail` when there is one.
    const auto with_nul = [](const fs::path& path, const char* tail) {
        return tail == nullptr ? path : fs::path(path.native() + std::string(1, '\0') + tail);
    };
    struct Case {
        const char* property;
        const char* executable_tail;
        const char* request_tail;
    };
    const Case cases[] = {
        {"in the executable", "/opt/other-worker", nullptr},
        {"in the request", nullptr, ".other"},
        {"in both, at the end", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Request request("exit 0");
        int calls = 0;
        EXPECT_EQ(error_of([&] {
                      run_worker(with_nul(kChild, c.executable_tail), with_nul(request.path(), c.request_tail),
                                 [&] { return ++calls, true; }, kLong);
                  }),
                  "A file path contains a NUL byte.");
        EXPECT_EQ(calls, 0);
        EXPECT_FALSE(fs::exists(request.pid_file()));
    }
}

TEST(RunWorker, UnstartableProgramThrows) {
    test::TempDir dir;
    test::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "not-executable").c_str(), 0600);
    Request request("exit 0");
    for (const fs::path& program : {fs::path("/nonexistent/legacy-mod-worker"), dir / "not-executable"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(error_of([&] { run_worker(program, request.path(), kAlways, kLong); }),
                  "The private mod importer could not be started.");
    }
}

TEST(RunWorker, EmptyKeepRunningNeverCancels) {
    Request finishes("exit 0");
    EXPECT_EQ(run_worker(kChild, finishes.path(), {}, kLong), (WorkerResult{WorkerStatus::completed, 0}));
    Request sleeps("sleep");
    EXPECT_EQ(run_worker(kChild, sleeps.path(), {}, 100ms), (WorkerResult{WorkerStatus::timed_out, 0}));
    EXPECT_TRUE(reaped(wait_for_pid(sleeps.pid_file())));
}

TEST(RunWorker, TheLongestTimeoutIsAlsoBounded) {
    // A deadline beyond the clock's range must not wrap into the past.
    Request request("exit 0");
    EXPECT_EQ(run_worker(kChild, request.path(), kAlways, std::chrono::milliseconds::max()),
              (WorkerResult{WorkerStatus::completed, 0}));
}

TEST(RunWorker, AHostThatIgnoresChildrenCannotMonitorThem) {
    // With SIGCHLD ignored the kernel reaps the worker itself and its exit
    // status is lost: that must be an error, not a guessed outcome.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGCHLD, &ignore, &previous);
    Request request("exit 0");
    const std::string sentence = error_of([&] { run_worker(kChild, request.path(), kAlways, kLong); });
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(sentence, "Could not monitor the import worker.");
}

}  // namespace
}  // namespace zuv::mods

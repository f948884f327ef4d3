#include "mods/legacy_mod_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "mods/legacy_mod_format.h"

extern char** environ;

namespace zuv::mods {
namespace {

constexpr const char* kLostParent = "The import worker lost its parent process.";
constexpr const char* kNoLimits = "Could not establish the import worker resource limits.";

struct Limit {
    int resource;
    rlim_t value;
};

// An address-space limit cannot hold under AddressSanitizer, whose shadow
// memory alone is terabytes of reserved address space: the sanitizer build
// keeps the other limits and leaves this one to the release build.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::array kLimits{
    Limit{RLIMIT_CPU, 120},
    Limit{RLIMIT_FSIZE, 270'532'608},
    Limit{RLIMIT_CORE, 0},
};
#else
constexpr std::array kLimits{
    Limit{RLIMIT_AS, 1'073'741'824},
    Limit{RLIMIT_CPU, 120},
    Limit{RLIMIT_FSIZE, 270'532'608},
    Limit{RLIMIT_CORE, 0},
};
#endif

// Owns the spawn attributes so every way out of run_worker releases them.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (posix_spawnattr_init(&attributes_) != 0) throw Error("Could not initialize the import process.");
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

WorkerResult decode_exit(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return {WorkerStatus::completed, 0};
        return {WorkerStatus::failed, code};
    }
    if (WIFSIGNALED(status)) return {WorkerStatus::failed, 128 + WTERMSIG(status)};
    return {WorkerStatus::failed, 255};
}

void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void sleep_poll_interval() {
    timespec remaining{0, 25'000'000};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// now + timeout, held at the clock's end for a time-out beyond its range
// (adding it would overflow and put the deadline in the past).
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

// Kills and reaps the worker unless the poll loop handed it back reaped.
class RunningWorker {
public:
    explicit RunningWorker(pid_t pid) : pid_(pid) {}
    ~RunningWorker() {
        if (pid_ > 0) kill_and_reap(pid_);
    }
    RunningWorker(const RunningWorker&) = delete;
    RunningWorker& operator=(const RunningWorker&) = delete;
    pid_t pid() const { return pid_; }
    void reaped() { pid_ = 0; }

private:
    pid_t pid_;
};

}  // namespace

void constrain_import_worker() {
    const pid_t parent = ::getppid();
    if (parent == 1) throw Error(kLostParent);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) throw Error(kLostParent);
    // The parent may have died between the first look and the request.
    if (::getppid() != parent) throw Error(kLostParent);
    for (const Limit& limit : kLimits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(limit.resource, &value) != 0) throw Error(kNoLimits);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw Error(kNoLimits);
}

WorkerResult run_worker(const std::filesystem::path& executable, const std::filesystem::path& request,
                        const std::function<bool()>& keep_running, std::chrono::milliseconds timeout) {
    if (!executable.has_root_directory() || timeout.count() <= 0 || !request.has_root_directory())
        throw Error("Importer requires absolute private executable/request paths and a bounded timeout.");
    // Otherwise the program named by the part before the NUL would be run.
    refuse_embedded_nul(executable);
    refuse_embedded_nul(request);
    if (keep_running && !keep_running()) return {WorkerStatus::cancelled, 0};

    const auto deadline = deadline_after(timeout);
    std::string program = executable.native();
    std::string argument = request.native();
    std::array<char*, 3> argv{program.data(), argument.data(), nullptr};

    SpawnAttributes attributes;
    if (posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP) != 0 ||
        posix_spawnattr_setpgroup(attributes.get(), 0) != 0)
        throw Error("Could not isolate the import process group.");
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ) != 0)
        throw Error("The private mod importer could not be started.");

    // From here every exit, a throwing keep_running included, kills the group.
    RunningWorker worker(pid);
    for (;;) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            worker.reaped();
            return decode_exit(status);
        }
        if (waited < 0 && errno != EINTR) {
            kill_and_reap(pid);
            worker.reaped();
            throw Error("Could not monitor the import worker.");
        }
        WorkerStatus outcome;
        if (keep_running && !keep_running()) {
            outcome = WorkerStatus::cancelled;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            outcome = WorkerStatus::timed_out;
        } else {
            sleep_poll_interval();
            continue;
        }
        kill_and_reap(pid);
        worker.reaped();
        return {outcome, 0};
    }
}

}  // namespace zuv::mods

// One worker process per request, measured: wall time from fork to reap,
// peak resident memory from the reaped child's resource usage, and peak
// address space read from /proc while the worker is stopped at its exit
// (it runs traced for that one stop). A run that does not commit throws
// with the worker's failure report.
#pragma once

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "tests/support/test_support.h"

namespace zuv::bench {

struct WorkerRun {
    double milliseconds = 0;
    std::uint64_t peak_resident = 0;       // bytes
    std::uint64_t peak_address_space = 0;  // bytes
};

inline constexpr int kNotTraceable = 126;  // the forked child's exit status when ptrace is refused

inline std::uint64_t peak_address_space_of(pid_t pid) {
    const std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmPeak:");
    if (at == std::string::npos) throw std::runtime_error("no VmPeak in the worker's status");
    return std::stoull(status.substr(at + 7)) * 1024;
}

inline WorkerRun run_worker_traced(const std::string& worker, const std::filesystem::path& request) {
    std::string executable = worker;
    std::string request_text = request.string();
    char* argv[] = {executable.data(), request_text.data(), nullptr};
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNotTraceable);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    WorkerRun result;
    int status = 0;
    rusage usage{};
    bool started = false;
    for (;;) {
        if (::wait4(pid, &status, 0, &usage) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("wait4 failed");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int signal = WSTOPSIG(status);
        if (!started && signal == SIGTRAP) {  // stopped after exec
            started = true;
            signal = 0;
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
            signal = 0;
            result.peak_address_space = peak_address_space_of(pid);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
    result.milliseconds = milliseconds_since(start);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNotTraceable)
        throw std::runtime_error("this machine does not let the benchmark trace the worker");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::filesystem::path failure = request.parent_path() / "failure.json";
        throw std::runtime_error("the worker failed: " + (std::filesystem::exists(failure)
                                                              ? test::read_text(failure)
                                                              : std::string("no report")));
    }
    if (result.peak_address_space == 0) throw std::runtime_error("the worker's exit was not seen");
    result.peak_resident = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
    return result;
}

// LeakSanitizer cannot run in a traced process, so a sanitizer build's
// worker is told to skip its leak check rather than fail at its exit.
inline void allow_tracing_under_sanitizers() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string text =
        (options != nullptr && *options != '\0' ? std::string(options) + ":" : "") + "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", text.c_str(), 1);
#endif
}

}  // namespace zuv::bench

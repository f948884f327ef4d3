// One worker process per request, measured: wall time from fork to reap,
// peak resident memory from the reaped child's resource usage, and peak
// address space read from /proc while the worker is stopped at its exit
// (it runs traced for that one stop). A run that does not commit throws
// with the worker's failure report.
//
// Also what the worker benchmarks (import_bench, prepare_bench) send it and
// how they report it: the two stock Game Paks, eight patches made by the
// xdelta3 tool and their ZIP made by the zip tool (tests/support/worker_job.h),
// and the peaks of a series of runs.
#pragma once

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace zuv::bench {

struct WorkerRun {
    double milliseconds = 0;
    std::uint64_t peak_resident = 0;       // bytes
    std::uint64_t peak_address_space = 0;  // bytes
};

inline constexpr double kMiB = 1'048'576.0;
inline constexpr double kAddressSpaceLimit = 1'073'741'824.0;  // the worker's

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

// The times of one operation's runs, and the largest peaks seen.
struct Figures {
    std::vector<double> milliseconds;
    WorkerRun peak;

    void add(const WorkerRun& worker) {
        milliseconds.push_back(worker.milliseconds);
        peak.peak_resident = std::max(peak.peak_resident, worker.peak_resident);
        peak.peak_address_space = std::max(peak.peak_address_space, worker.peak_address_space);
    }
};

inline void print_peaks(const char* operation, const WorkerRun& peak) {
    std::printf("%-19s peak resident memory %7.1f MiB (%.1f%% of 1 GiB)", operation, peak.peak_resident / kMiB,
                100.0 * peak.peak_resident / kAddressSpaceLimit);
#if defined(__SANITIZE_ADDRESS__)
    std::printf(", address space not limited (AddressSanitizer reserves terabytes of shadow)\n");
#else
    std::printf(", peak address space %7.1f MiB (%.1f%% of its 1 GiB limit)\n", peak.peak_address_space / kMiB,
                100.0 * peak.peak_address_space / kAddressSpaceLimit);
#endif
}

inline constexpr std::uint32_t kPatches = 8;

// Patch i is made against "us.v77" for even i, "us.v80" for odd.
inline const char* revision_of(std::uint32_t i) { return i % 2 == 0 ? "us.v77" : "us.v80"; }

// Patch i grows course i and gives racer i's first vehicle model one more
// vertex, so that no two patches decode to the same assets.
inline test::gamepak::Description patched_description(std::uint32_t i) {
    test::gamepak::Description description = test::gamepak::stock_description(revision_of(i));
    test::gamepak::grow_course(description, i, 2 + i);
    test::gamepak::grow_model(description, test::gamepak::racer_headers(i)[0]);
    return description;
}

struct Patch {
    std::filesystem::path file;
    std::filesystem::path original;
};

// What a worker benchmark sends, in a temporary directory: the two stock Game
// Paks, the `kPatches` patches made by the xdelta3 tool against them, and a
// ZIP of the patches in order made by the zip tool.
struct PatchPack {
    test::TempDir dir;
    std::vector<std::filesystem::path> roms{test::stock_game_pak_file("us.v77"), test::stock_game_pak_file("us.v80")};
    std::vector<Patch> patches;
    std::filesystem::path archive = dir / "packs.zip";

    PatchPack() {
        std::vector<std::filesystem::path> files;
        for (std::uint32_t i = 0; i < kPatches; ++i) {
            const Patch patch{dir / ("pack-" + std::to_string(i + 1) + ".xdelta"),
                              test::stock_game_pak_file(revision_of(i))};
            test::write_patch(patch.file, patched_description(i));
            files.push_back(patch.file);
            patches.push_back(patch);
        }
        test::zip_files(archive, files);
    }
};

}  // namespace zuv::bench

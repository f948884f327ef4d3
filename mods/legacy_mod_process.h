// Confinement of the worker and its host-side launcher.
//
// - `constrain_import_worker` ties the worker's life to its parent and lowers
//   its address-space, CPU, file-size and core limits (soft = hard) before it
//   reads any input; it then forbids gaining privileges.
// - `run_worker` starts one worker in a process group of its own, polls it
//   every 25 ms and, when it gives up (cancel, time-out, a failed wait or a
//   throwing callback), kills the whole group and reaps the worker before it
//   returns or throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace zuv::mods {

enum class WorkerStatus : std::uint32_t {
    completed = 0,
    cancelled = 1,
    timed_out = 2,
    failed = 3,
};

struct WorkerResult {
    WorkerStatus status = WorkerStatus::completed;
    std::int32_t exit_code = 0;  // for `failed`: the exit status, or 128 + signal
    bool operator==(const WorkerResult&) const = default;
};

void constrain_import_worker();

WorkerResult run_worker(const std::filesystem::path& executable, const std::filesystem::path& request,
                        const std::function<bool()>& keep_running, std::chrono::milliseconds timeout);

}  // namespace zuv::mods

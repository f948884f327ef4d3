#include "worker/worker_operations.h"

namespace zuv::mods {
namespace {

// The operations land one by one; until an operation's code is part of the
// worker its name is known but refused with a sentence the host can show.
void not_available(const std::filesystem::path&, const std::vector<std::filesystem::path>&,
                   const std::filesystem::path&, const ProgressCallback&) {
    throw Error("This worker build cannot run this operation yet.");
}

}  // namespace

WorkerOperation* find_worker_operation(std::string_view name) {
    if (name == "import" || name == "prepare-tracks" || name == "prepare-characters") return &not_available;
    return nullptr;
}

}  // namespace zuv::mods

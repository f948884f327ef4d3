#include "worker/worker_operations.h"

#include "mods/legacy_mod_stage.h"

namespace zuv::mods {
namespace {

// Preparing reviewed content is not part of this worker yet; the names are
// known so that a request naming them is refused with a sentence the host
// can show rather than as an unknown operation.
void not_available(const std::filesystem::path&, const std::vector<std::filesystem::path>&,
                   const std::filesystem::path&, const ProgressCallback&) {
    throw Error("This worker build cannot run this operation yet.");
}

}  // namespace

WorkerOperation* find_worker_operation(std::string_view name) {
    if (name == "import") return &stage_import;
    if (name == "prepare-tracks" || name == "prepare-characters") return &not_available;
    return nullptr;
}

}  // namespace zuv::mods

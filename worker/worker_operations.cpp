/*
 * Resolves an operation name to its function by exact, case-sensitive comparison, holding no
 * state.
 */
#include "worker/worker_operations.h"

#include "mods/legacy_mod_stage.h"
#include "mods/legacy_track_prepare_job.h"

namespace zuv::mods {

WorkerOperation* find_worker_operation(std::string_view name) {
    if (name == "import") return &stage_import;
    if (name == "prepare-tracks") return &prepare_imported_tracks;
    if (name == "prepare-characters") return &prepare_imported_characters;
    // Any other spelling, such as "Import", ends here, so test the result before calling through
    // it.
    return nullptr;
}

}  // namespace zuv::mods

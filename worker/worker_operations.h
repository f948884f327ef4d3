// The operations a worker request can name. The shipped worker and the test
// builds each link one definition of `find_worker_operation`, so the request
// protocol is the same code whichever operations stand behind it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

// Commits its output under `content` and returns, or throws.
using WorkerOperation = void(const std::filesystem::path& source, const std::vector<std::filesystem::path>& roms,
                             const std::filesystem::path& content, const ProgressCallback& progress);

// The operation of that name, or nullptr.
WorkerOperation* find_worker_operation(std::string_view name);

}  // namespace zuv::mods

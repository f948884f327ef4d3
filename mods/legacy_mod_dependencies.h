// The static dependency walk of one course: every record its level header,
// geometry and object maps reach (object headers, models, animations,
// sprites, textures), each validated on the way and marked changed or not.
//
// - The walk visits each record once and at most 8,192 records in all.
// - An `Error` met on the way does not escape: it becomes the report's one
//   blocker, and what was gathered until then stays in the report.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

struct DependencyRecord {
    std::uint32_t section = 0;
    std::uint32_t record = 0;
    std::string sha256;  // of the patched image's record as stored
    bool changed = false;
};

struct DependencyReport {
    std::vector<DependencyRecord> records;  // ascending by section, then record
    std::vector<std::string> blockers;      // empty, or the one failure
    std::set<std::uint32_t> behaviours;
    std::uint32_t placed_objects = 0;       // entries of both object maps
};

// `source` and `target` view the original and the patched image, both built
// for the analysis' source revision; `root` is a course of that analysis.
DependencyReport inspect_track_dependencies(const AssetImage& source, const AssetImage& target, const Root& root);

}  // namespace zuv::mods

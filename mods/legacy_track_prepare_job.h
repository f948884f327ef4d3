// "prepare-tracks" and "prepare-characters": a saved import review becomes
// prepared, content-addressed artifacts with the receipt "prepared.json".
//
// The job trusts nothing it is handed: it re-checks the review directory's
// name against the SHA-256 of its "review.json", re-reads and re-hashes every
// stored patch, verifies every Game Pak, decodes and analyses each package
// again and requires the saved asset identity. Each prepared item is written
// as an artifact and read straight back. An `Error` while one item is
// prepared makes it a "blocked" entry; everything else ends the job, and the
// output directory goes with it unless the receipt, written last, committed it.
#pragma once

#include <filesystem>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

void prepare_imported_tracks(const std::filesystem::path& review_dir, const std::vector<std::filesystem::path>& roms,
                             const std::filesystem::path& content_dir, const ProgressCallback& progress);
void prepare_imported_characters(const std::filesystem::path& review_dir,
                                 const std::vector<std::filesystem::path>& roms,
                                 const std::filesystem::path& content_dir, const ProgressCallback& progress);

}  // namespace zuv::mods

// The "import" operation: verify the user's Game Paks, collect the patches,
// decode each against every verified image in three byte orders, analyse
// what it changed and stage a review in a new directory.
//
// - Nothing is created until the request's images and patches have passed
//   their checks; from then on `Cleanup` removes the staging directory on
//   any failure, and only writing "review.json" commits it.
// - Everything written is content-addressed and counted against one 256 MiB
//   budget; a blob is written once however many records share it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

// Removes `dir` on destruction unless `*committed` is true, ignoring errors:
// its commit file first, and all that can go (`remove_directory_tree`).
class Cleanup {
public:
    Cleanup(std::filesystem::path dir, const bool* committed) : dir_(std::move(dir)), committed_(committed) {}
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

private:
    std::filesystem::path dir_;
    const bool* committed_;
};

// The Game Paks of a request in canonical order, keyed by revision id: every
// image must be a verified retail one, and the first of each revision is kept.
std::map<std::string, Bytes> read_game_paks(const std::vector<std::filesystem::path>& roms);

void stage_import(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& roms,
                  const std::filesystem::path& staging, const ProgressCallback& progress);

}  // namespace zuv::mods

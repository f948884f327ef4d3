// The character artifact: a prepared character stored as "character.json"
// and content-addressed "blobs/" (prepared_artifact.h), validated against an
// original bank before it is written and again after it is read.
#pragma once

#include <filesystem>
#include <string>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_materialize.h"

namespace zuv::mods {

// Creates `artifact_dir` and returns the manifest's SHA-256. A failure after
// the directory exists leaves it (blobs, no manifest) to the caller.
std::string write_character_artifact(const std::filesystem::path& artifact_dir, const PreparedCharacter& character,
                                     const AssetBank& bank);

// The character stored under that manifest digest, validated over `bank`;
// its race voice and blockers come back empty.
PreparedCharacter read_character_artifact(const std::filesystem::path& artifact_dir,
                                          const std::string& manifest_sha256, const AssetBank& bank);

}  // namespace zuv::mods

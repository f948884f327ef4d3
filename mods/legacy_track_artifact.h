// The track artifact: a materialised course stored as "track.json" and only
// the records its bank replaces as "blobs/" (prepared_artifact.h). The reader
// derives the bank again over the stock bank of the same Game Pak, proves it
// is the very bank written, and checks the level header against the stored
// course metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_track_materialize.h"

namespace zuv::mods {

struct PreparedTrack {
    std::uint32_t carrier = 0;
    std::uint32_t geometry = 0;
    std::uint32_t object_map = 0;
    std::uint32_t collectables = 0;
    std::uint32_t race_type = 0;
    std::uint32_t vehicles = 0;
    std::string name;
    std::string id;
    std::vector<std::string> blockers;  // always empty
    std::string manifest_sha256;
    std::string patch;    // SHA-256 of the patch the course came from
    std::string profile;  // the analysis profile
    std::shared_ptr<const AssetBank> bank;
};

// The profiles a course may be prepared under.
bool known_profile(std::string_view profile);
// The per-section check of a stored record.
void validate_record(std::uint32_t section, ByteSpan bytes);

std::string write_track_artifact(const std::filesystem::path& artifact_dir, const TrackMaterialization& track,
                                 const std::string& patch, const std::string& profile);

// `base` is the stock bank of the Game Pak the course is read for.
PreparedTrack read_track_artifact(const std::filesystem::path& artifact_dir, const std::string& manifest_sha256,
                                  std::shared_ptr<const AssetBank> base);

}  // namespace zuv::mods

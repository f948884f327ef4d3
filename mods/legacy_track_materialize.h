// One course of a decoded mod as a scoped asset bank over the user's own Game
// Pak of either revision: the stock bank with the course's changed records,
// its level header and, when the course brings its own music, a rebuilt
// sequence bank replaced. Carrying a course to the other revision proves the
// object and animation identities agree, moves 2D texture numbers around the
// ten textures only "us.v80" has, keeps revision-specific level-header bytes
// the mod left alone, and refuses what cannot be carried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_asset_directory.h"
#include "mods/legacy_mod_format.h"

namespace zuv::mods {

struct TrackMaterialization {
    std::uint32_t carrier = 0;
    std::uint32_t geometry = 0;
    std::uint32_t object_map = 0;
    std::uint32_t collectables = 0;
    std::uint32_t race_type = 0;
    std::uint32_t vehicles = 0;
    std::string name;
    std::string id;  // the course identity, also the scope of `bank`
    std::vector<std::string> blockers;  // empty in a returned value
    std::shared_ptr<const AssetBank> bank;
    std::shared_ptr<const AssetDirectory> asset_directory;
    std::vector<RecordKey> records;  // the keys `bank` replaces, ascending
};

// The native 2D texture number of a course's texture `texture` of revision
// `from` when prepared for revision `to`.
std::uint32_t map_texture(std::uint32_t texture, std::string_view from, std::string_view to);

// `native_image` empty: prepare for the source image's own revision.
TrackMaterialization prepare_track_bank(Bytes source_image, ByteSpan patched_image, const std::string& patch_sha256,
                                        std::uint32_t track_carrier, Bytes native_image);
// The same over a package already verified and analysed (`analysis` of
// `views`), for the revision of `stock`: a job preparing several courses of
// one package, or one course for several revisions, does that work once.
TrackMaterialization prepare_track_bank(const PatchViews& views, const Analysis& analysis, std::uint32_t track_carrier,
                                        std::shared_ptr<const AssetBank> stock);

}  // namespace zuv::mods

// The track artifact the reader's fuzz target reads fuzzed manifests beside,
// shared with the seed tool so that a seed's blobs are the ones present: a
// stock "us.v77" course replacing one record of every kind the reader
// validates (texture, sprite, object map, level header, geometry, model,
// sequence bank). Built from the stock bank's own records, so it is the same
// in every process.
#pragma once

#include <memory>
#include <string>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_asset_directory.h"
#include "mods/legacy_track_materialize.h"
#include "tests/gamepak/synthetic_gamepak.h"

namespace zuv::fuzz {

inline const std::string kTrackFuzzPatch(64, 'f');

inline std::shared_ptr<const mods::AssetBank> track_fuzz_stock() {
    return mods::AssetBank::stock(test::gamepak::synthetic_image("us.v77"));
}

inline mods::TrackMaterialization track_fuzz_course(const std::shared_ptr<const mods::AssetBank>& stock) {
    mods::TrackMaterialization track;
    track.carrier = 2;
    track.geometry = 2;
    track.object_map = 4;
    track.collectables = 5;
    track.race_type = 0;
    track.vehicles = 3;
    track.name = "Stock Course 02";
    track.id = std::string(64, 'c');
    mods::RecordMap records;
    for (const mods::RecordKey key : {mods::RecordKey{4, 12}, mods::RecordKey{12, 1}, mods::RecordKey{21, 4},
                                      mods::RecordKey{23, 2}, mods::RecordKey{27, 2}, mods::RecordKey{29, 30},
                                      mods::RecordKey{39, 5}}) {
        const mods::ByteSpan bytes = stock->record(key.section, key.record);
        records.emplace(key, mods::Bytes(bytes.begin(), bytes.end()));
        track.records.push_back(key);
    }
    track.bank = mods::AssetBank::derive(stock, track.id, std::move(records));
    track.asset_directory = mods::AssetDirectory::build(track.bank);
    return track;
}

}  // namespace zuv::fuzz

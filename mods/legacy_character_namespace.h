// The character namespace: the game runtime mounts 1 to 16 prepared
// characters at boot by giving their records new ids after the original
// records of each section, one shared run per section in the order of the
// characters' content identities, so the same set of characters always
// gets the same ids whatever order it is handed in.
//
// - Every character is validated again over the original bank before any
//   of its records is copied; every reference inside the copied records
//   (sprite frames, object header ids and attachments, model materials)
//   names the new ids; models are re-encoded, animations padded to whole
//   8-byte units, and the model-animation table gains one entry per model.
// - The namespace is applied once on trial before it is returned, so a
//   namespace that comes back can be laid over its original bank.
// - Where the validation guarantees a relocation entry, a miss surfaces as
//   the standard out-of-range exception rather than `Error`.
//
// Offered to the game runtime, never called inside the worker. Neither
// operation keeps state or takes a lock; both only read the immutable banks
// they are given, on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_audio.h"
#include "mods/legacy_character_materialize.h"
#include "mods/legacy_mod_format.h"

namespace zuv::mods {

// One mounted character, its ids those of the namespace.
struct AllocatedCharacter {
    std::string id;  // the content identity, 64 lowercase hex
    std::string name;
    std::uint32_t behaviour = 0;             // the base racer 0..9
    std::uint32_t portrait = 0;              // section 4
    std::array<std::uint32_t, 3> headers{};  // section-34 vehicle headers
    std::uint32_t stage_header = 0;          // the selection actor's header (section 34)
    std::uint32_t base_stage_header = 0;     // the stock racer's selection actor it stands in for
    CharacterAudio audio;
    CharacterRaceAudio race_audio;
};

struct CharacterNamespace {
    std::string base;        // the digest of the original bank (its retail identity)
    RecordMap records;       // (section, new id) -> the record to mount
    Bytes animation_table;   // the original model-animation table, then one u16 per added model
    std::vector<AllocatedCharacter> characters;  // in mount order

    // The namespace over `bank`, which must be the original bank or a bank
    // derived from it: a new augmented bank each call.
    std::shared_ptr<const AssetBank> apply(std::shared_ptr<const AssetBank> bank) const;
};

// `bank` must be an original (stock) bank; the characters are mounted in
// ascending order of their ids, a character given twice once.
CharacterNamespace allocate_characters(std::shared_ptr<const AssetBank> bank,
                                       std::vector<PreparedCharacter> characters);

}  // namespace zuv::mods

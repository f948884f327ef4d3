// Additive characters: one stock racer of a patched Game Pak becomes a
// `PreparedCharacter` holding everything its three vehicle headers, its
// portrait and its selection actor depend on, copied out of the patched
// image, each record checked, its voices closed, the whole named by a
// content identity.
//
// - Object headers never come from the patch: every header a character uses
//   must equal the original game's header of that number, of type 0 or 2.
// - `prepare_character` runs in the worker's prepare job;
//   `validate_prepared_character` trusts no derived field and re-walks the
//   whole closure over an original bank (the artifact writer and reader and
//   the character namespace call it).
// - Where an earlier check guarantees a map entry, a miss surfaces as the
//   standard out-of-range exception rather than `Error`: the prepare job
//   ends on it instead of blocking one item.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_audio.h"
#include "mods/legacy_mod_format.h"

namespace zuv::mods {

struct PreparedCharacter {
    std::string name;
    std::string id;                      // the content identity, 64 lowercase hex
    std::uint32_t behaviour = 0;         // the base racer 0..9
    std::uint32_t portrait = 0;          // section 4
    std::array<std::uint32_t, 3> headers{};  // section-34 vehicle headers
    std::vector<std::string> blockers;   // empty in every prepared character
    std::string revision;                // of the original Game Pak
    std::string base;                    // SHA-256 of the original image
    RecordMap records;                   // as stored in the patched image, compressed sections compressed
    std::map<std::uint32_t, std::vector<std::uint32_t>> animations;  // model -> its animation records
    std::uint32_t stage_header = 0;      // the selection actor's object header
    CharacterAudio audio;                // the selection voice, part of the identity
    CharacterRaceAudio race_audio;       // the race voice, not part of the identity
};

// The selection actor of each stock racer.
inline constexpr std::array<std::uint32_t, 10> stage_headers{169, 171, 172, 170, 173, 175, 176, 177, 40, 174};

PreparedCharacter prepare_character(ByteSpan source_image, ByteSpan patched_image, const std::string& patch_sha256,
                                    std::uint32_t racer);
// The same over a package already verified and analysed (`analysis` of
// `views`): a job preparing several racers of one package does that once.
PreparedCharacter prepare_character(const PatchViews& views, const Analysis& analysis, std::uint32_t racer);

// The `count` ids of an object header's array whose offset is the u32 at `field`.
std::vector<std::uint32_t> header_ids(ByteSpan header, std::size_t field, std::uint32_t count);

// One stored (compressed) animation against its model's animated vertex count.
void validate_character_animation(ByteSpan animation, std::uint32_t vertices);

// The character's content identity recomputed from its stored fields, after
// proving it a well-formed additive racer of `bank`'s original Game Pak.
// Callers compare it with `id` themselves.
std::string validate_prepared_character(const PreparedCharacter& character, const AssetBank& bank);

}  // namespace zuv::mods

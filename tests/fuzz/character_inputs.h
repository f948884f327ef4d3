// What the two character targets and their seed tool share: the prepared
// character they start from (racer 3 of a patch that gave its second
// vehicle model a vertex), the original bank it validates over, and the
// mutation list the validation target reads.
#pragma once

#include <cstdint>
#include <memory>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_materialize.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/gamepak/synthetic_racers.h"

namespace zuv::fuzz {

inline const mods::AssetBank& character_bank() {
    static const std::shared_ptr<const mods::AssetBank> bank =
        mods::AssetBank::stock(test::gamepak::synthetic_image("us.v77"));
    return *bank;
}

inline const mods::PreparedCharacter& fuzz_character() {
    static const mods::PreparedCharacter character = mods::prepare_character(
        test::gamepak::synthetic_image("us.v77"),
        test::gamepak::build(test::gamepak::racer_variant("us.v77", 3, test::gamepak::RacerChange::vertices)),
        "fuzz", 3);
    return character;
}

// ---------------------------------------------------------------------------
// validate_character: a list of mutations of `fuzz_character()` in the edit
// layout of fuzz_inputs.h, the region byte naming the mutation (modulo
// kMutationCount) and `record` choosing a record, model or field:
//   edit-record     `bytes` written at `offset` of the stored record
//   edit-decoded    the same on the decoded bytes, compressed again
//   resize-record   the record cut or zero-extended to `offset` mod (size + 64)
//   erase-record    the record removed
//   add-record      bytes[0] mod 50 the section, `record` the number, the rest its bytes
//   copy-record     the original bank's record (bytes[0] mod 50, `record`) stored
//   set-field       `offset` mod 6 chooses behaviour, portrait, a header, the
//                   selection actor; `record` is the value
//   animations      model `record`: `bytes` its ids (offset even), or its list erased (odd)
//   audio           `offset` mod 3: control bytes, sample bytes, a cue member edited
//   provenance      `offset` mod 3: another revision, a changed base, a blocker

enum class Mutation : std::uint8_t {
    edit_record,
    edit_decoded,
    resize_record,
    erase_record,
    add_record,
    copy_record,
    set_field,
    animations,
    audio,
    provenance,
};
inline constexpr std::uint8_t kMutationCount = 10;

}  // namespace zuv::fuzz

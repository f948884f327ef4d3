// Input: mutations of a prepared character (see character_inputs.h), which is
// then validated over the original bank it was prepared from. Validation
// that accepts must have re-proved what it promises: an original, bounded,
// rooted character, the same identity on a second run. Any exception but
// `Error` (the out-of-range lookups the walk guarantees against included)
// is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "mods/legacy_character_materialize.h"
#include "tests/fuzz/character_inputs.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/compressed_asset.h"

namespace {

using namespace zuv;
using fuzz::Mutation;

// Bounds the work per input: bytes left after the 32nd edit are not used.
constexpr std::size_t kMutationLimit = 32;

// Wraps the index over the records in iteration order: with 5 records, index 12 gives the third.
// An empty map yields end(), which also avoids a modulo by zero, so callers must test before
// dereferencing.
mods::RecordMap::iterator chosen(mods::PreparedCharacter& character, std::uint16_t index) {
    if (character.records.empty()) return character.records.end();
    return std::next(character.records.begin(), index % character.records.size());
}

// Never grows the buffer: the offset wraps and the copy stops at the end. With 10 bytes, offset 23
// and 8 bytes to write, it starts at 3 and copies 7.
void overwrite(mods::Bytes& bytes, std::uint32_t offset, mods::ByteSpan with) {
    if (bytes.empty()) return;
    const std::size_t at = offset % bytes.size();
    const std::size_t length = std::min(with.size(), bytes.size() - at);
    std::copy_n(with.begin(), length, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Edits the inflated contents and compresses them again, so the change reaches the checks behind
// decompression instead of damaging the compressed stream.
void edit_decoded(mods::Bytes& record, const fuzz::Edit& edit) {
    mods::Bytes decoded;
    try {
        decoded = mods::inflate_asset(record, 1u << 22);
    } catch (const mods::Error&) {
        // A record that does not inflate within 4 MiB stays as it was.
        return;
    }
    overwrite(decoded, edit.offset, edit.bytes);
    record = test::compress_asset(decoded);
}

void set_field(mods::PreparedCharacter& character, const fuzz::Edit& edit) {
    const std::uint32_t value = edit.record;
    switch (edit.offset % 6) {
    case 0:
        character.behaviour = value;
        break;
    case 1:
        character.portrait = value;
        break;
    case 5:
        character.stage_header = value;
        break;
    default:
        // Remainders 2, 3 and 4 become header indices 0, 1 and 2.
        character.headers[edit.offset % 6 - 2] = value;
        break;
    }
}

// The remainder of the offset picks the target and its quotient the position: offset 7 writes to
// the samples from byte 2, if they are that long.
void mutate_audio(mods::CharacterAudio& audio, const fuzz::Edit& edit) {
    switch (edit.offset % 3) {
    case 0:
        overwrite(audio.control, edit.offset / 3, edit.bytes);
        break;
    case 1:
        overwrite(audio.samples, edit.offset / 3, edit.bytes);
        break;
    default: {
        mods::CharacterCue& cue = audio.cues[edit.record % 3];
        // The record number picks both cue and member: 7 gives cue 1 and, from 7 / 3 % 4 = 2,
        // param4.
        std::uint32_t* members[] = {&cue.sound, &cue.param2, &cue.param4, &cue.param8};
        *members[(edit.record / 3) % 4] = edit.bytes.empty() ? 0 : edit.bytes[0];
        break;
    }
    }
}

void apply(mods::PreparedCharacter& character, const fuzz::Edit& edit) {
    const auto record = chosen(character, edit.record);
    const bool has_record = record != character.records.end();
    // The first payload byte doubles as the section number, 0 to 49; an empty payload falls back
    // to 34, the section that check() compares with the original bank.
    const std::uint32_t section = edit.bytes.empty() ? 34 : edit.bytes[0] % 50;
    switch (static_cast<Mutation>(edit.region % fuzz::kMutationCount)) {
    case Mutation::edit_record:
        if (has_record) overwrite(record->second, edit.offset, edit.bytes);
        break;
    case Mutation::edit_decoded:
        if (has_record) edit_decoded(record->second, edit);
        break;
    case Mutation::resize_record:
        // The added 64 keeps the modulus above zero and lets a record shrink to nothing or grow by
        // up to 63 zero bytes.
        if (has_record) record->second.resize(edit.offset % (record->second.size() + 64));
        break;
    case Mutation::erase_record:
        if (has_record) character.records.erase(record);
        break;
    case Mutation::add_record:
        // Skips the byte already used as the section; a record already under this key is replaced.
        character.records[{section, edit.record}] =
            mods::Bytes(edit.bytes.begin() + (edit.bytes.empty() ? 0 : 1), edit.bytes.end());
        break;
    case Mutation::copy_record:
        if (edit.record < fuzz::character_bank().record_count(section)) {
            const mods::ByteSpan bytes = fuzz::character_bank().record(section, edit.record);
            character.records[{section, edit.record}] = mods::Bytes(bytes.begin(), bytes.end());
        }
        break;
    case Mutation::set_field:
        set_field(character, edit);
        break;
    case Mutation::animations:
        // An even offset creates or replaces the list under this number, an odd one removes it.
        if (edit.offset % 2 == 0) {
            character.animations[edit.record].assign(edit.bytes.begin(), edit.bytes.end());
        } else {
            character.animations.erase(edit.record);
        }
        break;
    case Mutation::audio:
        mutate_audio(character.audio, edit);
        break;
    case Mutation::provenance:
        if (edit.offset % 3 == 0) character.revision = character.revision == "us.v77" ? "us.v80" : "us.v77";
        // Flips one bit, so the value differs while its length stays the same.
        if (edit.offset % 3 == 1 && !character.base.empty()) character.base[edit.record % character.base.size()] ^= 1;
        if (edit.offset % 3 == 2) character.blockers.emplace_back("blocked");
        break;
    }
}

void check(const mods::PreparedCharacter& character, const std::string& id) {
    if (!mods::digest_valid(id)) fuzz::contract_broken("an identity that is no digest");
    if (mods::validate_prepared_character(character, fuzz::character_bank()) != id)
        fuzz::contract_broken("two validations named the character differently");
    if (character.behaviour > 9 || !character.blockers.empty()) fuzz::contract_broken("a character of no stock racer");
    if (character.headers != test::gamepak::racer_headers(character.behaviour))
        fuzz::contract_broken("vehicle roots of another racer");
    if (character.records.empty() || character.records.size() > 1'024)
        fuzz::contract_broken("record count out of bounds");
    std::size_t total = 0;
    for (const auto& [key, bytes] : character.records) {
        total += bytes.size();
        if (bytes.empty()) fuzz::contract_broken("an empty record accepted");
        // Records of this section may be present, but only with the original bank's bytes.
        if (key.section == 34) {
            const mods::ByteSpan original = fuzz::character_bank().record(34, key.record);
            if (!mods::same_bytes(bytes, original)) fuzz::contract_broken("a header that is not the original's");
        }
    }
    if (total > 16'777'216) fuzz::contract_broken("record bytes over the budget");
    if (character.animations.size() > character.records.size())
        fuzz::contract_broken("more animation lists than records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input mutates its own object, so edits do not carry over to the next run.
    mods::PreparedCharacter character = fuzz::fuzz_character();
    mods::ByteSpan input(data, size);
    for (std::size_t count = 0; count < kMutationLimit; ++count) {
        const std::optional<fuzz::Edit> edit = fuzz::next_edit(input);
        if (!edit) break;
        apply(character, *edit);
    }
    std::string id;
    try {
        id = mods::validate_prepared_character(character, fuzz::character_bank());
    } catch (const mods::Error&) {
        return 0;
    }
    // Called outside the try block, so a mods::Error from the second validation escapes as a
    // finding instead of passing for a rejection.
    check(character, id);
    return 0;
}

// The two voices of an additive racer, cut out of a Game Pak's sound-effect
// audio (section 39: record 2 the "B1" bank, record 3 its sample table,
// record 7 the sound-effect table) and closed into small self-contained
// banks: only the sounds the voice's cues reach, each record they depend on
// copied once, renumbered and relocated. Closing a closed voice gives the
// same bytes, so validation closes again and demands identity: a stored
// voice is accepted only in its one canonical form.
//
// Also the race sound identities the game runtime uses (any thread; nothing
// here keeps state): a stock race effect to its cue, and the custom race
// sound id 0x4000 | slot << 5 | cue of a mounted character.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

// One selection-voice cue; `sound` is a 1-based sound of the bank's single
// instrument (0: none), renumbered into the closed bank by closing.
struct CharacterCue {
    std::uint32_t sound = 0;
    std::uint32_t param2 = 0;    // at most 127
    std::uint32_t param4 = 100;  // at most 255
    std::uint32_t param8 = 0;    // at most 255
    bool operator==(const CharacterCue&) const = default;
};

struct CharacterRaceCue {
    std::uint32_t sound = 0;
    std::uint32_t param2 = 0;
    std::uint32_t param4 = 100;
    std::uint32_t param8 = 0;
    std::uint32_t spatial_volume = 0;  // below 128
    std::uint32_t spatial_param = 0;   // at most 65,535
    bool operator==(const CharacterRaceCue&) const = default;
};

// The selection voice: three cues over a closed bank of at most 256 KiB and
// a closed sample table of at most 4 MiB.
struct CharacterAudio {
    Bytes control;
    Bytes samples;
    std::array<CharacterCue, 3> cues{};
};

// The race voice: eighteen cues. A voice never prepared (that of a character
// read back from storage) has empty bytes and default cues.
struct CharacterRaceAudio {
    Bytes control;
    Bytes samples;
    std::array<CharacterRaceCue, 18> cues{};
};

// `control`, `samples` and `effects` are section 39 records 2, 3 and 7;
// `racer` is a stock racer 0..9.
CharacterAudio prepare_character_audio(ByteSpan control, ByteSpan samples, ByteSpan effects, std::uint32_t racer);
CharacterRaceAudio prepare_character_race_audio(ByteSpan control, ByteSpan samples, ByteSpan effects,
                                                std::uint32_t racer);

// Close the voice again and require the identical voice.
void validate_character_audio(const CharacterAudio& audio);
void validate_character_race_audio(const CharacterRaceAudio& audio);

// 64 lowercase hex naming a selection voice; the race voice has none.
std::string character_audio_identity(const CharacterAudio& audio);

// The race cue 0..17 of a stock race effect of `racer`, or 0xFFFFFFFF.
std::uint32_t character_race_cue(std::uint32_t effect, std::uint32_t racer);
// 0x4000 | slot << 5 | cue for slot 0..15 and cue 0..17.
std::uint32_t character_race_sound(std::uint32_t slot, std::uint32_t cue);
// True, with slot and cue set, for a custom race sound id; otherwise false
// and both outputs untouched.
bool decode_character_race_sound(std::uint32_t id, std::uint32_t& slot, std::uint32_t& cue);

}  // namespace zuv::mods

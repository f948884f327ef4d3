// The audio every synthetic Game Pak carries in section 39, written by the
// independent audio writers (tests/records/audio_writers.h):
//   record 0  the music's "B1" instrument bank: a percussion instrument and
//             four instrument slots (one empty), ten sounds, one of them in
//             two instruments, raw and ADPCM samples with loops and books;
//   record 1  its sample table;
//   record 2  the sound effects' "B1" bank: one instrument of 212 sounds;
//   record 3  its sample table;
//   record 5  the "S1" bank of eight music sequences (a level header's music
//             byte, index % 5, always names one);
//   record 7  the sound-effect table, 544 entries of 10 bytes: every entry a
//             stock racer's cues read (r + base, up to 9 + 534) names its own
//             sound; all other entries are zero.
// Records 4 and 6 keep the builder's filler.
//
// In the sound-effect bank the 200 entries the cues read name sounds 1..200
// in ascending entry order; sounds 201 + r (r = 0..9) and 211, 212 are only
// reached as successors: the sounds of entries r + 135 and r + 123 chain to
// 201 + r, which chains to 211; those of r + 354 and r + 342 chain to 212.
// So racer r's selection voice reaches 5 sounds and its race voice 21. The
// 212 sounds share 40 sample records over 24 samples: records 0 and 36 name
// the same sample, record 37 its first 30 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/records/audio_writers.h"

namespace zuv::test::gamepak {

namespace stock {
inline constexpr std::uint32_t kMusicBank = 0;
inline constexpr std::uint32_t kMusicSamples = 1;
inline constexpr std::uint32_t kEffectBank = 2;
inline constexpr std::uint32_t kEffectSamples = 3;
inline constexpr std::uint32_t kSequenceBank = 5;
inline constexpr std::uint32_t kEffectTable = 7;
inline constexpr std::uint32_t kSequences = 8;
inline constexpr std::uint32_t kEffectEntries = 544;
inline constexpr std::uint32_t kEffectSounds = 212;
inline constexpr std::uint32_t kSelectionVoiceSounds = 5;
inline constexpr std::uint32_t kRaceVoiceSounds = 21;
// The entries racer r's cues read are r + these, in cue order.
inline constexpr std::array<std::uint32_t, 3> kSelectionEntries{135, 147, 414};
inline constexpr std::array<std::uint32_t, 18> kRaceEntries{354, 366, 378, 390, 402, 414, 426, 438, 450,
                                                            462, 474, 486, 498, 510, 522, 534, 342, 123};
}  // namespace stock

// One 10-byte entry of the sound-effect table.
struct EffectEntry {
    std::uint16_t sound = 0;  // bytes 0..1, 1-based in the bank's instrument
    std::uint8_t param2 = 0;
    std::uint8_t spatial_volume = 0;  // byte 3
    std::uint8_t param4 = 0;
    std::uint8_t unread5 = 0;
    std::uint16_t spatial_param = 0;  // bytes 6..7
    std::uint8_t param8 = 0;
    std::uint8_t unread9 = 0;
};
Bytes write_effect_table(const std::vector<EffectEntry>& entries);

InstrumentBankDescription stock_music_bank();
InstrumentBankDescription stock_effect_bank();
SequenceBankDescription stock_sequence_bank();
std::vector<EffectEntry> stock_effects();

// Writes records 0, 1, 2, 3, 5 and 7 of section 39.
void add_stock_audio(Description& description);

}  // namespace zuv::test::gamepak

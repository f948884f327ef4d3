// The two audio formats of section 39 as the system reads them: the "S1"
// bank of music sequences (record 5) and the "B1" instrument bank with its
// sample table (records 0 and 1, and 2 and 3 for the sound effects).
//
// - `inspect_sequence_directory` validates a sequence bank and lists its
//   sequences; `build_sequence_bank` repacks one with replacements within the
//   buffer capacity the game keeps for music.
// - `equivalent_music_banks` tells whether two instrument banks with their
//   sample tables make the same music, wherever their records lie.
// Every number is big-endian and read through `slice`, `be16` and `be32`;
// every size, count and amount of hashing is bounded. A prepared course
// replaces its music through these; the track artifact reader validates
// stored sequence banks with `inspect_sequence_directory`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

struct SequenceRecord {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t padded_length = 0;  // the length plus one when odd
    std::string sha256;               // of the sequence's `length` bytes
};

struct SequenceDirectory {
    std::vector<SequenceRecord> records;  // in directory order
    std::uint32_t max_padded_length = 0;
};

SequenceDirectory inspect_sequence_directory(ByteSpan bank);

// The sequences in id order, each replaced where `replacements` names it,
// packed on even offsets right after the directory.
Bytes build_sequence_bank(ByteSpan sequence_bank, const std::map<std::uint32_t, Bytes>& replacements,
                          std::uint32_t capacity);

bool equivalent_music_banks(ByteSpan control_a, ByteSpan samples_a, ByteSpan control_b, ByteSpan samples_b);

}  // namespace zuv::mods

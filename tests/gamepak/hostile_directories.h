// Images built to make the directory search work as hard as it can: a
// candidate directory every 208 bytes from 4 KiB on, each naming offset
// tables of tens of thousands of entries and failing only after reading
// them, and a valid directory after all of them. Written from the directory
// format alone, like the rest of the builder; every byte the shape does not
// name is zero, so a patch that makes such an image is small.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/gamepak/synthetic_gamepak.h"

namespace zuv::test::gamepak {

enum class CandidateTables {
    shared,           // every candidate names the same tables and fails at its last one
    shifted,          // candidate k's tables start 4k bytes further on: no two candidates read the same span
    failing_in_turn,  // candidate k fails at table k mod 20 and shares every other table
};

constexpr std::size_t kFirstCandidate = 4'096;
constexpr std::size_t kCandidateStride = 208;  // one directory header

struct HostileShape {
    CandidateTables tables = CandidateTables::shared;
    std::size_t candidates = 10'062;  // as many as fit below the valid directory's default place
    std::size_t entries = 65'536;     // offsets in each candidate table
    std::size_t size = 67'108'864;
    // Where the valid directory lies, after every candidate; 0 for none.
    std::uint32_t directory = 2'097'148;
};

// The image of `shape`, whose valid directory holds the sections `valid`
// describes (its `directories` and `size` are not read).
Bytes hostile_image(const Description& valid, const HostileShape& shape);

}  // namespace zuv::test::gamepak

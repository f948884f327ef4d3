// Images built to make the directory search work as hard as it can: many
// candidate directories below 2 MiB, each naming offset tables of tens of
// thousands of entries and failing only after reading them, and a valid
// directory before or after all of them. Written from the directory format
// alone, like the rest of the builder; every byte the shape does not name is
// zero, so a patch that makes such an image is small.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/gamepak/synthetic_gamepak.h"

namespace zuv::test::gamepak {

enum class CandidateTables {
    shared,           // every candidate names the same tables and fails at its last one
    shifted,          // candidate k's tables start 4k bytes further on: no two candidates read the same span
    failing_in_turn,  // candidate k fails at table k mod 20 and shares every other table
    lengthening,      // candidate k's tables end 4k bytes further on, past the terminator; each fails at its last
};

constexpr std::size_t kFirstCandidate = 4'096;
constexpr std::size_t kCandidateStride = 208;  // one directory header

struct HostileShape {
    CandidateTables tables = CandidateTables::shared;
    std::size_t candidates = 10'062;  // as many as fit below the valid directory's default place
    std::size_t entries = 65'536;     // offsets in each candidate table
    std::size_t size = 67'108'864;
    std::size_t first_candidate = kFirstCandidate;
    std::size_t stride = kCandidateStride;  // from one candidate header to the next
    // Where the valid directory lies, before or after every candidate (its
    // sections must end before the first one); 0 for none.
    std::uint32_t directory = 2'097'148;
};

// Fourteen candidates 256 bytes apart from 4 KiB on, whose nineteen sound
// tables of 65,534 entries grow by 4 bytes from one candidate to the next,
// and the valid directory right after them, at 7,680.
HostileShape decoys_before_directory();
// The valid directory first, at 4 KiB, and twenty such candidates after its
// sections.
HostileShape decoys_after_directory();

// The image of `shape`, whose valid directory holds the sections `valid`
// describes (its `directories` and `size` are not read).
Bytes hostile_image(const Description& valid, const HostileShape& shape);

}  // namespace zuv::test::gamepak

// Patched variants for the prepare job's receipts, each keyed by a row of
// the test build's known-mod catalogue (known_mod_rows.inc.in), which adds
// what no structural analysis would find:
// - "catalogue-notes-at-limit" and "catalogue-notes-over-limit": course 1
//   grown by a segment (each by a different one), with notes that join to
//   exactly 4,096 bytes and to one byte more;
// - "catalogue-long-racer-name": racer 7 changed in a way that cannot be
//   prepared (its third vehicle header altered), restricted to that racer and
//   renamed to `kLongRacerNameBytes` bytes, so that every package of it makes
//   a large blocked entry: two of them and four prepared racers bring a
//   receipt to within a few hundred bytes of 1 MiB.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "tests/gamepak/synthetic_gamepak.h"

namespace zuv::test::gamepak {

inline constexpr std::size_t kLongRacerNameBytes = 523'295;

// The variant made from the stock description of `revision`; nullopt for an
// unknown name.
std::optional<Description> package_variant(std::string_view name, std::string_view revision);

}  // namespace zuv::test::gamepak

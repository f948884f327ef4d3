// Tables that are fixed when an executable is linked, not when zuv_mods is
// built. zuv_mods only declares them; every executable links exactly one
// build flavour's definitions, generated from build_tables.cpp.in: the shipped
// flavour from the build settings, the test flavour from the synthetic Game
// Pak images. Nothing read at run time chooses between them.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "mods/known_mod_catalogue.h"

namespace zuv::mods::build_tables {

struct RetailIdentity {
    std::string_view revision;  // "us.v77" or "us.v80"
    std::string_view sha256;    // of the canonical image; empty: this build knows no such image
};

// In the order `verified_revision` tries them.
extern const std::array<RetailIdentity, 2> retail_identities;

// The known-mod catalogue's rows; at most one matches a patched image.
extern const std::vector<KnownModEntry> known_mods;

}  // namespace zuv::mods::build_tables

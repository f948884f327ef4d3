// A build whose retail identities are unset (the shipped build's default):
// no image verifies, and no revision has an identity to compare against.
#include <gtest/gtest.h>

#include "mods/legacy_mod_format.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

using test::error_of;

TEST(UnsetRetailIdentity, MatchesNothing) {
    for (std::string_view revision : {"us.v77", "us.v80"}) {
        SCOPED_TRACE(revision);
        const Bytes image = test::gamepak::synthetic_image(revision);
        EXPECT_EQ(error_of([&] { verified_revision(image); }),
                  "The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first.");
        // An empty identity is not handed out: it would equal any empty "base".
        EXPECT_EQ(error_of([&] { revision_fingerprint(revision); }),
                  "No native asset adapter exists for this Game Pak revision.");
    }
}

}  // namespace
}  // namespace zuv::mods

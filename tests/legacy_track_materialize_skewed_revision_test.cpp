// Carrying a course between revisions that disagree on a 2D texture both
// have. This test build's "us.v80" retail image is the stock one with its 2D
// texture 12 repainted, so every texture proof across revisions fails, in
// either direction, while each revision still prepares its own courses.
#include "mods/legacy_track_materialize.h"

#include <gtest/gtest.h>

#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_courses.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using test::error_of;

constexpr const char* kMismatch = "Native revision texture mapping did not match the verified source assets.";
constexpr const char* kPassed = "(no error)";
const std::string kPatch(64, 'a');

TEST(PrepareTrackBank, RefusesRevisionsWhoseSharedTexturesDisagree) {
    const Bytes v77 = gp::synthetic_image("us.v77");
    gp::Description skewed = gp::named_variant(gp::kSkewedRetailVariant, "us.v80").value();
    const Bytes v80 = gp::build(skewed);
    ASSERT_EQ(verified_revision(v80), "us.v80");

    const Bytes from_v77 = gp::build(gp::named_variant("course-revision-byte", "us.v77").value());
    EXPECT_EQ(error_of([&] { prepare_track_bank(v77, from_v77, kPatch, 2, v80); }), kMismatch);
    EXPECT_EQ(error_of([&] { prepare_track_bank(v77, from_v77, kPatch, 2, {}); }), kPassed);

    skewed.records[23].at(2).at(83) = 0x55;  // the same course, made on the skewed image
    const Bytes from_v80 = gp::build(skewed);
    EXPECT_EQ(error_of([&] { prepare_track_bank(v80, from_v80, kPatch, 2, v77); }), kMismatch);
    EXPECT_EQ(error_of([&] { prepare_track_bank(v80, from_v80, kPatch, 2, {}); }), kPassed);
}

}  // namespace
}  // namespace zuv::mods

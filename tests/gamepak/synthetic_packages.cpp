/*
 * Turns a variant name into an edited copy of the stock description, and leaves building the image
 * to the caller. Names are matched whole, and an unknown one gives nullopt.
 */
#include "tests/gamepak/synthetic_packages.h"

#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_racers.h"

namespace zuv::test::gamepak {
namespace {

constexpr std::uint32_t kNotedCourse = 1;
constexpr std::uint32_t kBlockedRacer = 7;
constexpr std::uint32_t kOtherRacer = 8;

}  // namespace

std::optional<Description> package_variant(std::string_view name, std::string_view revision) {
    Description description = stock_description(revision);
    if (name == "catalogue-notes-at-limit") {
        // The two notes variants differ only in this last argument, which keeps their images
        // distinct although both grow the same course.
        grow_course(description, kNotedCourse, 7);
    } else if (name == "catalogue-notes-over-limit") {
        grow_course(description, kNotedCourse, 8);
    } else if (name == "catalogue-long-racer-name") {
        // The second racer only makes the image one no other fixture builds.
        apply_racer_change(description, kBlockedRacer, RacerChange::header_byte);
        apply_racer_change(description, kOtherRacer, RacerChange::vertices);
    } else {
        return std::nullopt;
    }
    return description;
}

}  // namespace zuv::test::gamepak

// The known-mod catalogue: reviewed mods recognised by the SHA-256 of their
// whole patched image, each with a profile and a fixed list of adjustments
// to what the structural analysis found. The rows themselves are a build-time
// table (mods/build_tables.h): the shipped worker's holds only reviewed rows,
// the test build's are keyed by synthetic patched images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::mods {

// The profile every unrecognised patch gets.
inline constexpr std::string_view kDefaultProfile = "native-asset-graph-v1";
// Reviewed course packages: courses may be prepared under these profiles,
// and under the first a course also takes the row's extra records.
inline constexpr std::string_view kCoursePackWithExtrasProfile = "reviewed-course-pack-extras-v1";
inline constexpr std::string_view kCoursePackProfile = "reviewed-course-pack-v1";

enum class ExecutableNote { standard, unlock, rebuilt };

struct SynthesisedRacer {
    std::uint32_t racer = 0;
    std::string name;
    std::string label_suffix;
};

struct TrackOverride {
    std::uint32_t carrier = 0;
    std::string name;
    std::uint32_t clear_vehicles = 0;
};

struct CatalogueAdjustment {
    enum class Kind { restrict_racers, append_note, clear_vehicles, keep_carriers };
    Kind kind = Kind::append_note;
    std::uint32_t racer = 0;               // restrict_racers
    std::string text;                      // restrict_racers: display name; append_note: the note
    std::uint32_t vehicles = 0;            // clear_vehicles: the bits to clear
    std::vector<std::uint32_t> carriers;   // keep_carriers
};

struct ExtraRecords {
    std::uint32_t model = 0;                 // section 29
    std::vector<std::uint32_t> textures_2d;  // section 4
};

struct KnownModEntry {
    std::string target_sha256;
    std::optional<std::string> profile;
    ExecutableNote executable_note = ExecutableNote::standard;
    std::optional<SynthesisedRacer> synthesised_racer;
    std::vector<TrackOverride> track_overrides;
    std::vector<CatalogueAdjustment> adjustments;
    bool course_package = false;
    std::optional<ExtraRecords> extra_records;
};

// The row whose key is `target_sha256`, or nullptr.
const KnownModEntry* find_known_mod(std::string_view target_sha256);

}  // namespace zuv::mods

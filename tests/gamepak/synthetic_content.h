// The game content every synthetic Game Pak carries, so that images can be
// analysed and walked like real ones: race courses (level header, name,
// geometry, two object maps), the ten stock racers (three vehicle headers
// each, with their models and textures, and portraits), the object headers
// the maps place with their models, sprites, textures and animations, the
// two tables that connect them (model animations, object types), and the
// audio of section 39 (tests/gamepak/synthetic_audio.h).
//
// Every record comes from the independent record writers; the functions that
// describe a stock record are public so that a test can change one field and
// write a patched variant. `named_variant` gives the variants the test build
// knows by name (the known-mod catalogue's rows are keyed by their digests).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/records/asset_writers.h"
#include "tests/records/geometry_writer.h"

namespace zuv::test::gamepak {

namespace stock {
inline constexpr std::uint32_t kCourses = 8;             // level headers 0..7 are race courses
inline constexpr std::uint32_t kLevelHeaderSize = 200;
inline constexpr std::uint32_t kNoMap = 0xFFFF;
inline constexpr std::uint32_t kCourseWithoutCollectables = 3;
inline constexpr std::uint32_t kVehicleHeaders = 30;     // object headers 0..29, vehicle h uses model h
inline constexpr std::uint32_t kObjectModels = 4;        // models 30..33, placed on courses
inline constexpr std::uint32_t kTextures3d = 40;         // 0..29 vehicles, 30..39 courses and objects
inline constexpr std::uint32_t kSprites = 4;             // 0..3, then one empty record in section 12
inline constexpr std::uint32_t kAnimations = 3;
inline constexpr std::uint32_t kObjectTypes = 512;
inline constexpr std::array<std::uint32_t, 10> kVehicleHeaderBase{2, 3, 4, 5, 6, 7, 8, 9, 1, 0};
inline constexpr std::array<std::uint32_t, 10> kPortrait{122, 123, 125, 126, 124, 127, 129, 128, 130, 131};
// Besides their level headers and 2D texture numbering the revisions differ
// in this course's geometry (its minimap scale), so that a course carried to
// the other revision meets native bytes of its own.
inline constexpr std::uint32_t kRevisedCourse = 3;

std::uint32_t object_map(std::uint32_t course);    // 2·course
std::uint32_t collectables(std::uint32_t course);  // 2·course + 1, or kNoMap
}  // namespace stock

// Level header fields the system reads; the rest of the 200 bytes is filler.
struct LevelHeader {
    std::uint16_t geometry = 0;
    std::uint16_t collectables = stock::kNoMap;
    std::uint16_t object_map = stock::kNoMap;
    std::uint8_t race_type = 1;  // 1: not a race course
    std::uint8_t vehicles = 7;
    std::uint8_t music = 0;
    std::uint8_t revision_byte = 0;  // written at 83, 114, 168, 185 and 196 (differs between revisions)
};
Bytes write_level_header(const LevelHeader& header);
LevelHeader stock_level_header(std::string_view revision, std::uint32_t index);

// Object header (section 34): type, behaviour, id and attachment arrays.
struct ObjectHeader {
    std::uint8_t type = 0;  // 0 models, 1..3 sprites, 4 textures (bit 15 of an id: section 2)
    std::uint8_t behaviour = 0;
    std::vector<std::uint32_t> ids;          // at byte 120
    std::vector<std::uint32_t> attachments;  // after the ids
};
Bytes write_object_header(const ObjectHeader& header);
ObjectHeader stock_object_header(std::uint32_t index);

// A decoded object map placing objects of the given types, 8 bytes each.
Bytes write_object_map(const std::vector<std::uint16_t>& types);
std::vector<std::uint16_t> stock_map_types(std::uint32_t map);

// The object-type table (section 35): the object header each of the
// `stock::kObjectTypes` types shows.
std::uint32_t stock_type_header(std::uint32_t type);

CourseGeometry stock_course_geometry(std::uint32_t course);
// The course's stock geometry followed by one more segment, a strip of
// `triangles` triangles over its first texture, stored as record 27 of
// `course`: new geometry, as a course mod makes.
void grow_course(Description& description, std::uint32_t course, std::uint32_t triangles);
ModelDescription stock_model(std::uint32_t model);
// The stock model with `vertices` more vertices (a mod that moved the model).
ModelDescription grown_model(std::uint32_t model, std::uint16_t vertices = 1);
// grown_model(model) stored as record 29 of `model`.
void grow_model(Description& description, std::uint32_t model);
// The decoded animation record (section 32): a frame count, then as much frame
// data as the selection model's animated vertices need, rounded up to whole
// 8-byte units.
Bytes stock_animation(std::uint32_t index);
TextureDescription stock_texture_3d(std::uint32_t texture);

// Replaces the content sections of a stock description.
void add_stock_content(Description& description);

// A table of big-endian 16-bit entries (sections 30 and 35).
Bytes be16_table(const std::vector<std::uint16_t>& entries);

// The racer whose vehicle header `header` is, for tests: w, w + 10, w + 20.
std::array<std::uint32_t, 3> racer_headers(std::uint32_t racer);

// New pixels under the same header: a texture a mod painted over.
void repaint_texture(Bytes& texture);

// Patched variants the build knows by name, made from the stock description
// of `revision`; nullopt for an unknown name. The catalogue's rows are keyed
// by "catalogue-course-pack", "catalogue-racer-pack" and
// "catalogue-restricted"; "course-and-racer-pack" is a plain community pack
// (course 2 grown by a segment, racer 3's first vehicle model given one more
// vertex) for walks through the installed worker. The racer variants of
// synthetic_racers.h, the course variants of synthetic_courses.h and the
// package variants of synthetic_packages.h are known by their names too.
std::optional<Description> named_variant(std::string_view name, std::string_view revision);

}  // namespace zuv::test::gamepak

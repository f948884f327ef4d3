/*
 * Fills the sections of a synthetic Game Pak description with small records that refer to each
 * other by number, then derives modified variants from them. The stock functions choose the values
 * for an index and the write functions encode them; add_stock_content joins the two section by
 * section and finishes with the audio. Cross-references rest on shared arithmetic, such as
 * object_map and collectables matching the order in which maps are appended, so a numbering change
 * must be made on both sides. named_variant starts from a fresh stock description and replaces
 * chosen records, passing names it does not know to the racer, course and package builders.
 */
#include "tests/gamepak/synthetic_content.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/gamepak/synthetic_audio.h"
#include "tests/gamepak/synthetic_courses.h"
#include "tests/gamepak/synthetic_packages.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"

namespace zuv::test::gamepak {
namespace {

// The shift is signed so that the loop can end at -8; the most significant byte goes first.
void append_be32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes course_name(std::uint32_t index) {
    char text[24] = {};
    std::snprintf(text, sizeof text, "Stock Course %02u", static_cast<unsigned>(index));
    // The whole 24-byte buffer is copied, so the name is zero-padded to a fixed size.
    return Bytes(text, text + sizeof text);
}

// Every 2D texture differs from every other (its number sits in header bytes
// the game leaves unread), so that a texture number carried to the wrong
// place never finds the same bytes there.
Bytes texture_2d(std::string_view revision, std::size_t index) {
    TextureDescription texture;
    std::size_t serial = index;
    if (revision == "us.v80" && index >= kFirstUsV80Texture2d) {
        if (index < kFirstUsV80Texture2d + kUsV80ExtraTextures2d) {
            texture.frames[0].format = 1;  // only this revision's own are 16-bit
            serial = 0x8000 | index;
        } else {
            // Textures after the inserted block are numbered as if it were absent, so they get the
            // same bytes as their counterparts in the other revisions. The first one past the
            // block equals the texture at kFirstUsV80Texture2d elsewhere.
            index -= kUsV80ExtraTextures2d;
            serial = index;
        }
    }
    texture.frames[0].width = static_cast<std::uint8_t>(2 + index % 3);
    texture.frames[0].height = 2;
    Bytes bytes = write_texture(texture);
    // Written after write_texture, which produces the header these two bytes belong to. The
    // inserted textures have the top bit set, which keeps their numbers apart from the shifted
    // ones.
    put16(bytes, 4, static_cast<std::uint16_t>(serial));
    return bytes;
}

// Model m animates the section-32 records from entry m to entry m + 1.
std::vector<std::uint16_t> stock_model_animations() {
    std::vector<std::uint16_t> entries;
    // The loop includes one entry past the last model, since a model's range ends at the next
    // entry. Model 30 runs from 0 to 2, model 31 from 2 to 3, and the models after it from 3 to 3,
    // which is empty.
    for (std::uint32_t m = 0; m <= stock::kVehicleHeaders + stock::kObjectModels; ++m)
        entries.push_back(m <= 30 ? 0 : m == 31 ? 2 : 3);  // model 30 has two, model 31 one
    return entries;
}

// Code below the asset directory changed too, as real mods do.
void edit_executable(Description& description, std::uint8_t value) {
    description.edits.push_back({0x2000, Bytes(8, value)});
}

}  // namespace

Bytes be16_table(const std::vector<std::uint16_t>& entries) {
    Bytes table(2 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) put16(table, 2 * i, entries[i]);
    return table;
}

// Maps alternate by course: course 2 has object map 4 and collectables map 5. add_stock_content
// appends two maps per course in this order.
std::uint32_t stock::object_map(std::uint32_t course) { return 2 * course; }
std::uint32_t stock::collectables(std::uint32_t course) {
    return course == kCourseWithoutCollectables ? kNoMap : 2 * course + 1;
}

Bytes write_level_header(const LevelHeader& header) {
    // The pattern fills the whole header first, and the fields below overwrite their own bytes;
    // writing it later would erase them.
    Bytes bytes = patterned(23, header.geometry, stock::kLevelHeaderSize);
    put16(bytes, 52, header.geometry);
    put16(bytes, 54, header.collectables);
    bytes[76] = header.race_type;
    bytes[78] = header.vehicles;
    bytes[82] = header.music;
    // These single bytes carry the revision, so level headers differ between revisions even where
    // the course is the same.
    for (std::size_t offset : {83, 114, 115, 168, 169, 170, 171, 185, 196, 197, 198, 199})
        bytes[offset] = header.revision_byte;
    put16(bytes, 186, header.object_map);
    return bytes;
}

LevelHeader stock_level_header(std::string_view revision, std::uint32_t index) {
    LevelHeader header;
    header.revision_byte = revision == "us.v80" ? 0x80 : 0x77;
    header.music = static_cast<std::uint8_t>(index % 5);
    // Headers beyond the courses keep the default geometry and maps and differ only in music and
    // revision byte, so they refer to no stock course.
    if (index >= stock::kCourses) return header;
    header.geometry = static_cast<std::uint16_t>(index);
    header.object_map = static_cast<std::uint16_t>(stock::object_map(index));
    header.collectables = static_cast<std::uint16_t>(stock::collectables(index));
    header.race_type = index % 2 == 0 ? 0x00 : 0x41;  // races and battle arenas
    // The two conditions are independent: course 3 is a battle arena with vehicles 7, course 4 a
    // race with vehicles 3.
    header.vehicles = index % 3 == 0 ? 7 : 3;
    return header;
}

Bytes write_object_header(const ObjectHeader& header) {
    Bytes bytes = patterned(34, header.ids.size(), 120);
    for (std::size_t i = 16; i < 24; ++i) bytes[i] = 0;
    const std::uint32_t ids = 120;
    // Both lists follow the 120-byte header, ids first, so the appends below must keep this order.
    // Two ids put the attachments at 128. With no attachments the offset points at the end of the
    // record.
    const std::uint32_t attachments = ids + 4 * static_cast<std::uint32_t>(header.ids.size());
    put_be32(bytes, 16, ids);
    put_be32(bytes, 20, attachments);
    bytes[83] = header.type;
    bytes[84] = header.behaviour;
    // Each count has one byte, so neither list may hold more than 255 ids.
    bytes[85] = static_cast<std::uint8_t>(header.ids.size());
    bytes[86] = static_cast<std::uint8_t>(header.attachments.size());
    for (std::uint32_t id : header.ids) append_be32(bytes, id);
    for (std::uint32_t id : header.attachments) append_be32(bytes, id);
    return bytes;
}

ObjectHeader stock_object_header(std::uint32_t index) {
    // Racer headers come from their own builder. It has to answer for indices below
    // kVehicleHeaders, because the unsigned subtraction below would wrap for them.
    if (std::optional<ObjectHeader> racer = racer_object_header(index)) return *racer;
    const std::uint32_t k = index - stock::kVehicleHeaders;
    ObjectHeader header;
    header.type = static_cast<std::uint8_t>(k % 5);
    header.behaviour = static_cast<std::uint8_t>(k % 7);
    switch (header.type) {
    case 0:
        header.ids = {stock::kVehicleHeaders + k % stock::kObjectModels};
        break;
    case 4:  // alternately a 3D and a 2D texture
        // Bit 0x8000 marks a 3D texture. For k = 4 the id is 0x8000 | 34, for k = 9 it is the 2D
        // texture 9.
        header.ids = {k % 2 == 0 ? 0x8000 | (30 + k % 10) : k % 394};
        break;
    default:
        header.ids = {k % stock::kSprites};
        break;
    }
    // For k = 9 the list becomes texture 9 followed by the empty slot, so the stored count is 2
    // although only one id is real.
    if (k % 3 == 0) header.ids.push_back(0xFFFFFFFF);  // an empty slot
    return header;
}

Bytes write_object_map(const std::vector<std::uint16_t>& types) {
    // Placement data and the unread header words vary, so that even a small
    // map stays longer than the shortest record a patch can change.
    Bytes map = patterned(21, types.size(), 16 + 8 * types.size());
    // The first word is the byte size of the entries, without the 16-byte map header: three types
    // give 24. An empty list leaves just the header.
    put_be32(map, 0, static_cast<std::uint32_t>(8 * types.size()));
    for (std::size_t i = 0; i < types.size(); ++i) {
        map[16 + 8 * i] = static_cast<std::uint8_t>(types[i]);
        // A type has nine bits: the low eight fill the first byte and the ninth is the top bit of
        // the second, beside the entry size of 8. Type 300 becomes 0x2C, 0x88. Types of 512 and
        // above would lose their upper bits.
        map[16 + 8 * i + 1] = static_cast<std::uint8_t>((types[i] >> 8) << 7 | 8);
    }
    return map;
}

std::uint32_t stock_type_header(std::uint32_t type) {
    // The remainder keeps object types off the racer headers; types beyond the number of other
    // headers wrap round and share them.
    return static_cast<std::uint32_t>(stock::kVehicleHeaders + type % (kStockObjectHeaders - stock::kVehicleHeaders));
}

std::vector<std::uint16_t> stock_map_types(std::uint32_t map) {
    // Map 4 belongs to course 2 and places types 6, 7 and 8; map 5 places 305, 306 and 307. Object
    // maps of different courses share no type, while neighbouring collectables maps overlap by
    // one, as map 7 starts at 307.
    const auto base = static_cast<std::uint16_t>(map % 2 == 0 ? map / 2 * 3 : 300 + map);
    return {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)};
}

CourseGeometry stock_course_geometry(std::uint32_t course) {
    GeometryBuilder builder;
    // Course textures come from 30 to 39, so courses ten apart share one. Course 2 uses texture 32
    // and has three segments.
    builder.desc.textures = {CourseTexture{30 + course % 10, 32, 32}};
    builder.segments(1 + course % 3);
    return builder.desc;
}

void grow_course(Description& description, std::uint32_t course, std::uint32_t triangles) {
    // Growth starts from the stock geometry, not from the record in place, so a second call
    // replaces the first rather than adding to it.
    CourseGeometry geometry = stock_course_geometry(course);
    geometry.segments.push_back(CourseSegment::strip(triangles, 0));
    description.records[27].at(course) = compress_asset(write_geometry(geometry));
}

Bytes stock_animation(std::uint32_t index) {
    const std::uint32_t frames = 4 + index;
    // Whole 8-byte units, as the game's own animations decode.
    const std::size_t size = (animation_bytes(frames, racers::kSelectionAnimatedVertices) + 7) / 8 * 8;
    Bytes decoded(size, static_cast<std::uint8_t>(index));
    // The frame count overwrites the first four filler bytes; the rest hold the index, which tells
    // animations apart.
    put_be32(decoded, 0, frames);
    return decoded;
}

ModelDescription stock_model(std::uint32_t model) {
    if (model == racers::kSelectionModel) return selection_model();
    ModelDescription description;
    // Vehicle models have a texture numbered like themselves, while object models draw on 30 to
    // 39, the range the courses use too.
    description.materials = {model < stock::kVehicleHeaders ? model : 30 + model % 10};
    description.vertex_count = static_cast<std::uint16_t>(3 + model % 4);
    return description;
}

ModelDescription grown_model(std::uint32_t model, std::uint16_t vertices) {
    ModelDescription description = stock_model(model);
    description.vertex_count = static_cast<std::uint16_t>(description.vertex_count + vertices);
    return description;
}

void grow_model(Description& description, std::uint32_t model) {
    description.records[29].at(model) = write_model_record(grown_model(model));
}

TextureDescription stock_texture_3d(std::uint32_t texture) {
    TextureDescription description;
    description.frames[0].width = static_cast<std::uint8_t>(4 + texture % 4);
    return description;
}

std::array<std::uint32_t, 3> racer_headers(std::uint32_t racer) {
    // The three headers of a racer lie ten apart, and an unknown racer throws through at. The
    // variants below also use these numbers as model numbers.
    const std::uint32_t base = stock::kVehicleHeaderBase.at(racer);
    return {base, base + 10, base + 20};
}

void add_stock_content(Description& description) {
    auto& records = description.records;
    records[2].clear();
    for (std::uint32_t t = 0; t < stock::kTextures3d; ++t) records[2].push_back(write_texture(stock_texture_3d(t)));
    // This section, like 23 and 34, keeps the record count it came with and only has its contents
    // replaced, so the description must be sized and have its revision set beforehand.
    for (std::size_t t = 0; t < records[4].size(); ++t) records[4][t] = texture_2d(description.revision, t);
    records[12].clear();
    // Sprite s begins at 2D texture 10 + 2s and takes two, so sprites do not overlap; sprite 1
    // uses textures 12 and 13.
    for (std::uint32_t s = 0; s < stock::kSprites; ++s)
        records[12].push_back(write_sprite({static_cast<std::uint16_t>(10 + 2 * s), {0, 2}}));
    records[12].push_back({});  // retail sections hold empty records too; no object names this one
    // The course without collectables still gets its odd-numbered map, which keeps the numbering
    // regular; its level header just does not name it.
    records[21].clear();
    for (std::uint32_t map = 0; map < 2 * stock::kCourses; ++map)
        records[21].push_back(compress_asset(write_object_map(stock_map_types(map))));
    for (std::uint32_t c = 0; c < records[23].size(); ++c) {
        records[23][c] = write_level_header(stock_level_header(description.revision, c));
        records[25].resize(records[23].size());
        records[25][c] = course_name(c);
    }
    records[27].clear();
    for (std::uint32_t c = 0; c < stock::kCourses; ++c) {
        CourseGeometry geometry = stock_course_geometry(c);
        // This one course differs between revisions in its geometry record, not only in its level
        // header.
        if (description.revision == "us.v80" && c == stock::kRevisedCourse) geometry.minimap_scales = {1.5f, 1.5f};
        records[27].push_back(compress_asset(write_geometry(geometry)));
    }
    records[29].clear();
    for (std::uint32_t m = 0; m < stock::kVehicleHeaders + stock::kObjectModels; ++m)
        records[29].push_back(write_model_record(stock_model(m)));
    records[30] = {be16_table(stock_model_animations())};
    records[32].clear();
    for (std::uint32_t a = 0; a < stock::kAnimations; ++a) records[32].push_back(compress_asset(stock_animation(a)));
    for (std::uint32_t h = 0; h < records[34].size(); ++h) records[34][h] = write_object_header(stock_object_header(h));
    std::vector<std::uint16_t> types;
    for (std::uint32_t t = 0; t < stock::kObjectTypes; ++t)
        types.push_back(static_cast<std::uint16_t>(stock_type_header(t)));
    records[35] = {be16_table(types)};
    // Audio fills existing slots of section 39 and throws if there are too few.
    add_stock_audio(description);
}

std::optional<Description> named_variant(std::string_view name, std::string_view revision) {
    // Each variant starts from a new stock description, so changes from one name never reach
    // another.
    Description description = stock_description(revision);
    if (name == "catalogue-course-pack") {
        grow_course(description, 2, 3);
        // Course 4 changes only in its minimap scales, whereas course 2 gains a segment of three
        // triangles.
        CourseGeometry other = stock_course_geometry(4);
        other.minimap_scales = {2.0f, 2.0f};
        description.records[27][4] = compress_asset(write_geometry(other));
        // The row's extra records are model 30 and 2D textures 12 and 13: the
        // pack changed the model, its texture and texture 12, and emptied
        // course 2's object maps, so that the course itself reaches none of them.
        for (std::uint32_t map : {stock::object_map(2), stock::collectables(2)})
            description.records[21][map] = compress_asset(write_object_map({}));
        grow_model(description, 30);
        // The texture number is read from the stock model, so it follows if the model's material
        // rule changes.
        repaint_texture(description.records[2][stock_model(30).materials.at(0)]);
        repaint_texture(description.records[4][12]);
        edit_executable(description, 0xA1);
    } else if (name == "catalogue-racer-pack") {
        grow_model(description, racer_headers(4)[0]);
        edit_executable(description, 0xB2);
    } else if (name == "course-and-racer-pack") {
        grow_course(description, 2, 3);
        grow_model(description, racer_headers(3)[0]);
    } else if (name == "catalogue-restricted") {
        // Only the second of each racer's three headers is used, so the other two models stay
        // stock.
        for (std::uint32_t racer : {1u, 5u}) grow_model(description, racer_headers(racer)[1]);
        edit_executable(description, 0xC3);
    } else {
        // The builders are asked in turn and the first result wins; the last one's answer is
        // returned as it is, empty or not.
        if (std::optional<Description> racer = named_racer_variant(name, revision)) return racer;
        if (std::optional<Description> course = course_variant(name, revision)) return course;
        return package_variant(name, revision);
    }
    return description;
}

void repaint_texture(Bytes& texture) {
    // Skipping the header keeps size, format and serial number, so only the pixels change. The XOR
    // alters each byte it touches, and a second call restores the original.
    for (std::size_t k = texture::kHeaderSize; k < texture.size(); ++k) texture[k] ^= 0x5A;
}

}  // namespace zuv::test::gamepak

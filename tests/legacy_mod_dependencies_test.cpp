// The static dependency walk over synthetic courses: which records a course
// reaches, how each is marked changed, and where and how the walk stops.
#include "mods/legacy_mod_dependencies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tests/gamepak/synthetic_content.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using test::compress_asset;
using test::put16;
using test::put32;
using Key = std::pair<std::uint32_t, std::uint32_t>;  // section, record
using Keys = std::vector<Key>;

constexpr std::uint32_t kNone = 0xFFFF;
constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
constexpr const char* kMissing = "A referenced asset is missing from the patch.";
constexpr const char* kOutside = "Asset offset or size is outside its containing record.";
constexpr const char* kNegative = "Asset contains a negative array count.";
constexpr const char* kMapBounds = "Combined object maps exceed their entry or allocation bounds.";
constexpr const char* kTypeCount = "Object header model type/count is invalid.";
constexpr const char* kIdArray = "Object model ID array is invalid.";
constexpr const char* kRange = "Model animation range is invalid.";
constexpr const char* kAnimation = "Animation allocation or frame count is invalid.";
constexpr const char* kCapacity = "Static dependency graph exceeds its bounded capacity.";
constexpr const char* kInflateLimit = "Compressed asset exceeds its engine allocation limit.";
constexpr const char* kTextureEntry = "Invalid track texture reference or dimensions.";

// An image and its view, kept together so the view never outlives its bytes.
struct Image {
    explicit Image(gp::Description d) : description(std::move(d)), bytes(gp::build(description)),
                                        view(bytes, description.revision) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    const Bytes& record(std::uint32_t section, std::uint32_t index) const {
        return description.records[section].at(index);
    }

    gp::Description description;
    Bytes bytes;
    AssetImage view;
};

const Image& stock() {
    static const Image image(gp::stock_description("us.v77"));
    return image;
}

Root course(std::uint32_t carrier, std::uint32_t geometry, std::uint32_t object_map, std::uint32_t collectables) {
    Root root;
    root.carrier = carrier;
    root.geometry = geometry;
    root.object_map = object_map;
    root.collectables = collectables;
    return root;
}

Root stock_course(std::uint32_t c) { return course(c, c, gp::stock::object_map(c), gp::stock::collectables(c)); }

Keys keys_of(const DependencyReport& report) {
    Keys keys;
    for (const DependencyRecord& r : report.records) keys.emplace_back(r.section, r.record);
    return keys;
}

bool reached(const DependencyReport& report, Key key) {
    const Keys keys = keys_of(report);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

const DependencyRecord* find(const DependencyReport& report, Key key) {
    for (const DependencyRecord& r : report.records)
        if (r.section == key.first && r.record == key.second) return &r;
    return nullptr;
}

std::vector<std::string> blocked_by(const char* sentence) {
    return sentence ? std::vector<std::string>{sentence} : std::vector<std::string>{};
}

Bytes header(std::uint8_t type, std::vector<std::uint32_t> ids, std::uint8_t behaviour = 0x40) {
    return gp::write_object_header({type, behaviour, std::move(ids), {}});
}

Bytes with_id_offset(Bytes header, std::uint32_t offset) {
    put32(header, 16, offset);
    return header;
}

Bytes resized(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// A decoded object map of `size` bytes whose entry area is `area` bytes long
// and whose first entry (when it fits) has type 0 and the given length byte.
Bytes raw_map(std::uint32_t area, std::size_t size, std::uint8_t length_byte) {
    Bytes map(size);
    put32(map, 0, area);
    if (size > 17) map[17] = length_byte;
    return map;
}

Bytes animation_with_frames(std::uint32_t frames) {
    Bytes decoded = gp::stock_animation(0);
    put32(decoded, 0, frames);
    return compress_asset(decoded);
}

// A compressed 3D texture whose frames are packed at the given level.
Bytes packed_texture(std::uint32_t texture, std::uint8_t level) {
    Bytes frames = test::write_texture(gp::stock_texture_3d(texture));
    frames[test::texture::kCompressed] = 1;
    Bytes record(frames.begin(), frames.begin() + test::texture::kHeaderSize);
    const Bytes packed = compress_asset(frames, level);
    record.insert(record.end(), packed.begin(), packed.end());
    return record;
}

// ---------------------------------------------------------------- stock courses

TEST(DependencyWalk, StockCoursesReachExactlyTheirRecords) {
    struct Case {
        std::uint32_t course;
        Keys records;
        std::set<std::uint32_t> behaviours;
        std::uint32_t placed;
    };
    const Case cases[] = {
        // Course 0: maps 0 and 1 place headers 30-32 and 35-37 (types 0-2 and
        // 301-303, the latter through bit 8 of the type). Texture (2, 30) is
        // named by model 30 and by the geometry and is listed once; header 30
        // has an empty id slot, which is skipped.
        {0,
         {{2, 30}, {2, 31}, {2, 32}, {2, 33}, {2, 34}, {4, 12}, {4, 13}, {4, 14}, {4, 15}, {4, 16}, {4, 17},
          {12, 1}, {12, 2}, {12, 3},
          {21, 0}, {21, 1}, {23, 0}, {27, 0}, {29, 30}, {29, 31}, {32, 0}, {32, 1}, {32, 2},
          {34, 30}, {34, 31}, {34, 32}, {34, 35}, {34, 36}, {34, 37}},
         {0, 1, 2, 5, 6},
         6},
        // Course 1: every header type but 1; type 4 ids pick section 2 with
        // bit 15 (header 34) and section 4 without it (header 39, whose empty
        // slot is skipped before any masking); texture (2, 31) is shared by
        // model 31 and the geometry.
        {1,
         {{2, 31}, {2, 34}, {4, 9}, {4, 10}, {4, 11}, {4, 16}, {4, 17}, {12, 0}, {12, 3}, {21, 2}, {21, 3},
          {23, 1}, {27, 1}, {29, 31}, {32, 2}, {34, 33}, {34, 34}, {34, 35}, {34, 37}, {34, 38}, {34, 39}},
         {0, 1, 2, 3, 4, 5},
         6},
        // Course 3 has no collectables: one map. Header 40, racer 8's
        // selection actor, names model 30 with its five textures and two
        // animations.
        {3,
         {{2, 30}, {2, 31}, {2, 32}, {2, 33}, {2, 34}, {4, 9}, {4, 16}, {4, 17}, {12, 3}, {21, 6}, {23, 3}, {27, 3},
          {29, 30}, {32, 0}, {32, 1}, {34, 39}, {34, 40}, {34, 41}},
         {2, 3, 4},
         3},
    };
    const Image& image = stock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.course);
        const DependencyReport report = inspect_track_dependencies(image.view, image.view, stock_course(c.course));
        EXPECT_EQ(report.blockers, std::vector<std::string>{});
        EXPECT_EQ(keys_of(report), c.records);  // ascending and unique
        EXPECT_EQ(report.behaviours, c.behaviours);
        EXPECT_EQ(report.placed_objects, c.placed);
        for (const DependencyRecord& r : report.records) {
            SCOPED_TRACE(testing::Message() << r.section << "/" << r.record);
            EXPECT_FALSE(r.changed);
            EXPECT_EQ(r.sha256, sha256(image.record(r.section, r.record)));
        }
    }
}

// Roots that share or lack maps: the second root adds nothing when it equals
// the first, and a course without maps is its header, geometry and textures.
TEST(DependencyWalk, AbsentAndSharedMapRoots) {
    const Keys course3{{2, 30}, {2, 31}, {2, 32}, {2, 33}, {2, 34}, {4, 9}, {4, 16}, {4, 17}, {12, 3}, {21, 6},
                       {23, 3}, {27, 3}, {29, 30}, {32, 0}, {32, 1}, {34, 39}, {34, 40}, {34, 41}};
    struct Case {
        const char* property;
        Root root;
        Keys records;
        std::set<std::uint32_t> behaviours;
        std::uint32_t placed;
    };
    const Case cases[] = {
        {"no maps at all", course(0, 0, kNone, kNone), {{2, 30}, {23, 0}, {27, 0}}, {}, 0},
        {"only collectables", course(3, 3, kNone, 6), course3, {2, 3, 4}, 3},
        {"collectables equal to the object map are counted once", course(3, 3, 6, 6), course3, {2, 3, 4}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const DependencyReport report = inspect_track_dependencies(stock().view, stock().view, c.root);
        EXPECT_EQ(report.blockers, std::vector<std::string>{});
        EXPECT_EQ(keys_of(report), c.records);
        EXPECT_EQ(report.behaviours, c.behaviours);
        EXPECT_EQ(report.placed_objects, c.placed);
    }
}

// ---------------------------------------------------------------- changed rule

TEST(DependencyWalk, ChangedComparesCompressedSectionsByContent) {
    gp::Description before = gp::stock_description("us.v77");
    before.records[2][31] = packed_texture(31, 9);
    gp::Description after = before;
    auto& r = after.records;
    // The same content packed at another level: only the level byte and the
    // stream differ.
    r[2][31] = packed_texture(31, 1);
    r[21][1] = compress_asset(gp::write_object_map(gp::stock_map_types(1)), 1);
    r[27][0] = compress_asset(test::write_geometry(gp::stock_course_geometry(0)), 1);
    r[29][30] = compress_asset(test::write_model(gp::stock_model(30)), 1);
    r[32][0] = compress_asset(gp::stock_animation(0), 1);
    // Real content changes.
    r[29][31] = test::write_model_record(gp::grown_model(31));
    Bytes frames = gp::stock_animation(1);
    frames[8] ^= 0xFF;  // same length, other content
    r[32][1] = compress_asset(frames);
    // A new object header and model, placed by map 0 through type 511; the
    // animation table gains the new model's (empty) range.
    r[34].push_back(header(0, {34}, 9));
    put16(r[35][0], 2 * 511, 178);
    r[21][0] = compress_asset(gp::write_object_map({0, 1, 2, 511}));
    r[29].push_back(test::write_model_record(gp::stock_model(34)));
    r[30][0].insert(r[30][0].end(), {0, 3});

    const Image source(before);
    const Image target(after);
    for (Key key : Keys{{2, 31}, {21, 1}, {27, 0}, {29, 30}, {32, 0}})
        ASSERT_NE(source.record(key.first, key.second), target.record(key.first, key.second));

    const DependencyReport report = inspect_track_dependencies(source.view, target.view, stock_course(0));
    ASSERT_EQ(report.blockers, std::vector<std::string>{});
    EXPECT_EQ(report.placed_objects, 7u);
    EXPECT_EQ(report.behaviours, (std::set<std::uint32_t>{0, 1, 2, 5, 6, 9}));
    struct Case {
        Key key;
        bool changed;
        const char* property;
    };
    const Case cases[] = {
        {{23, 0}, false, "identical bytes"},
        {{21, 1}, false, "object map re-packed, same content"},
        {{27, 0}, false, "geometry re-packed, same content"},
        {{29, 30}, false, "model re-packed, same content"},
        {{32, 0}, false, "animation re-packed, same content"},
        {{2, 31}, true, "the same re-packing in section 2 is a byte change"},
        {{29, 31}, true, "model content differs"},
        {{32, 1}, true, "animation content differs at the same length"},
        {{21, 0}, true, "object map content differs"},
        {{34, 178}, true, "object header only in the patched image"},
        {{29, 34}, true, "model only in the patched image"},
        {{2, 34}, false, "an unchanged texture reached only through a new model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const DependencyRecord* record = find(report, c.key);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->changed, c.changed);
        EXPECT_EQ(record->sha256, sha256(target.record(c.key.first, c.key.second)));
    }
    std::size_t changed = 0;
    for (const DependencyRecord& record : report.records) changed += record.changed;
    EXPECT_EQ(changed, 6u);  // nothing else is marked
}

// ---------------------------------------------------------------- faults

// Each fault sits behind a map of its own, walked as the only map of a course
// made of level header 0 and geometry 0: the walk holds (23, 0), (27, 0),
// (2, 30) and the fault's map before it meets the fault.
struct Fault {
    const char* property;
    std::optional<Bytes> placed_header;   // appended and placed through a new object type
    std::optional<std::uint16_t> entry;   // or: a new object type with this table entry
    std::optional<Bytes> map;             // or: this decoded map as it stands
    const char* blocker;                  // nullptr: the walk passes
    std::size_t records;                  // records in the report
    std::set<std::uint32_t> behaviours;
    std::uint32_t placed;
};

constexpr std::uint32_t kFirstModel = 34;  // models 34..43 are added for the animation cases
constexpr std::uint8_t kBehaviour = 0x40;
constexpr auto kBrokenTexture = static_cast<std::uint32_t>(gp::kStockTextures2d);  // the 2D texture added

Bytes model_header(std::uint32_t model) { return header(0, {model}); }

const std::vector<Fault>& faults() {
    static const std::vector<Fault> table = {
        // Object headers.
        {"id count 0 may put its array below byte 120", with_id_offset(header(0, {}), 8), {}, {}, nullptr, 5, {kBehaviour}, 1},
        {"id count 0 may put its array at the record's end", header(0, {}), {}, {}, nullptr, 5, {kBehaviour}, 1},
        {"id count 0 with its array past the record's end", with_id_offset(header(0, {}), 124), {}, {}, kOutside, 5, {}, 1},
        {"id count 0 with a misaligned array", with_id_offset(header(0, {}), 6), {}, {}, kIdArray, 5, {}, 1},
        {"127 empty slots are the most an array holds", header(0, std::vector<std::uint32_t>(127, kEmpty)), {}, {}, nullptr, 5, {kBehaviour}, 1},
        {"128 ids are too many", header(0, std::vector<std::uint32_t>(128, kEmpty)), {}, {}, kTypeCount, 5, {}, 1},
        {"type 5 is no header type", header(5, {0}), {}, {}, kTypeCount, 5, {}, 1},
        {"a misaligned id array", with_id_offset(header(0, {30}), 122), {}, {}, kIdArray, 5, {}, 1},
        {"an id array inside the fixed header", with_id_offset(header(0, {30}), 116), {}, {}, kIdArray, 5, {}, 1},
        {"an id array running past the record", resized(header(0, {30, 30}), 124), {}, {}, kOutside, 5, {}, 1},
        {"a header shorter than its 120 fixed bytes", resized(header(0, {}), 119), {}, {}, kOutside, 5, {}, 1},
        {"type 0 ids are whole 32-bit record numbers", header(0, {0x10000 | 30}), {}, {}, kMissing, 5, {kBehaviour}, 1},
        {"a sprite id past the sprite records", header(1, {gp::stock::kSprites + 1}), {}, {}, kMissing, 5, {kBehaviour}, 1},
        {"type 4 with bit 15 names section 2, which lacks record 100", header(4, {0x8000 | 100}), {}, {}, kMissing, 5, {kBehaviour}, 1},
        {"type 4 keeps the low 15 bits: (4, 5) and (2, 5)", header(4, {0x10000 | 5, 0xFFFF8000 | 5}), {}, {}, nullptr, 7, {kBehaviour}, 1},
        {"an empty type 4 slot is skipped, not masked", header(4, {kEmpty}), {}, {}, nullptr, 5, {kBehaviour}, 1},
        {"a reached texture is validated", header(4, {kBrokenTexture}), {}, {}, "Texture has no frames.", 6, {kBehaviour}, 1},
        // Object maps and the object-type table.
        {"a map entry shorter than 8 bytes", {}, {}, raw_map(8, 24, 7), kMapBounds, 4, {}, 0},
        {"a map entry longer than its entry area", {}, {}, raw_map(8, 24, 16), kMapBounds, 4, {}, 0},
        {"an entry area past the decoded map", {}, {}, raw_map(16, 24, 8), kOutside, 4, {}, 0},
        {"an entry cut short by the end of the map", {}, {}, raw_map(4, 20, 8), kOutside, 4, {}, 0},
        {"a map decoding past 12,288 bytes", {}, {}, raw_map(8, 12'289, 8), kInflateLimit, 4, {}, 0},
        {"a map of exactly 12,288 bytes (type 0: header 30, model 30 with textures 30-34, animations 0-1)", {}, {},
         raw_map(8, 12'288, 8), nullptr, 12, {0}, 1},
        {"a type-table entry with bit 15", {}, 0x8000 | 30, {}, kNegative, 4, {}, 1},
        {"a type-table entry naming an absent header", {}, 0x7FFF, {}, kMissing, 4, {}, 1},
        // Models (each adds itself and its one texture) and their animations.
        {"128 animations pass", model_header(34), {}, {}, nullptr, 135, {kBehaviour}, 1},
        {"an animation range ending below its start", model_header(35), {}, {}, kRange, 7, {kBehaviour}, 1},
        {"129 animations", model_header(36), {}, {}, kRange, 7, {kBehaviour}, 1},
        {"frame count 0x7FFF passes", model_header(37), {}, {}, nullptr, 8, {kBehaviour}, 1},
        {"frame count 0x8000", model_header(38), {}, {}, kAnimation, 8, {kBehaviour}, 1},
        {"stored size = decoded size + 128 passes", model_header(39), {}, {}, nullptr, 8, {kBehaviour}, 1},
        {"stored size = decoded size + 129 (model 40's texture is the geometry's)", model_header(40), {}, {}, kAnimation,
         7, {kBehaviour}, 1},
        {"an animation decoding to 3 bytes", model_header(41), {}, {}, kOutside, 8, {kBehaviour}, 1},
        {"an animation range whose end has bit 15", model_header(42), {}, {}, kNegative, 7, {kBehaviour}, 1},
        {"a start with bit 15 fails before the end, past the table, is read", model_header(43), {}, {}, kNegative, 7,
         {kBehaviour}, 1},
    };
    return table;
}

// The stock image plus every fault of the table, each behind a map of its
// own; `maps[i]` is fault i's map. Fault types start at 400 (bit 8 set), so a
// walk that dropped bit 8 would reach a stock header instead.
struct FaultImage {
    std::unique_ptr<Image> image;
    std::vector<std::uint32_t> maps;
    std::vector<std::uint32_t> headers;  // fault i's placed header, when it has one
    std::uint32_t sum_500 = 0, sum_12 = 0, sum_13 = 0;  // maps of that many type-0 entries
    std::uint32_t bad_geometry = 0;
};

gp::Description fault_description(FaultImage& out) {
    gp::Description d = gp::stock_description("us.v77");
    auto& r = d.records;
    std::uint16_t next_type = 400;
    const auto add_map = [&](const Bytes& decoded) {
        r[21].push_back(compress_asset(decoded));
        return static_cast<std::uint32_t>(r[21].size() - 1);
    };
    const auto add_type = [&](std::uint16_t entry) {
        put16(r[35][0], 2 * std::size_t{next_type}, entry);
        return add_map(gp::write_object_map({next_type++}));
    };
    for (const Fault& fault : faults()) {
        if (fault.placed_header) {
            r[34].push_back(*fault.placed_header);
            out.headers.push_back(static_cast<std::uint32_t>(r[34].size() - 1));
            out.maps.push_back(add_type(static_cast<std::uint16_t>(out.headers.back())));
            continue;
        }
        out.headers.push_back(0);
        if (fault.entry) {
            out.maps.push_back(add_type(*fault.entry));
        } else {
            out.maps.push_back(add_map(*fault.map));
        }
    }
    out.sum_500 = add_map(gp::write_object_map(std::vector<std::uint16_t>(500, 0)));
    out.sum_12 = add_map(gp::write_object_map(std::vector<std::uint16_t>(12, 0)));
    out.sum_13 = add_map(gp::write_object_map(std::vector<std::uint16_t>(13, 0)));

    // Models 34..43 and their animation ranges: entry m is model m's first
    // animation, entry m + 1 its end; the table stops at entry 43.
    Bytes& table = r[30][0];
    const std::uint16_t entries[] = {131, 2, 131, 132, 133, 134, 135, 136, 0x8000};  // entries 35..43
    for (std::uint16_t entry : entries) table.insert(table.end(), {static_cast<std::uint8_t>(entry >> 8),
                                                                   static_cast<std::uint8_t>(entry)});
    for (std::uint32_t m = kFirstModel; m < kFirstModel + 10; ++m) r[29].push_back(test::write_model_record(gp::stock_model(m)));
    for (std::uint32_t a = 3; a <= 130; ++a) r[32].push_back(compress_asset(gp::stock_animation(a)));
    r[32].push_back(animation_with_frames(0x7FFF));                              // 131
    r[32].push_back(animation_with_frames(0x8000));                              // 132
    const std::size_t decoded = gp::stock_animation(0).size();
    r[32].push_back(resized(compress_asset(gp::stock_animation(0)), decoded + 128));  // 133: trailing bytes
    r[32].push_back(resized(compress_asset(gp::stock_animation(0)), decoded + 129));  // 134
    r[32].push_back(compress_asset(Bytes(3)));                                   // 135

    Bytes texture = test::write_texture({});
    texture[test::texture::kFrameCount] = 0;
    r[4].push_back(texture);  // kBrokenTexture

    test::CourseGeometry geometry = gp::stock_course_geometry(0);
    geometry.textures[0].width = 0;
    r[27].push_back(compress_asset(test::write_geometry(geometry)));
    out.bad_geometry = static_cast<std::uint32_t>(r[27].size() - 1);
    return d;
}

std::size_t fault_named(std::string_view property) {
    const auto& table = faults();
    const auto at = std::find_if(table.begin(), table.end(), [&](const Fault& f) { return f.property == property; });
    if (at == table.end()) throw std::invalid_argument("no such fault");
    return static_cast<std::size_t>(at - table.begin());
}

const FaultImage& faulty() {
    static const FaultImage built = [] {
        FaultImage out;
        out.image = std::make_unique<Image>(fault_description(out));
        return out;
    }();
    return built;
}

TEST(DependencyWalk, EachFaultStopsTheWalkWithItsSentence) {
    const FaultImage& f = faulty();
    for (std::size_t i = 0; i < faults().size(); ++i) {
        const Fault& fault = faults()[i];
        SCOPED_TRACE(fault.property);
        const DependencyReport report =
            inspect_track_dependencies(stock().view, f.image->view, course(0, 0, f.maps[i], kNone));
        EXPECT_EQ(report.blockers, blocked_by(fault.blocker));
        // What was gathered before the fault stays, the failing record with it.
        EXPECT_EQ(report.records.size(), fault.records);
        for (Key key : Keys{{23, 0}, {27, 0}, {2, 30}, {21, f.maps[i]}}) EXPECT_TRUE(reached(report, key));
        EXPECT_EQ(report.behaviours, fault.behaviours);
        EXPECT_EQ(report.placed_objects, fault.placed);
    }
}

// A fault deep in the second map keeps the whole first map's results.
TEST(DependencyWalk, AFailureKeepsEverythingGatheredBeforeIt) {
    const FaultImage& f = faulty();
    const std::size_t fault = fault_named("129 animations");  // model 36
    const std::uint32_t map = f.maps[fault];
    const std::uint32_t placed = f.headers[fault];
    const DependencyReport report = inspect_track_dependencies(stock().view, f.image->view, course(0, 0, 0, map));
    EXPECT_EQ(report.blockers, std::vector<std::string>{kRange});
    EXPECT_EQ(keys_of(report), (Keys{{2, 30}, {2, 31}, {2, 32}, {2, 33}, {2, 34}, {2, 36}, {4, 12}, {4, 13},
                                     {4, 14}, {4, 15}, {12, 1}, {12, 2}, {21, 0}, {21, map}, {23, 0}, {27, 0}, {29, 30}, {29, 36}, {32, 0}, {32, 1},
                                     {34, 30}, {34, 31}, {34, 32}, {34, placed}}));
    EXPECT_EQ(report.behaviours, (std::set<std::uint32_t>{0, 1, 2, kBehaviour}));
    EXPECT_EQ(report.placed_objects, 4u);
    EXPECT_TRUE(find(report, {29, 36})->changed);
    EXPECT_FALSE(find(report, {21, 0})->changed);
}

// 512 entries over both maps pass; the 513th fails, and is counted.
TEST(DependencyWalk, PlacedObjectsAreBoundedOverBothMaps) {
    const FaultImage& f = faulty();
    const DependencyReport pass = inspect_track_dependencies(stock().view, f.image->view, course(0, 0, f.sum_500, f.sum_12));
    EXPECT_EQ(pass.blockers, std::vector<std::string>{});
    EXPECT_EQ(pass.placed_objects, 512u);

    const DependencyReport fail = inspect_track_dependencies(stock().view, f.image->view, course(0, 0, f.sum_500, f.sum_13));
    EXPECT_EQ(fail.blockers, std::vector<std::string>{kMapBounds});
    EXPECT_EQ(fail.placed_objects, 513u);
    EXPECT_EQ(keys_of(fail), (Keys{{2, 30}, {2, 31}, {2, 32}, {2, 33}, {2, 34}, {21, f.sum_500}, {21, f.sum_13},
                                   {23, 0}, {27, 0}, {29, 30}, {32, 0}, {32, 1}, {34, 30}}));
}

// A failing geometry leaves the level header and itself, changed or not.
TEST(DependencyWalk, AFailingGeometryIsListedWithItsSentence) {
    const FaultImage& f = faulty();
    for (const Image* source : std::initializer_list<const Image*>{&stock(), f.image.get()}) {
        const bool changed = source == &stock();
        SCOPED_TRACE(changed ? "new geometry" : "unchanged geometry");
        const DependencyReport report =
            inspect_track_dependencies(source->view, f.image->view, course(0, f.bad_geometry, 0, 1));
        EXPECT_EQ(report.blockers, std::vector<std::string>{kTextureEntry});
        ASSERT_EQ(keys_of(report), (Keys{{23, 0}, {27, f.bad_geometry}}));
        EXPECT_FALSE(report.records[0].changed);
        EXPECT_EQ(report.records[1].changed, changed);
        EXPECT_EQ(report.placed_objects, 0u);
    }
}

// Roots naming records the patched image lacks.
TEST(DependencyWalk, MissingRootsAreBlockers) {
    struct Case {
        const char* property;
        Root root;
        Keys records;
    };
    const Case cases[] = {
        {"an absent level header", course(50, 0, 0, 1), {}},
        {"an absent geometry", course(0, 8, 0, 1), {{23, 0}}},
        {"an absent collectables map", course(0, 0, kNone, 16), {{2, 30}, {23, 0}, {27, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const DependencyReport report = inspect_track_dependencies(stock().view, stock().view, c.root);
        EXPECT_EQ(report.blockers, std::vector<std::string>{kMissing});
        EXPECT_EQ(keys_of(report), c.records);
    }
}

// ---------------------------------------------------------------- capacity

// 64 type-4 headers naming 8,124 new 2D textures: with the level header,
// geometry, its texture and the map, exactly 8,192 records.
TEST(DependencyWalk, AtMost8192RecordsAreVisited) {
    gp::Description d = gp::stock_description("us.v77");
    auto& r = d.records;
    test::TextureDescription small;
    small.frames[0].width = 2;
    small.frames[0].height = 2;
    const Bytes texture = test::write_texture(small);
    constexpr std::uint32_t kHeaders = 64;
    constexpr std::uint32_t kTextures = 8'124;
    const auto first_texture = static_cast<std::uint32_t>(r[4].size());
    r[4].insert(r[4].end(), kTextures, texture);
    std::vector<std::uint16_t> types;
    for (std::uint32_t h = 0; h < kHeaders; ++h) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t t = h * 127; t < std::min(kTextures, (h + 1) * 127); ++t) ids.push_back(first_texture + t);
        r[34].push_back(header(4, ids));
        const auto type = static_cast<std::uint16_t>(400 + h);
        put16(r[35][0], 2 * std::size_t{type}, static_cast<std::uint16_t>(r[34].size() - 1));
        types.push_back(type);
    }
    r[21].push_back(compress_asset(gp::write_object_map(types)));
    const auto map = static_cast<std::uint32_t>(r[21].size() - 1);
    const Image image(std::move(d));

    const DependencyReport full = inspect_track_dependencies(image.view, image.view, course(0, 0, map, kNone));
    EXPECT_EQ(full.blockers, std::vector<std::string>{});
    EXPECT_EQ(full.records.size(), 8'192u);
    EXPECT_TRUE(reached(full, {4, first_texture + kTextures - 1}));

    // Any further record is the 8,193rd and is not listed: stock map 1, or a
    // map the image lacks (the bound is checked before presence).
    for (std::uint32_t extra : {1u, map + 1}) {
        SCOPED_TRACE(extra);
        const DependencyReport over = inspect_track_dependencies(image.view, image.view, course(0, 0, map, extra));
        EXPECT_EQ(over.blockers, std::vector<std::string>{kCapacity});
        EXPECT_EQ(over.records.size(), 8'192u);
        EXPECT_FALSE(reached(over, {21, extra}));
    }
}

}  // namespace
}  // namespace zuv::mods

#include "tests/gamepak/synthetic_courses.h"

#include <functional>
#include <stdexcept>

#include "tests/gamepak/synthetic_audio.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"

namespace zuv::test::gamepak {
namespace {

constexpr std::uint32_t kShiftedTextureUsV77 = 400;
constexpr std::uint32_t kInsertedTexture = 398;  // one of "us.v80"'s own
constexpr std::uint32_t kFirstSpanningTexture = 392;
constexpr std::uint32_t kMissingTexture = 5000;
constexpr std::uint32_t kUnplacedObjectType = 511;
constexpr std::size_t kBehaviourByte = 84;
constexpr std::size_t kMusicByte = 82;
constexpr std::size_t kRevisionByte = 83;

std::uint32_t be16_at(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes.at(offset)} << 8 | bytes.at(offset + 1);
}

std::uint32_t be32_at(const Bytes& bytes, std::size_t offset) {
    return be16_at(bytes, offset) << 16 | be16_at(bytes, offset + 2);
}

// The section-34 record holding the object header of `type`.
std::uint32_t header_of_type(const Description& description, std::uint16_t type) {
    return be16_at(description.records[35].at(0), 2 * std::size_t{type});
}

// Whether the header shows this sprite and nothing else.
bool shows_only_sprite(const Bytes& header, std::uint32_t sprite) {
    const std::uint32_t type = header.at(83);
    const std::uint32_t count = header.at(85);
    if (type < 1 || type > 3 || count == 0) return false;
    const std::size_t ids = be32_at(header, 16);
    if (be32_at(header, ids) != sprite) return false;
    for (std::size_t i = 1; i < count; ++i)
        if (be32_at(header, ids + 4 * i) != kTerminator) return false;
    return true;
}

// The object type a variant's course places, showing `kCourseSprite` alone.
std::uint16_t sprite_object_type(const Description& description) {
    const std::size_t types = description.records[35].at(0).size() / 2;
    for (std::size_t type = 0; type < types; ++type) {
        const auto t = static_cast<std::uint16_t>(type);
        const std::uint32_t header = header_of_type(description, t);
        if (header < description.records[34].size() && shows_only_sprite(description.records[34][header], kCourseSprite))
            return t;
    }
    throw std::invalid_argument("no stock object type shows the course sprite alone");
}

// Geometry of one more segment than the stock course's.
void change_geometry(Description& description, std::uint32_t course) {
    CourseGeometry geometry = stock_course_geometry(course);
    geometry.segments.push_back(CourseSegment::strip(3, 0));
    description.records[27].at(course) = compress_asset(write_geometry(geometry));
}

// The course's object maps place one object each, showing `kCourseSprite`.
void place_sprite(Description& description, std::uint32_t course) {
    const Bytes map = compress_asset(write_object_map({sprite_object_type(description)}));
    description.records[21].at(stock::object_map(course)) = map;
    if (stock::collectables(course) != stock::kNoMap) description.records[21].at(stock::collectables(course)) = map;
}

// The course shows `kCourseSprite` with `count` frames from `first` on.
void show_frames(Description& description, std::uint32_t course, std::uint32_t first, std::uint8_t count) {
    place_sprite(description, course);
    description.records[12].at(kCourseSprite) = write_sprite({static_cast<std::uint16_t>(first), {0, count}});
}

std::uint32_t shifted_texture(std::string_view revision) {
    return revision == "us.v80" ? kShiftedTextureUsV77 + static_cast<std::uint32_t>(kUsV80ExtraTextures2d)
                                : kShiftedTextureUsV77;
}

void write_music(Description& description, const InstrumentBankDescription& bank) {
    InstrumentBankBytes bytes = write_instrument_bank(bank);
    description.records[39].at(stock::kMusicBank) = std::move(bytes.control);
    description.records[39].at(stock::kMusicSamples) = std::move(bytes.samples);
}

using Change = std::function<void(Description&, std::string_view revision)>;

struct Entry {
    CourseVariant variant;
    Change change;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = {
        {{"course-geometry-textures", 2, "new geometry, its 3D texture and 2D texture 12 repainted"},
         [](Description& d, std::string_view) {
             change_geometry(d, 2);
             repaint_texture(d.records[2].at(stock_course_geometry(2).textures.at(0).id));
             place_sprite(d, 2);
             repaint_texture(d.records[4].at(12));
         }},
        {{"course-revision-byte", 2, "level header byte 83 set by the mod"},
         [](Description& d, std::string_view) { d.records[23].at(2).at(kRevisionByte) = 0x55; }},
        {{"course-shifted-texture", 3, "a sprite over the repainted 2D texture 400 of us.v77 (410 of us.v80)"},
         [](Description& d, std::string_view revision) {
             show_frames(d, 3, shifted_texture(revision), 1);
             repaint_texture(d.records[4].at(shifted_texture(revision)));
         }},
        {{"course-inserted-texture", 3, "a sprite over 2D texture 398, one of us.v80's own"},
         [](Description& d, std::string_view) { show_frames(d, 3, kInsertedTexture, 1); }},
        {{"course-spanning-sprite", 3, "a sprite over 2D textures 392 to 395"},
         [](Description& d, std::string_view) { show_frames(d, 3, kFirstSpanningTexture, 4); }},
        {{"course-appended-texture", 3, "a sprite over a 2D texture appended past the native count"},
         [](Description& d, std::string_view) {
             const auto appended = static_cast<std::uint32_t>(d.records[4].size());
             d.records[4].push_back(d.records[4].at(12));
             repaint_texture(d.records[4].back());
             show_frames(d, 3, appended, 1);
         }},
        {{"course-missing-texture", 3, "a sprite over a 2D texture nobody has"},
         [](Description& d, std::string_view) { show_frames(d, 3, kMissingTexture, 1); }},
        {{"course-object-header", 2, "the placed object's header given another behaviour"},
         [](Description& d, std::string_view) {
             place_sprite(d, 2);
             Bytes& header = d.records[34].at(header_of_type(d, sprite_object_type(d)));
             header.at(kBehaviourByte) = static_cast<std::uint8_t>(header.at(kBehaviourByte) + 1);
         }},
        {{"course-object-types", 2, "new geometry, and an unplaced object type given another header"},
         [](Description& d, std::string_view) {
             change_geometry(d, 2);
             Bytes& table = d.records[35].at(0);
             put16(table, 2 * kUnplacedObjectType,
                   static_cast<std::uint16_t>(header_of_type(d, kUnplacedObjectType) + 1));
         }},
        {{"course-header-layout", 2, "a level header four bytes longer"},
         [](Description& d, std::string_view) {
             Bytes& header = d.records[23].at(2);
             header.resize(header.size() + 4);
         }},
        {{"course-music", 2,
          "new geometry of courses 2, 5 and 6 (music 2, 0 and 1), and new sequences 0 and 2, the second longer"},
         [](Description& d, std::string_view) {
             for (std::uint32_t course : {2u, 5u, 6u}) change_geometry(d, course);
             SequenceBankDescription bank = stock_sequence_bank();
             bank.sequences.at(0).seed ^= 0x0F;
             bank.sequences.at(2).seed ^= 0x0F;
             bank.sequences.at(2).length += 51;
             d.records[39].at(stock::kSequenceBank) = write_sequence_bank(bank);
         }},
        {{"course-music-equivalent-instruments", 2, "new geometry, and the music's instruments laid out anew"},
         [](Description& d, std::string_view) {
             change_geometry(d, 2);
             InstrumentBankDescription bank = stock_music_bank();
             bank.reversed = true;
             bank.gap = 3;
             bank.filler = 0xEE;
             write_music(d, bank);
         }},
        {{"course-music-instruments", 2, "new geometry, and a music sound panned elsewhere"},
         [](Description& d, std::string_view) {
             change_geometry(d, 2);
             InstrumentBankDescription bank = stock_music_bank();
             bank.sounds.at(0).pan = static_cast<std::uint8_t>(bank.sounds.at(0).pan + 1);
             write_music(d, bank);
         }},
        {{"course-music-expanded", 2, "new geometry, and one more music sequence"},
         [](Description& d, std::string_view) {
             change_geometry(d, 2);
             SequenceBankDescription bank = stock_sequence_bank();
             bank.sequences.push_back(bank.sequences.back());
             d.records[39].at(stock::kSequenceBank) = write_sequence_bank(bank);
         }},
        {{"course-absent-music", 2, "a music byte naming no sequence"},
         [](Description& d, std::string_view) { d.records[23].at(2).at(kMusicByte) = 200; }},
        {{"course-audio-layout", 2, "new geometry, and one more audio record"},
         [](Description& d, std::string_view) {
             change_geometry(d, 2);
             d.records[39].push_back(d.records[39].back());
         }},
        {{"course-broken-geometry", 2, "geometry that fails validation"},
         [](Description& d, std::string_view) { d.records[27].at(2) = compress_asset(patterned(27, 2, 96)); }},
    };
    return table;
}

}  // namespace

const std::vector<CourseVariant>& course_variants() {
    static const std::vector<CourseVariant> variants = [] {
        std::vector<CourseVariant> all;
        for (const Entry& entry : entries()) all.push_back(entry.variant);
        return all;
    }();
    return variants;
}

std::optional<Description> course_variant(std::string_view name, std::string_view revision) {
    if (name == kSkewedRetailVariant) {
        Description description = stock_description(revision);
        repaint_texture(description.records[4].at(12));
        return description;
    }
    for (const Entry& entry : entries()) {
        if (entry.variant.name != name) continue;
        Description description = stock_description(revision);
        entry.change(description, revision);
        return description;
    }
    return std::nullopt;
}

}  // namespace zuv::test::gamepak

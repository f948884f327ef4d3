#include "tests/gamepak/synthetic_courses.h"

#include <algorithm>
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
constexpr std::uint32_t kNewSegment = 3;  // triangles of the segment new geometry adds

// Whether the header shows this sprite and nothing else.
bool shows_only_sprite(const ObjectHeader& header, std::uint32_t sprite) {
    if (header.type < 1 || header.type > 3 || header.ids.empty() || header.ids[0] != sprite) return false;
    return std::all_of(header.ids.begin() + 1, header.ids.end(), [](std::uint32_t id) { return id == kTerminator; });
}

// The object type a variant's course places: the first whose stock header
// shows `kCourseSprite` alone.
std::uint16_t sprite_object_type() {
    for (std::uint32_t type = 0; type < stock::kObjectTypes; ++type)
        if (shows_only_sprite(stock_object_header(stock_type_header(type)), kCourseSprite))
            return static_cast<std::uint16_t>(type);
    throw std::invalid_argument("no stock object type shows the course sprite alone");
}

// The course's object maps place one object each, showing `kCourseSprite`.
void place_sprite(Description& description, std::uint32_t course) {
    const Bytes map = compress_asset(write_object_map({sprite_object_type()}));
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
    std::string_view name;
    Change change;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = {
        // Course 2: new geometry, its 3D texture and 2D texture 12 repainted.
        {"course-geometry-textures",
         [](Description& d, std::string_view) {
             grow_course(d, 2, kNewSegment);
             repaint_texture(d.records[2].at(stock_course_geometry(2).textures.at(0).id));
             place_sprite(d, 2);
             repaint_texture(d.records[4].at(12));
         }},
        // Course 2: level header byte 83 set by the mod.
        {"course-revision-byte",
         [](Description& d, std::string_view) { d.records[23].at(2).at(kRevisionByte) = 0x55; }},
        // Course 3: a sprite over the repainted 2D texture 400 of us.v77 (410 of us.v80).
        {"course-shifted-texture",
         [](Description& d, std::string_view revision) {
             show_frames(d, 3, shifted_texture(revision), 1);
             repaint_texture(d.records[4].at(shifted_texture(revision)));
         }},
        // Course 3: a sprite over 2D texture 398, one of us.v80's own.
        {"course-inserted-texture",
         [](Description& d, std::string_view) { show_frames(d, 3, kInsertedTexture, 1); }},
        // Course 3: a sprite over 2D textures 392 to 395.
        {"course-spanning-sprite",
         [](Description& d, std::string_view) { show_frames(d, 3, kFirstSpanningTexture, 4); }},
        // Course 3: a sprite over a 2D texture appended past the native count.
        {"course-appended-texture",
         [](Description& d, std::string_view) {
             const auto appended = static_cast<std::uint32_t>(d.records[4].size());
             d.records[4].push_back(d.records[4].at(12));
             repaint_texture(d.records[4].back());
             show_frames(d, 3, appended, 1);
         }},
        // Course 3: a sprite over a 2D texture nobody has.
        {"course-missing-texture",
         [](Description& d, std::string_view) { show_frames(d, 3, kMissingTexture, 1); }},
        // Course 2: the placed object's header given another behaviour.
        {"course-object-header",
         [](Description& d, std::string_view) {
             place_sprite(d, 2);
             Bytes& header = d.records[34].at(stock_type_header(sprite_object_type()));
             header.at(kBehaviourByte) = static_cast<std::uint8_t>(header.at(kBehaviourByte) + 1);
         }},
        // Course 2: new geometry, and an unplaced object type given another header.
        {"course-object-types",
         [](Description& d, std::string_view) {
             grow_course(d, 2, kNewSegment);
             const std::uint32_t other = stock_type_header(kUnplacedObjectType) + 1;
             put16(d.records[35].at(0), 2 * kUnplacedObjectType, static_cast<std::uint16_t>(other));
         }},
        // Course 2: a level header four bytes longer.
        {"course-header-layout",
         [](Description& d, std::string_view) {
             Bytes& header = d.records[23].at(2);
             header.resize(header.size() + 4);
         }},
        // Course 2: new geometry of courses 2, 5 and 6 (music 2, 0 and 1), and new
        // sequences 0 and 2, the second longer.
        {"course-music",
         [](Description& d, std::string_view) {
             for (std::uint32_t course : {2u, 5u, 6u}) grow_course(d, course, kNewSegment);
             SequenceBankDescription bank = stock_sequence_bank();
             bank.sequences.at(0).seed ^= 0x0F;
             bank.sequences.at(2).seed ^= 0x0F;
             bank.sequences.at(2).length += 51;
             d.records[39].at(stock::kSequenceBank) = write_sequence_bank(bank);
         }},
        // Course 2: new geometry, and the music's instruments laid out anew.
        {"course-music-equivalent-instruments",
         [](Description& d, std::string_view) {
             grow_course(d, 2, kNewSegment);
             InstrumentBankDescription bank = stock_music_bank();
             bank.reversed = true;
             bank.gap = 3;
             bank.filler = 0xEE;
             write_music(d, bank);
         }},
        // Course 2: new geometry, and a music sound panned elsewhere.
        {"course-music-instruments",
         [](Description& d, std::string_view) {
             grow_course(d, 2, kNewSegment);
             InstrumentBankDescription bank = stock_music_bank();
             bank.sounds.at(0).pan = static_cast<std::uint8_t>(bank.sounds.at(0).pan + 1);
             write_music(d, bank);
         }},
        // Course 2: new geometry, and one more music sequence.
        {"course-music-expanded",
         [](Description& d, std::string_view) {
             grow_course(d, 2, kNewSegment);
             SequenceBankDescription bank = stock_sequence_bank();
             bank.sequences.push_back(bank.sequences.back());
             d.records[39].at(stock::kSequenceBank) = write_sequence_bank(bank);
         }},
        // Course 2: a music byte naming no sequence.
        {"course-absent-music",
         [](Description& d, std::string_view) { d.records[23].at(2).at(kMusicByte) = 200; }},
        // Course 2: new geometry, and one more audio record.
        {"course-audio-layout",
         [](Description& d, std::string_view) {
             grow_course(d, 2, kNewSegment);
             d.records[39].push_back(d.records[39].back());
         }},
        // Course 2: geometry that fails validation.
        {"course-broken-geometry",
         [](Description& d, std::string_view) { d.records[27].at(2) = compress_asset(patterned(27, 2, 96)); }},
    };
    return table;
}

}  // namespace

std::optional<Description> course_variant(std::string_view name, std::string_view revision) {
    if (name == kSkewedRetailVariant) {
        Description description = stock_description(revision);
        repaint_texture(description.records[4].at(12));
        return description;
    }
    for (const Entry& entry : entries()) {
        if (entry.name != name) continue;
        Description description = stock_description(revision);
        entry.change(description, revision);
        return description;
    }
    return std::nullopt;
}

}  // namespace zuv::test::gamepak

#include "mods/legacy_track_materialize.h"

#include <algorithm>
#include <map>
#include <set>

#include "mods/known_mod_catalogue.h"
#include "mods/legacy_audio_bank.h"
#include "mods/legacy_mod_dependencies.h"
#include "mods/legacy_mod_geometry.h"

namespace zuv::mods {
namespace {

// "us.v80" inserted ten 2D textures here; every later one moved up by ten.
constexpr std::uint32_t kFirstInsertedTexture = 394;
constexpr std::uint32_t kInsertedTextures = 10;
constexpr std::string_view kInsertingRevision = "us.v80";

constexpr std::uint32_t kTextures3d = 2;
constexpr std::uint32_t kTextures2d = 4;
constexpr std::uint32_t kSprites = 12;
constexpr std::uint32_t kLevelHeaders = 23;
constexpr std::uint32_t kModels = 29;
constexpr std::uint32_t kModelAnimations = 30;
constexpr std::uint32_t kObjectHeaders = 34;
constexpr std::uint32_t kObjectTypes = 35;
constexpr std::uint32_t kAudio = 39;

constexpr std::uint32_t kMusicInstruments = 0;
constexpr std::uint32_t kMusicSamples = 1;
constexpr std::uint32_t kSequenceBank = 5;
constexpr std::size_t kAudioRecords = 8;
constexpr std::size_t kMusicByte = 82;

// The level-header bytes whose values belong to a revision, not to a course.
struct HeaderRange {
    std::size_t offset;
    std::size_t length;
};
constexpr HeaderRange kRevisionRanges[] = {{83, 1}, {114, 2}, {168, 4}, {185, 1}, {196, 4}};

// The course `carrier` of a package that qualifies for preparation.
const Root& qualified_course(const Analysis& analysis, std::uint32_t carrier) {
    if (!analysis.blockers.empty()) throw Error("This package has no qualified offline preparation profile.");
    const auto root = std::find_if(analysis.tracks.begin(), analysis.tracks.end(),
                                   [&](const Root& track) { return track.carrier == carrier; });
    if (root == analysis.tracks.end() || !root->blockers.empty())
        throw Error("Selected custom track failed its structural checks.");
    return *root;
}

// Whether the stock bank holds exactly these bytes as (section, record).
bool stock_holds(const AssetBank& stock, std::uint32_t section, std::uint32_t record, ByteSpan bytes) {
    return record < stock.record_count(section) && same_bytes(stock.record(section, record), bytes);
}

// Carrying a course across revisions relies on both revisions naming the
// same object types and model animations, and on the course leaving them be.
void prove_identity_tables(const AssetBank& stock, const AssetImage& source, const AssetImage& patched) {
    for (std::uint32_t section : {kObjectTypes, kModelAnimations}) {
        const ByteSpan native = stock.stock_section(section);
        if (!same_bytes(native, source.sections()[section]) ||
            !same_bytes(source.sections()[section], patched.sections()[section]))
            throw Error("Track changes object/animation identities that need a native revision adapter.");
    }
}

// Every 2D texture both revisions have must be the same texture once mapped,
// or the mapping would carry a course onto other artwork.
void prove_texture_mapping(const AssetBank& stock, const AssetImage& source, const std::string& from) {
    const std::vector<ByteSpan>& textures = source.records(kTextures2d);
    for (std::uint32_t j = 0; j < textures.size(); ++j) {
        if (from == kInsertingRevision && j >= kFirstInsertedTexture && j < kFirstInsertedTexture + kInsertedTextures)
            continue;
        if (!stock_holds(stock, kTextures2d, map_texture(j, from, stock.revision), textures[j]))
            throw Error("Native revision texture mapping did not match the verified source assets.");
    }
}

// The catalogue row's fixed extras: its model, its 2D textures, and the
// model's 3D textures the mod changed.
void select_catalogue_extras(const Analysis& analysis, const AssetImage& source, const AssetImage& patched,
                             std::set<RecordKey>& selected) {
    const KnownModEntry* row = find_known_mod(analysis.target_sha256);
    if (row == nullptr || !row->extra_records || row->profile != analysis.profile) return;
    const ExtraRecords& extras = *row->extra_records;
    selected.insert({kModels, extras.model});
    for (std::uint32_t texture : extras.textures_2d) {
        validate_texture_record(patched.record(kTextures2d, texture));
        selected.insert({kTextures2d, texture});
    }
    const std::vector<ByteSpan>& before = source.records(kTextures3d);
    for (std::uint32_t texture : inspect_model_textures(patched.record(kModels, extras.model))) {
        const ByteSpan mine = patched.record(kTextures3d, texture);
        if (texture < before.size() && same_bytes(before[texture], mine)) continue;
        validate_texture_record(mine);
        selected.insert({kTextures3d, texture});
    }
}

std::set<RecordKey> select_records(const Analysis& analysis, const Root& root, const DependencyReport& report,
                                   const AssetBank& stock, const AssetImage& source, const AssetImage& patched,
                                   bool remapping) {
    std::set<RecordKey> selected;
    for (const DependencyRecord& reached : report.records) {
        if (reached.section == kObjectHeaders) {
            // Object behaviour is the native game's: a course may only place
            // objects exactly as the native revision defines them.
            if (!stock_holds(stock, kObjectHeaders, reached.record, patched.record(kObjectHeaders, reached.record)))
                throw Error("Track object behaviour/header changes require a native adapter.");
            continue;
        }
        if (reached.changed || remapping) selected.insert({reached.section, reached.record});
    }
    select_catalogue_extras(analysis, source, patched, selected);
    selected.insert({kLevelHeaders, root.carrier});
    return selected;
}

// A sprite names its frames by first texture and count, so they must stay
// consecutive in the native numbering.
void map_sprite(Bytes& sprite, const std::string& from, const std::string& to) {
    const std::vector<std::uint32_t> frames = inspect_sprite_textures(sprite);
    const std::uint32_t first = map_texture(be16(sprite, 0), from, to);
    for (std::size_t j = 0; j < frames.size(); ++j)
        if (map_texture(frames[j], from, to) != first + j)
            throw Error("Sprite spans a revision-specific texture insertion.");
    put_be16(sprite, 0, static_cast<std::uint16_t>(first));
}

// The native revision's own level-header bytes, except where the mod chose
// its own values.
void map_level_header(Bytes& header, ByteSpan source_header, ByteSpan native_header) {
    if (source_header.size() != header.size() || native_header.size() != header.size())
        throw Error("Level header layout differs between revisions.");
    for (const HeaderRange& range : kRevisionRanges) {
        const ByteSpan mine = slice(header, range.offset, range.length);
        if (!same_bytes(mine, slice(source_header, range.offset, range.length))) continue;
        const ByteSpan native = slice(native_header, range.offset, range.length);
        std::copy(native.begin(), native.end(), header.begin() + static_cast<std::ptrdiff_t>(range.offset));
    }
}

RecordMap carry_over(const std::set<RecordKey>& selected, const AssetBank& stock, const AssetImage& source,
                     const AssetImage& patched, const std::string& from, bool remapping) {
    RecordMap overrides;
    for (const RecordKey& key : selected) {
        const ByteSpan record = patched.record(key.section, key.record);
        Bytes bytes(record.begin(), record.end());
        RecordKey target = key;
        if (remapping) {
            if (key.section == kTextures2d) target.record = map_texture(key.record, from, stock.revision);
            if (key.section == kSprites) map_sprite(bytes, from, stock.revision);
            if (key.section == kLevelHeaders)
                map_level_header(bytes, source.record(kLevelHeaders, key.record),
                                 stock.record(kLevelHeaders, key.record));
        }
        // What the native bank already holds needs no replacing; the level
        // header is the course's own and always is.
        if (key.section != kLevelHeaders && same_bytes(bytes, stock.record(target.section, target.record)))
            continue;
        if (overrides.contains(target)) throw Error("Two imported assets collide after revision mapping.");
        overrides.emplace(target, std::move(bytes));
    }
    return overrides;
}

// A course's own music replaces its one sequence inside the native sequence
// bank; everything else the native game plays stays native.
void carry_music(const Root& root, const AssetBank& stock, const AssetImage& source, const AssetImage& patched,
                 RecordMap& overrides) {
    const std::vector<ByteSpan>& before = source.records(kAudio);
    const std::vector<ByteSpan>& after = patched.records(kAudio);
    if (before.size() != after.size() || before.size() < kAudioRecords)
        throw Error("Audio bank layout requires an additional runtime adapter.");
    if (!same_bytes(before[kMusicInstruments], after[kMusicInstruments]) ||
        !same_bytes(before[kMusicSamples], after[kMusicSamples])) {
        if (!equivalent_music_banks(before[kMusicInstruments], before[kMusicSamples], after[kMusicInstruments],
                                    after[kMusicSamples]))
            throw Error("Custom music changes instruments; a voice-lifetime adapter is required.");
    }
    const ByteSpan native_bank = stock.record(kAudio, kSequenceBank);
    const SequenceDirectory native = inspect_sequence_directory(native_bank);
    const SequenceDirectory mine = inspect_sequence_directory(after[kSequenceBank]);
    if (native.records.size() != mine.records.size())
        throw Error("Expanded music IDs require their own runtime adapter.");
    const std::uint32_t music = slice(patched.record(kLevelHeaders, root.carrier), kMusicByte, 1)[0];
    if (music >= mine.records.size()) throw Error("Track references an absent music sequence.");
    // Sequence 0 is never the course's own to replace.
    if (music == 0 || native.records[music].sha256 == mine.records[music].sha256) return;
    const SequenceRecord& sequence = mine.records[music];
    const ByteSpan replacement = slice(after[kSequenceBank], sequence.offset, sequence.length);
    overrides[{kAudio, kSequenceBank}] =
        build_sequence_bank(native_bank, {{music, Bytes(replacement.begin(), replacement.end())}},
                            native.max_padded_length);
}

}  // namespace

std::uint32_t map_texture(std::uint32_t texture, std::string_view from, std::string_view to) {
    if (from == to || texture < kFirstInsertedTexture) return texture;
    if (from != kInsertingRevision) return texture + kInsertedTextures;
    if (texture < kFirstInsertedTexture + kInsertedTextures)
        throw Error("This mod uses a v 1.1-only 2D asset with no v 1.0 equivalent.");
    return texture - kInsertedTextures;
}

TrackMaterialization prepare_track_bank(Bytes source_image, ByteSpan patched_image, const std::string& patch_sha256,
                                        std::uint32_t track_carrier, Bytes native_image) {
    canonicalize_rom(source_image);
    const PatchViews views(source_image, patched_image);
    const Analysis analysis = analyze(views, patch_sha256);
    qualified_course(analysis, track_carrier);  // refused before any stock bank is made
    // The source image stays viewed by `views`: its stock bank takes a copy.
    return prepare_track_bank(views, analysis, track_carrier,
                              AssetBank::stock(native_image.empty() ? Bytes(source_image) : std::move(native_image)));
}

TrackMaterialization prepare_track_bank(const PatchViews& views, const Analysis& analysis, std::uint32_t track_carrier,
                                        std::shared_ptr<const AssetBank> stock) {
    const Root& root = qualified_course(analysis, track_carrier);
    const AssetImage& source = views.source_view;
    const AssetImage& patched = views.target_view;

    const bool remapping = stock->revision != analysis.source_revision;
    if (remapping) {
        prove_identity_tables(*stock, source, patched);
        prove_texture_mapping(*stock, source, analysis.source_revision);
    }
    const DependencyReport report = inspect_track_dependencies(source, patched, root);
    if (!report.blockers.empty()) throw Error("Selected track dependency: " + report.blockers.front());

    const std::set<RecordKey> selected = select_records(analysis, root, report, *stock, source, patched, remapping);
    RecordMap overrides = carry_over(selected, *stock, source, patched, analysis.source_revision, remapping);
    carry_music(root, *stock, source, patched, overrides);

    TrackMaterialization track;
    track.carrier = root.carrier;
    track.geometry = root.geometry;
    track.object_map = root.object_map;
    track.collectables = root.collectables;
    track.race_type = root.race_type;
    track.vehicles = root.vehicles;
    track.name = root.name;
    track.id = root.id;
    track.blockers = root.blockers;
    for (const auto& entry : overrides) track.records.push_back(entry.first);
    track.bank = AssetBank::derive(stock, root.id, std::move(overrides));
    track.asset_directory = AssetDirectory::build(track.bank);
    return track;
}

}  // namespace zuv::mods

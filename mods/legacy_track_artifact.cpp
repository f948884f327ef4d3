/*
 * Saves a prepared course to a directory and loads it back only if it still matches the Game Pak
 * it was made for. Writing checks the course, stores each distinct record content as one blob and
 * puts the manifest last. Reading goes the other way: manifest, course fields, then blobs, from
 * which the bank is derived again over `base` and compared with the recorded digest. Both
 * directions share `validate_record`, `known_profile` and the size limits, so a change to one of
 * them also affects artifacts already on disk.
 */
#include "mods/legacy_track_artifact.h"

#include <set>

#include <nlohmann/json.hpp>

#include "mods/known_mod_catalogue.h"
#include "mods/legacy_audio_bank.h"
#include "mods/legacy_mod_geometry.h"
#include "mods/prepared_artifact.h"

namespace zuv::mods {
namespace {

using nlohmann::json;

constexpr ArtifactKind kTrackArtifact{
    "track.json",
    "Prepared content must be stored in an ordinary directory.",
    "Prepared content must not overwrite an existing directory.",
    "Invalid prepared-content text field.",
    "Prepared content nesting exceeds its limit.",
    "Prepared content manifest is too large.",
    "Prepared manifest must not be a link.",
    "Prepared content manifest failed its integrity check.",
};

// The reader demands equality for both numbers, so raising either one makes it refuse the
// artifacts written before.
constexpr std::uint32_t kSchema = 1;
constexpr std::uint32_t kAdapter = 1;
constexpr std::size_t kRecordLimit = 4'096;
constexpr std::uint64_t kRecordBytes = 67'108'864;
constexpr std::uint64_t kStoredBytes = 268'435'456;
constexpr std::size_t kGeometryInflateLimit = 4'194'304;
constexpr std::size_t kLevelHeaderBytes = 196;
constexpr std::uint32_t kNone = 0xFFFF;

constexpr std::uint32_t kCourseMaps = 21;
constexpr std::uint32_t kLevelHeaders = 23;
constexpr std::uint32_t kGeometry = 27;

constexpr const char* kRefusedTrack = "Only a reviewed, internally consistent track can be prepared.";
constexpr const char* kOutOfRange = "Prepared course metadata is out of range.";
constexpr const char* kBadDescriptor = "Prepared record descriptor is invalid or exceeds its budget.";
constexpr const char* kHeaderDisagrees = "Prepared course header disagrees with its catalogue metadata.";

// A derived bank gives its parent's digest, a bank without a parent its own; the reader compares
// the result with the digest of the bank it receives as `base`.
std::string base_digest(const AssetBank& bank) { return bank.parent ? bank.parent->digest : bank.digest; }

// The null test has to stand before the use of `track.bank->scope`. The scope must equal the id
// because the reader derives its bank under that id.
void check_writable(const TrackMaterialization& track, const std::string& patch, const std::string& profile) {
    if (!track.bank || !track.asset_directory || !digest_valid(patch) || !known_profile(profile) ||
        track.bank->scope != track.id || !track.blockers.empty())
        throw Error(kRefusedTrack);
}

// `base` and `bank` are two digests: the bank underneath, and the derived one the reader has to
// arrive at. `records` stays empty until `store_records` fills it.
json manifest_of(const TrackMaterialization& track, const std::string& patch, const std::string& profile) {
    json manifest = json::object();
    manifest["schema"] = kSchema;
    manifest["adapter"] = kAdapter;
    manifest["profile"] = profile;
    manifest["patch"] = patch;
    manifest["base"] = base_digest(*track.bank);
    manifest["revision"] = track.bank->revision;
    manifest["bank"] = track.bank->digest;
    manifest["id"] = track.id;
    manifest["name"] = track.name;
    manifest["carrier"] = track.carrier;
    manifest["geometry"] = track.geometry;
    manifest["objects"] = track.object_map;
    manifest["collectables"] = track.collectables;
    manifest["race_type"] = track.race_type;
    manifest["vehicles"] = track.vehicles;
    manifest["records"] = json::array();
    return manifest;
}

// Stores every replaced record once per content, validating each as it goes.
void store_records(const std::filesystem::path& artifact_dir, const TrackMaterialization& track, json& manifest) {
    BlobWriter blobs(artifact_dir);
    std::set<RecordKey> seen;
    std::uint64_t stored = 0;
    for (const RecordKey& key : track.records) {
        // The size test runs before the insertion, so 4,096 records are accepted and the next is
        // refused.
        if (seen.contains(key) || seen.size() == kRecordLimit) throw Error("Invalid prepared record set.");
        seen.insert(key);
        const ByteSpan bytes = track.bank->record(key.section, key.record);
        validate_record(key.section, bytes);
        const std::string digest = sha256(bytes);
        // The descriptor is added before the duplicate test: two records with equal bytes give two
        // entries with one digest, but a single blob that is charged once.
        manifest["records"].push_back(
            {{"section", key.section}, {"record", key.record}, {"digest", digest}, {"size", bytes.size()}});
        if (blobs.written(digest)) continue;
        if (bytes.size() > kStoredBytes - stored) throw Error("Prepared content exceeds its storage budget.");
        blobs.write(digest, bytes);
        stored += bytes.size();
    }
}

void check_provenance(const json& manifest, const AssetBank& base) {
    // A string "1" or a missing key asks for regeneration like any other mismatch.
    if (!manifest_holds(manifest, "schema", kSchema) || !manifest_holds(manifest, "adapter", kAdapter) ||
        !manifest_holds(manifest, "base", base.digest) || !manifest_holds(manifest, "revision", base.revision))
        throw Error("Prepared content needs regeneration for this Game Pak or adapter version.");
}

std::uint32_t u32(const json& object, const char* key) { return manifest_u32(object.at(key)); }

// `kNone` passes although it is no index: a course may lack an object map or a collectables map.
bool map_in_range(std::uint32_t map, const AssetBank& base) {
    return map == kNone || map < base.record_count(kCourseMaps);
}

void read_course(const json& manifest, const AssetBank& base, PreparedTrack& track) {
    track.id = manifest_text(manifest, "id", kTrackArtifact);
    track.name = manifest_text(manifest, "name", kTrackArtifact);
    track.carrier = u32(manifest, "carrier");
    track.geometry = u32(manifest, "geometry");
    track.object_map = u32(manifest, "objects");
    track.collectables = u32(manifest, "collectables");
    track.race_type = u32(manifest, "race_type");
    track.vehicles = u32(manifest, "vehicles");
    // The carrier must be in range because it later indexes the level headers. `race_type` is
    // compared with a single header byte, hence 255 at most, and `vehicles` is a mask of three
    // bits with at least one set, hence 1 to 7.
    if (!digest_valid(track.id) || track.carrier >= base.record_count(kLevelHeaders) ||
        track.geometry >= base.record_count(kGeometry) || !map_in_range(track.object_map, base) ||
        !map_in_range(track.collectables, base) || track.vehicles < 1 || track.vehicles > 7 || track.race_type > 255)
        throw Error(kOutOfRange);
}

RecordMap read_records(const std::filesystem::path& artifact_dir, const json& manifest) {
    const json& entries = manifest.at("records");
    if (!entries.is_array() || entries.empty() || entries.size() > kRecordLimit)
        throw Error("Invalid prepared record count.");
    RecordMap records;
    std::uint64_t total = 0;
    for (const json& entry : entries) {
        const RecordKey key{u32(entry, "section"), u32(entry, "record")};
        const std::string digest = manifest_text(entry, "digest", kTrackArtifact);
        const std::uint64_t size = manifest_u64(entry.at("size"));
        // All of this is checked before the blob is loaded, so an entry over budget is refused by
        // its declared size alone. `total` stays within the limit, so the subtraction cannot wrap.
        if (!digest_valid(digest) || size < 1 || size > kRecordBytes || size > kStoredBytes - total ||
            records.contains(key))
            throw Error(kBadDescriptor);
        Bytes bytes = load_blob(artifact_dir, digest, size, "Prepared assets must not be links.",
                                "A prepared asset failed its integrity check.");
        validate_record(key.section, bytes);
        total += size;
        records.emplace(key, std::move(bytes));
    }
    return records;
}

// The header the game loads must describe the course the receipt names.
void check_level_header(const AssetBank& bank, const PreparedTrack& track) {
    const ByteSpan header = bank.record(kLevelHeaders, track.carrier);
    // The length test comes first because the reads reach byte 187. The stored vehicles need only
    // be a subset of the header's mask: 3 against 7 gives 3 & ~7 = 0 and passes, while 4 against 3
    // leaves 4 and is refused.
    if (header.size() < kLevelHeaderBytes || be16(header, 52) != track.geometry ||
        be16(header, 186) != track.object_map || be16(header, 54) != track.collectables ||
        header[76] != track.race_type || (track.vehicles & ~std::uint32_t{header[78]}) != 0)
        throw Error(kHeaderDisagrees);
}

}  // namespace

bool known_profile(std::string_view profile) {
    return profile == kDefaultProfile || profile == kCoursePackWithExtrasProfile || profile == kCoursePackProfile;
}

// The results of the parsers are dropped; a bad record shows only as an exception. The record
// number is not passed in, so every record of section 39, for example, has to read as a sequence
// directory.
void validate_record(std::uint32_t section, ByteSpan bytes) {
    if (bytes.empty()) throw Error("Prepared content contains an empty record.");
    switch (section) {
    case 2:
    case 4:
        validate_texture_record(bytes);
        break;
    case 12:
        inspect_sprite_textures(bytes);
        break;
    case 21:
    case 23:
    case 32:
        break;
    case 27:
        validate_geometry(inflate_asset(bytes, kGeometryInflateLimit), bytes.size());
        break;
    case 29:
        inspect_model_textures(bytes);
        break;
    case 39:
        inspect_sequence_directory(bytes);
        break;
    default:
        throw Error("Prepared content uses an unallocated asset section.");
    }
}

std::string write_track_artifact(const std::filesystem::path& artifact_dir, const TrackMaterialization& track,
                                 const std::string& patch, const std::string& profile) {
    // The order counts: nothing is created for a refused course, and with the manifest last, a
    // write that breaks off leaves no manifest that names absent blobs.
    check_writable(track, patch, profile);
    const std::filesystem::path dir = artifact_path(artifact_dir);
    create_artifact_directory(dir, kTrackArtifact);
    json manifest = manifest_of(track, patch, profile);
    store_records(dir, track, manifest);
    return write_manifest(dir, manifest, kTrackArtifact);
}

PreparedTrack read_track_artifact(const std::filesystem::path& artifact_dir, const std::string& manifest_sha256,
                                  std::shared_ptr<const AssetBank> base) {
    // An empty scope marks a stock bank; a bank derived for a course carries that course's id and
    // is refused as a base.
    if (!digest_valid(manifest_sha256) || !base || !base->scope.empty())
        throw Error("Prepared content requires a verified base and manifest digest.");
    const std::filesystem::path dir = artifact_path(artifact_dir);
    const json manifest = read_manifest(dir, manifest_sha256, kTrackArtifact);
    check_provenance(manifest, *base);

    PreparedTrack track;
    track.profile = manifest_text(manifest, "profile", kTrackArtifact);
    track.patch = manifest_text(manifest, "patch", kTrackArtifact);
    if (!known_profile(track.profile) || !digest_valid(track.patch))
        throw Error("Prepared content has no reviewed adapter.");
    read_course(manifest, *base, track);
    RecordMap records = read_records(dir, manifest);
    // Without this, a level header of the stock game could stand in for one the artifact lacks.
    if (!records.contains({kLevelHeaders, track.carrier}))
        throw Error("Prepared course is missing its owned level header.");

    // `base` is moved from here, so the checks that need it have to come earlier.
    track.bank = AssetBank::derive(std::move(base), track.id, std::move(records));
    // Each blob was checked on its own; this compares the bank they form together with the one the
    // writer recorded.
    if (manifest_text(manifest, "bank", kTrackArtifact) != track.bank->digest)
        throw Error("Prepared course bank identity does not match its assets.");
    check_level_header(*track.bank, track);
    track.manifest_sha256 = manifest_sha256;
    return track;
}

}  // namespace zuv::mods

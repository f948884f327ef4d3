/*
 * Turns a prepared character into a JSON manifest plus blobs named by digest, and back again.
 * Writing keeps the small fields inline in the manifest and passes the audio and record bytes
 * through one `BlobWriter`, recording the digests it returns; the manifest goes last, and its own
 * digest is the key needed to read the character back. Reading checks the manifest against that
 * key, then bounds each blob's declared size before loading it. Both directions recompute the
 * identity with `validate_prepared_character` and refuse a character whose `id` differs.
 */
#include "mods/legacy_character_artifact.h"

#include <nlohmann/json.hpp>

#include "mods/prepared_artifact.h"

namespace zuv::mods {
namespace {

using nlohmann::json;

// Filled by position: the manifest's file name, then the texts the shared artifact helpers report.
// Swapping two messages still compiles and only shows up as a misleading error.
constexpr ArtifactKind kCharacterArtifact{
    "character.json",
    "Character storage must use ordinary directories.",
    "Refusing to overwrite prepared character assets.",
    "Invalid character metadata text.",
    "Character metadata is nested too deeply.",
    "Character manifest is too large.",
    "Character manifest cannot be a link.",
    "Character manifest integrity check failed.",
};

// Reading refuses a manifest that does not hold both this number and the adapter's, so raising
// either one means stored characters must be prepared again.
constexpr std::uint32_t kSchema = 1;
constexpr std::uint32_t kAdapter = 2;
// This limit and the byte limit below equal those `validate_prepared_character` applies, so a
// record set it accepts for writing also fits when read.
constexpr std::size_t kRecordLimit = 1'024;
// A budget for all records of one character together, not for each.
constexpr std::uint64_t kRecordBytes = 16'777'216;
constexpr std::size_t kAnimationEntryLimit = 128;
constexpr std::size_t kAnimationIdLimit = 128;
constexpr std::uint64_t kControlLimit = 262'144;
constexpr std::uint64_t kSampleLimit = 4'194'304;

// Order is the format here: `read_cues` takes the numbers back by position. A default cue is
// stored as [0,0,100,0].
json cue_entry(const CharacterCue& cue) { return json::array({cue.sound, cue.param2, cue.param4, cue.param8}); }

json record_entry(const RecordKey& key, const std::string& digest, std::size_t size) {
    json entry = json::object();
    entry["hash"] = digest;
    entry["record"] = key.record;
    entry["section"] = key.section;
    entry["size"] = size;
    return entry;
}

json audio_entry(const CharacterAudio& audio, BlobWriter& blobs) {
    json entry = json::object();
    entry["control"] = blobs.store(audio.control);
    entry["samples"] = blobs.store(audio.samples);
    entry["control_size"] = audio.control.size();
    entry["sample_size"] = audio.samples.size();
    entry["cues"] = json::array();
    for (const CharacterCue& cue : audio.cues) entry["cues"].push_back(cue_entry(cue));
    return entry;
}

// A missing key throws from the JSON library's `at`, so an absent number is never read as zero.
std::uint32_t u32(const json& object, const char* key) { return manifest_u32(object.at(key)); }

// The digest's form and the size range are settled before `load_blob` is called, so a manifest
// cannot ask for more than `limit` bytes. An empty blob is refused.
Bytes load_audio_blob(const std::filesystem::path& artifact_dir, const json& audio, const char* digest_key,
                      const char* size_key, std::uint64_t limit) {
    const std::string digest = manifest_text(audio, digest_key, kCharacterArtifact);
    const auto size = manifest_u64(audio.at(size_key));
    if (!digest_valid(digest) || size < 1 || size > limit) throw Error("Invalid selection audio blob descriptor.");
    return load_blob(artifact_dir, digest, size, "Audio blob cannot be a link.",
                     "Selection audio blob failed integrity validation.");
}

// The array must hold exactly as many cues as the voice has, three; a cue with fewer than four
// numbers throws from `at`.
void read_cues(const json& audio, CharacterAudio& out) {
    const json& cues = audio.at("cues");
    if (!cues.is_array() || cues.size() != out.cues.size()) throw Error("Missing character selection audio actions.");
    for (std::size_t i = 0; i < out.cues.size(); ++i) {
        const json& cue = cues[i];
        // Numbers past the fourth are not part of a cue.
        out.cues[i] = {manifest_u32(cue.at(0)), manifest_u32(cue.at(1)), manifest_u32(cue.at(2)),
                       manifest_u32(cue.at(3))};
    }
}

void read_records(const std::filesystem::path& artifact_dir, const json& manifest, RecordMap& out) {
    const json& records = manifest.at("records");
    if (!records.is_array() || records.empty() || records.size() > kRecordLimit)
        throw Error("Invalid character dependency count.");
    std::uint64_t total = 0;
    for (const json& entry : records) {
        const RecordKey key{u32(entry, "section"), u32(entry, "record")};
        const std::string digest = manifest_text(entry, "hash", kCharacterArtifact);
        const auto size = manifest_u64(entry.at("size"));
        // `total` never exceeds `kRecordBytes`, so the subtraction cannot wrap, whereas adding a
        // huge declared size to `total` could. With 16,000,000 bytes already counted, 777,216
        // still fit and 777,217 are refused. The duplicate test matters because `emplace` would
        // silently keep the first record.
        if (size == 0 || !digest_valid(digest) || size > kRecordBytes - total || out.contains(key))
            throw Error("Invalid character dependency descriptor.");
        out.emplace(key, load_blob(artifact_dir, digest, size, "Character dependencies cannot be links.",
                                   "A character dependency failed its integrity check."));
        total += size;
    }
}

void read_animations(const json& manifest, std::map<std::uint32_t, std::vector<std::uint32_t>>& out) {
    const json& animations = manifest.at("animations");
    if (!animations.is_array() || animations.size() > kAnimationEntryLimit)
        throw Error("Invalid character model animation count.");
    for (const json& entry : animations) {
        const std::uint32_t model = u32(entry, "model");
        const json& ids = entry.at("ids");
        if (!ids.is_array() || ids.size() > kAnimationIdLimit || out.contains(model))
            throw Error("Invalid model animation range.");
        // Creates the entry even when `ids` is empty: the closure walk needs a list for each model
        // it reaches, including one without animations. The order of the ids is kept because it
        // enters the identity hash.
        std::vector<std::uint32_t>& list = out[model];
        for (const json& id : ids) list.push_back(manifest_u32(id));
    }
}

}  // namespace

std::string write_character_artifact(const std::filesystem::path& artifact_dir, const PreparedCharacter& character,
                                     const AssetBank& bank) {
    // Runs before the directory is created, so a character refused here leaves nothing on disk.
    if (validate_prepared_character(character, bank) != character.id)
        throw Error("Character identity changed before persistence.");
    const std::filesystem::path dir = artifact_path(artifact_dir);
    create_artifact_directory(dir, kCharacterArtifact);

    json manifest = json::object();
    manifest["schema"] = kSchema;
    manifest["adapter"] = kAdapter;
    manifest["base"] = character.base;
    manifest["revision"] = character.revision;
    manifest["id"] = character.id;
    manifest["name"] = character.name;
    manifest["behaviour"] = character.behaviour;
    manifest["portrait"] = character.portrait;
    manifest["headers"] = character.headers;
    manifest["stage_header"] = character.stage_header;
    manifest["records"] = json::array();
    manifest["animations"] = json::array();

    // Needs the directory made above. The audio and the records share this one writer.
    BlobWriter blobs(dir);
    manifest["audio"] = audio_entry(character.audio, blobs);
    for (const auto& [key, bytes] : character.records)
        manifest["records"].push_back(record_entry(key, blobs.store(bytes), bytes.size()));
    for (const auto& [model, ids] : character.animations)
        manifest["animations"].push_back(json{{"ids", ids}, {"model", model}});
    return write_manifest(dir, manifest, kCharacterArtifact);
}

PreparedCharacter read_character_artifact(const std::filesystem::path& artifact_dir,
                                          const std::string& manifest_sha256, const AssetBank& bank) {
    if (!digest_valid(manifest_sha256)) throw Error("Invalid character artifact hash.");
    const std::filesystem::path dir = artifact_path(artifact_dir);
    const json manifest = read_manifest(dir, manifest_sha256, kCharacterArtifact);
    if (!manifest_holds(manifest, "schema", kSchema) || !manifest_holds(manifest, "adapter", kAdapter))
        throw Error("Prepare this character for the selected Game Pak and adapter version first.");

    PreparedCharacter character;
    character.revision = manifest_text(manifest, "revision", kCharacterArtifact);
    character.base = manifest_text(manifest, "base", kCharacterArtifact);
    // Validation repeats this test at the end; making it here refuses a mismatched source before
    // any blob is loaded.
    if (revision_fingerprint(character.revision) != character.base)
        throw Error("Character source provenance is invalid.");
    character.id = manifest_text(manifest, "id", kCharacterArtifact);
    // The name takes no part in the recomputed identity, so renaming a character keeps its `id`;
    // the manifest digest is what covers it.
    character.name = manifest_text(manifest, "name", kCharacterArtifact);
    character.behaviour = u32(manifest, "behaviour");
    character.portrait = u32(manifest, "portrait");
    const json& headers = manifest.at("headers");
    if (!headers.is_array() || headers.size() != character.headers.size()) throw Error("Invalid vehicle roots.");
    // Only the count is settled here. Validation later ties the values to the behaviour: behaviour
    // 0 has root 2 and so needs headers 2, 12 and 22.
    for (std::size_t i = 0; i < character.headers.size(); ++i) character.headers[i] = manifest_u32(headers[i]);
    character.stage_header = u32(manifest, "stage_header");

    const json& audio = manifest.at("audio");
    character.audio.control = load_audio_blob(dir, audio, "control", "control_size", kControlLimit);
    character.audio.samples = load_audio_blob(dir, audio, "samples", "sample_size", kSampleLimit);
    read_cues(audio, character.audio);
    read_records(dir, manifest, character.records);
    read_animations(manifest, character.animations);

    // Blob digests only show that the bytes are those the manifest names. This walks from the
    // headers, portrait and stage header and refuses missing or unreachable records. It also
    // requires `blockers` to be empty, which holds because nothing here fills it.
    if (validate_prepared_character(character, bank) != character.id)
        throw Error("Character content identity does not match its validated resources.");
    return character;
}

}  // namespace zuv::mods

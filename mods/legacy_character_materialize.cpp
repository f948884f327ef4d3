#include "mods/legacy_character_materialize.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "mods/legacy_mod_geometry.h"

namespace zuv::mods {
namespace {

// The byte budget counts records as they are stored, before any decoding; the inflate limit
// applies separately to each asset when it is decoded.
constexpr std::size_t kRecordLimit = 1'024;
constexpr std::uint64_t kByteBudget = 16'777'216;
constexpr std::size_t kAssetInflateLimit = 4'194'304;
constexpr std::uint32_t kAnimationsPerModel = 128;
constexpr std::uint32_t kArrayCountLimit = 128;
constexpr std::uint32_t kAnimationIdLimit = 0x8000;
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
constexpr std::size_t kHeaderBytes = 120;
constexpr std::size_t kPlayerSignMaterials = 4;
constexpr std::uint32_t kStockRacers = 10;
// The first vehicle header of each stock racer; its others are 10 and 20 on.
constexpr std::array<std::uint32_t, kStockRacers> kVehicleRootBase{2, 3, 4, 5, 6, 7, 8, 9, 1, 0};
// Indexed by the low four bits of a texture's byte 2; formats from 7 up have no entry and never
// match.
constexpr std::array<std::uint32_t, 7> kBitsPerPixel{32, 16, 8, 4, 16, 8, 4};

constexpr const char* kHeaderCycle = "Character attachments contain a header cycle.";
constexpr const char* kPreparedMissing = "A prepared character dependency is missing.";

// Where `validate_stage` reads the original game's records from.
using RecordSource = std::function<ByteSpan(std::uint32_t, std::uint32_t)>;

// An object header's fixed part: the type and the two array counts.
struct HeaderFields {
    std::uint8_t type;
    std::uint8_t ids;
    std::uint8_t attachments;
};

HeaderFields header_fields(ByteSpan header) {
    const ByteSpan fixed = slice(header, 0, kHeaderBytes);
    return {fixed[83], fixed[85], fixed[86]};
}

// Types 0 (models) and 2 (sprites) are the only ones a character may carry.
bool character_header_type(std::uint8_t type) { return (type & 0xFD) == 0; }

// A texture's frames as decoded bytes: the asset from byte 32 on when the
// record is flagged compressed, else the record itself.
Bytes texture_frames(ByteSpan texture) {
    if (slice(texture, 29, 1)[0] == 0) return Bytes(texture.begin(), texture.end());
    // The min keeps the unsigned subtraction from wrapping when the record is shorter than 32
    // bytes: a 30-byte record asks for length 0, not a huge one.
    return inflate_asset(slice(texture, 32, texture.size() - std::min<std::size_t>(texture.size(), 32)),
                         kAssetInflateLimit);
}

// Same texture number, same first-frame size and format, same first-frame pixels.
bool same_player_sign(std::uint32_t mine, std::uint32_t theirs, ByteSpan a, ByteSpan b) {
    // The size test comes before bytes 0 to 2 are read; the pixels start at byte 32.
    if (mine != theirs || a.size() < 32 || b.size() < 32) return false;
    if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
    const std::uint32_t format = a[2] & 0x0F;
    if (format >= kBitsPerPixel.size()) return false;
    // Bits rounded up to whole bytes: a 16-bit frame of 32 by 32 has 2,048 bytes, and a 4-bit
    // frame of 5 by 5 has 100 bits, so 13 bytes. Later frames are not compared.
    const std::size_t length = (std::size_t{kBitsPerPixel[format]} * a[0] * a[1] + 7) / 8;
    return same_bytes(slice(a, 32, length), slice(b, 32, length));
}

// The model's first word is the offset of its material table, 8 bytes an entry, each beginning
// with the texture number. The caller checks the material count first.
std::uint32_t material_texture(ByteSpan model, std::size_t slot) {
    return be32(model, std::size_t{be32(model, 0)} + 8 * slot);
}

// The selection actor must keep the original game's player-sign materials:
// the game paints the player's sign into the first four of them.
void validate_stage(const PreparedCharacter& character, const RecordSource& original) {
    if (character.behaviour >= kStockRacers || character.stage_header != stage_headers[character.behaviour])
        throw Error("Character selection actor does not match its reviewed base.");
    // The records are fetched with at(), so a walk must have stored or confirmed them before this
    // runs.
    const Bytes& header = character.records.at({34, character.stage_header});
    const HeaderFields fields = header_fields(header);
    const std::vector<std::uint32_t> ids = header_ids(header, 16, fields.ids);
    if (fields.type != 0 || ids.size() != 1) throw Error("Selection actor requires one animated 3D model.");
    const std::uint32_t model = ids.front();

    const Bytes mine = inflate_asset(character.records.at({29, model}), kAssetInflateLimit);
    const Bytes theirs = inflate_asset(original(29, model), kAssetInflateLimit);
    // Halfword 34 is the material count; requiring four in both models keeps the slot loop below
    // inside both tables.
    if (character.animations.at(model).size() < 2 || be16(mine, 34) < kPlayerSignMaterials ||
        be16(theirs, 34) < kPlayerSignMaterials)
        throw Error("Selection actor is missing idle/selected animations or player-sign materials.");

    for (std::size_t slot = 0; slot < kPlayerSignMaterials; ++slot) {
        const std::uint32_t texture = material_texture(mine, slot);
        const std::uint32_t original_texture = material_texture(theirs, slot);
        const Bytes a = texture_frames(character.records.at({2, texture}));
        const Bytes b = texture_frames(original(2, original_texture));
        if (!same_player_sign(texture, original_texture, a, b))
            throw Error("Selection actor's player-sign material " + std::to_string(slot) + " (" +
                        std::to_string(texture) + "/" + std::to_string(original_texture) +
                        ") needs a reviewed adapter.");
    }

    // Having the materials isn't enough: at least one batch must draw with them. A batch takes 12
    // bytes, and its first byte is the material index.
    const std::size_t batches = be16(mine, 40);
    const std::size_t table = be32(mine, 56);
    std::size_t player_sign_batches = 0;
    for (std::size_t i = 0; i < batches; ++i)
        if (slice(mine, table + 12 * i, 12)[0] < kPlayerSignMaterials) ++player_sign_batches;
    if (player_sign_batches == 0) throw Error("Selection actor has no player-sign batches.");
}

// Sections 29 and 32 are named by their decoded bytes, so re-encoding a
// record keeps the character's identity.
std::string content_identity(const PreparedCharacter& character) {
    // The text takes in the revision, behaviour, selection voice, records and animation lists. The
    // race voice is left out, so a character read back with an empty one keeps its id. Changing
    // the wording or the order here gives every character a new id.
    std::string text = "zuv-character-assets-v2:";
    text.append(character.revision).append(":").append(std::to_string(character.behaviour))
        .append(":").append(character_audio_identity(character.audio));
    for (const auto& [key, bytes] : character.records) {
        const bool decoded = key.section == 29 || key.section == 32;
        text.append(":").append(std::to_string(key.section)).append(",").append(std::to_string(key.record))
            .append(",").append(decoded ? sha256(inflate_asset(bytes, kAssetInflateLimit)) : sha256(bytes));
    }
    for (const auto& [model, ids] : character.animations) {
        text.append(":model,").append(std::to_string(model));
        for (std::uint32_t id : ids) text.append(",").append(std::to_string(id));
    }
    return sha256(text_bytes(text));
}

// What checking an animation against a model needs of its decoded stream.
struct DecodedAnimation {
    std::size_t stored_size;
    std::size_t decoded_size;
    std::uint32_t frames;
};

DecodedAnimation decode_animation(ByteSpan animation) {
    const Bytes decoded = inflate_asset(animation, kAssetInflateLimit);
    return {animation.size(), decoded.size(), be32(decoded, 0)};
}

void check_animation(const DecodedAnimation& animation, std::uint32_t vertices) {
    const std::uint32_t frames = animation.frames;
    if (vertices < 1 || vertices > 32'767 || frames < 1 || frames > 32'767 ||
        animation.decoded_size + 128 < animation.stored_size)
        throw Error("Character animation has an invalid frame/vertex allocation (vertices=" + std::to_string(vertices) +
                    ", frames=" + std::to_string(frames) + ").");
    // A one-frame animation is played as two.
    const std::uint64_t played = std::max<std::uint32_t>(frames, 2);
    if (animation.decoded_size < std::uint64_t{vertices} * (3 * played + 3) + 12 * played + 4)
        throw Error("Character animation stream is truncated for its model's animated vertices.");
}

// Both walks over a character's records, collecting them from a patched
// image and re-walking what was stored, descend the same way: textures are
// leaves, a sprite leads to its 2D textures, a model and a header to what
// the walk's own steps for them find. Any other section is not a
// character's, in the walk's own words.
template <typename Walk>
void descend(Walk& walk, std::uint32_t section, std::uint32_t record, ByteSpan bytes, const char* unowned) {
    switch (section) {
    case 2:
    case 4:
        validate_texture_record(bytes);
        break;
    case 12:
        for (std::uint32_t texture : inspect_sprite_textures(bytes)) walk.visit(4, texture);
        break;
    case 29:
        walk.visit_model(record, bytes);
        break;
    // An animation can only be checked against its model's vertex count, so visit_model does that
    // before visiting it.
    case 32:
        break;
    case 34:
        walk.visit_header(record, bytes);
        break;
    default:
        throw Error(unowned);
    }
}

// A header leads to its models (type 0) or sprites (type 2), then to the
// headers attached to it; empty slots lead nowhere.
template <typename Walk>
void descend_header(Walk& walk, ByteSpan header, const HeaderFields& fields) {
    for (std::uint32_t id : header_ids(header, 16, fields.ids))
        if (id != kEmptySlot) walk.visit(fields.type == 0 ? 29 : 12, id);
    // Attached headers may attach others, so this recurses through visit, which refuses a header
    // that is still open further up.
    for (std::uint32_t id : header_ids(header, 20, fields.attachments))
        if (id != kEmptySlot) walk.visit(34, id);
}

// Copies everything a racer's roots reach out of the patched image, each
// record once, checking each on the way.
class Collector {
public:
    Collector(const AssetImage& original, const AssetImage& patched, PreparedCharacter& character)
        : original_(original), patched_(patched), character_(character) {}

    void visit(std::uint32_t section, std::uint32_t record) {
        // This test must come before the lookup below: a header still being walked is already
        // stored, so the lookup would return quietly and hide the cycle. A header shared by two
        // parents is no longer under way at its second visit and is simply skipped.
        if (section == 34 && under_way_.contains(record)) throw Error(kHeaderCycle);
        const RecordKey key{section, record};
        if (character_.records.contains(key)) return;
        if (character_.records.size() >= kRecordLimit)
            throw Error("Character dependency graph exceeds its bounded capacity.");
        const ByteSpan bytes = patched_.record(section, record);
        // Comparing with the budget that is left can't wrap, because total_ never exceeds the
        // budget.
        if (bytes.empty() || bytes.size() > kByteBudget - total_)
            throw Error("Character dependency bytes exceed the preparation budget.");
        total_ += bytes.size();
        // Stored before its checks, so that nothing below visits it again.
        character_.records.emplace(key, Bytes(bytes.begin(), bytes.end()));
        descend(*this, section, record, bytes, "Unowned character asset dependency.");
    }

    void visit_model(std::uint32_t model, ByteSpan bytes) {
        for (std::uint32_t texture : inspect_model_textures(bytes)) visit(2, texture);
        const Bytes decoded = inflate_asset(bytes, kAssetInflateLimit);
        const ByteSpan table = patched_.sections()[30];
        // Section 30 is a table of halfwords in which a model's range runs from its own entry up
        // to, but not including, the next one. For model 5 these are the halfwords at bytes 10 and
        // 12; values 40 and 43 there mean animations 40, 41 and 42.
        const std::uint32_t first = be16(table, 2 * std::size_t{model});
        const std::uint32_t end = be16(table, 2 * std::size_t{model} + 2);
        if (end < first || end - first > kAnimationsPerModel || end >= kAnimationIdLimit)
            throw Error("Character animation range is invalid.");
        // Creates the list even when the range is empty, because ClosureWalk requires an entry for
        // each model it meets.
        std::vector<std::uint32_t>& ids = character_.animations[model];
        for (std::uint32_t animation = first; animation < end; ++animation) {
            // Checked here for each model that lists the animation, since visit returns early once
            // it is stored. Halfword 74 of the decoded model is its count of animated vertices.
            validate_character_animation(patched_.record(32, animation), be16(decoded, 74));
            visit(32, animation);
            ids.push_back(animation);
        }
    }

    // Headers carry behaviour, which a patch may not bring: each must be the
    // original game's header of that number, byte for byte.
    void visit_header(std::uint32_t header, ByteSpan bytes) {
        const HeaderFields fields = header_fields(bytes);
        if (!same_bytes(bytes, original_.record(34, header)) || !character_header_type(fields.type))
            throw Error("Character header " + std::to_string(header) + " (type=" + std::to_string(fields.type) +
                        ") requires a reviewed behaviour adapter.");
        // The mark lasts only while the header's own dependencies are walked. After a throw it
        // stays set, but the collector is abandoned with it.
        under_way_.insert(header);
        descend_header(*this, bytes, fields);
        under_way_.erase(header);
    }

private:
    const AssetImage& original_;
    const AssetImage& patched_;
    PreparedCharacter& character_;
    std::uint64_t total_ = 0;
    std::set<std::uint32_t> under_way_;
};

// Re-walks a prepared character from its roots over its own stored records,
// trusting none of them: what it reaches must be exactly what is stored.
class ClosureWalk {
public:
    ClosureWalk(const PreparedCharacter& character, const AssetBank& bank) : character_(character), bank_(bank) {}

    void visit(std::uint32_t section, std::uint32_t record) {
        // As in Collector, the cycle test precedes the duplicate test, which would otherwise end
        // the walk without an error.
        if (section == 34 && open_headers_.contains(record)) throw Error("Prepared attachment cycle.");
        if (!visited_.insert({section, record}).second) return;
        const auto stored = character_.records.find({section, record});
        if (stored == character_.records.end()) throw Error(kPreparedMissing);
        const Bytes& bytes = stored->second;
        if (bytes.empty() || bytes.size() > kByteBudget - total_)
            throw Error("Prepared character exceeds its byte budget.");
        total_ += bytes.size();
        descend(*this, section, record, bytes, "Prepared character contains an unowned asset section.");
    }

    // Equal counts mean equal sets: every visited pair was found stored and
    // every walked model has its animation list.
    bool reached_everything() const {
        return visited_.size() == character_.records.size() && models_.size() == character_.animations.size();
    }

    void visit_model(std::uint32_t model, ByteSpan bytes) {
        models_.insert(model);
        for (std::uint32_t texture : inspect_model_textures(bytes)) visit(2, texture);
        const Bytes decoded = inflate_asset(bytes, kAssetInflateLimit);
        const auto ids = character_.animations.find(model);
        if (ids == character_.animations.end() || ids->second.size() > kAnimationsPerModel)
            throw Error("Prepared model animation ranges are invalid.");
        for (std::uint32_t animation : ids->second) {
            const std::uint32_t vertices = be16(decoded, 74);
            const auto stored = character_.records.find({32, animation});
            if (stored == character_.records.end()) throw Error(kPreparedMissing);
            check_animation(decoded_animation(animation, stored->second), vertices);
            visit(32, animation);
        }
    }

    void visit_header(std::uint32_t header, ByteSpan bytes) {
        const HeaderFields fields = header_fields(bytes);
        // The number comes from stored data, so it is compared with the bank's count before the
        // bank is read.
        if (header >= bank_.record_count(34) || !same_bytes(bytes, bank_.record(34, header)) ||
            !character_header_type(fields.type))
            throw Error("Prepared object behaviour/header is not supported.");
        open_headers_.insert(header);
        descend_header(*this, bytes, fields);
        open_headers_.erase(header);
    }

private:
    // A model may list an animation up to 128 times, and other models may
    // list it too: it is decoded at its first listing only, and every listing
    // is checked against its own model from what that decode found.
    const DecodedAnimation& decoded_animation(std::uint32_t animation, ByteSpan bytes) {
        auto found = animations_.find(animation);
        if (found == animations_.end()) found = animations_.emplace(animation, decode_animation(bytes)).first;
        return found->second;
    }

    const PreparedCharacter& character_;
    const AssetBank& bank_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> visited_;
    std::set<std::uint32_t> open_headers_;
    std::set<std::uint32_t> models_;
    std::map<std::uint32_t, DecodedAnimation> animations_;
    std::uint64_t total_ = 0;
};

}  // namespace

// Reads count big-endian words through the offset held at field. Empty slots are returned as they
// are, so callers must skip 0xFFFFFFFF.
std::vector<std::uint32_t> header_ids(ByteSpan header, std::size_t field, std::uint32_t count) {
    if (count >= kArrayCountLimit) throw Error("Character header has a negative array count.");
    const std::size_t offset = be32(header, field);
    if (count == 0) {
        // With no entries the offset isn't followed, but it still has to lie within the header.
        slice(header, offset, 0);
        return {};
    }
    // The array may not overlap the 120 fixed bytes: three ids at offset 120 fill bytes 120 to
    // 131.
    if (offset < kHeaderBytes || offset % 4 != 0) throw Error("Character header array is invalid.");
    const ByteSpan array = slice(header, offset, 4 * std::size_t{count});
    std::vector<std::uint32_t> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ids.push_back(be32(array, 4 * i));
    return ids;
}

void validate_character_animation(ByteSpan animation, std::uint32_t vertices) {
    check_animation(decode_animation(animation), vertices);
}

PreparedCharacter prepare_character(ByteSpan source_image, ByteSpan patched_image, const std::string& patch_sha256,
                                    std::uint32_t racer) {
    const PatchViews views(source_image, patched_image);
    return prepare_character(views, analyze(views, patch_sha256), racer);
}

PreparedCharacter prepare_character(const PatchViews& views, const Analysis& analysis, std::uint32_t racer) {
    if (!analysis.blockers.empty()) throw Error(analysis.blockers.front());
    const auto root = std::find_if(analysis.character_roots.begin(), analysis.character_roots.end(),
                                   [&](const CharacterRoot& r) { return r.base_character == racer; });
    if (root == analysis.character_roots.end() || !root->blockers.empty())
        throw Error("This patch has no reviewed character asset profile for that racer.");
    const AssetImage& original = views.source_view;
    const AssetImage& patched = views.target_view;

    PreparedCharacter character;
    character.name = root->name;
    // Provisional: the content identity replaces it at the end, once everything that goes into the
    // hash is in place.
    character.id = root->id;
    character.behaviour = root->base_character;
    character.portrait = root->portrait;
    character.headers = root->headers;
    character.blockers = root->blockers;
    character.revision = analysis.source_revision;
    // The source was just verified as this revision's image: its digest is the revision's identity.
    character.base = revision_fingerprint(analysis.source_revision);
    character.stage_header = stage_headers.at(racer);

    Collector collector(original, patched, character);
    for (std::uint32_t header : character.headers) collector.visit(34, header);
    collector.visit(4, character.portrait);
    collector.visit(34, character.stage_header);

    // Needs the collected records, and compares them with the source image rather than the patched
    // one.
    validate_stage(character, [&](std::uint32_t section, std::uint32_t record) {
        return original.record(section, record);
    });

    const ByteSpan control = patched.record(39, 2);
    const ByteSpan samples = patched.record(39, 3);
    const ByteSpan effects = patched.record(39, 7);
    character.audio = prepare_character_audio(control, samples, effects, racer);
    character.race_audio = prepare_character_race_audio(control, samples, effects, racer);
    validate_character_audio(character.audio);

    character.id = content_identity(character);
    return character;
}

// Returns the recomputed identity without comparing it with character.id; a caller that relies on
// the id has to compare.
std::string validate_prepared_character(const PreparedCharacter& character, const AssetBank& bank) {
    // The behaviour test protects the array lookup below. The bank must be unscoped and not
    // augmented, because headers and player-sign textures are compared with its records.
    if (character.behaviour >= kStockRacers || !bank.scope.empty() || bank.augmented ||
        revision_fingerprint(character.revision) != character.base || character.records.empty() ||
        character.records.size() > kRecordLimit || !character.blockers.empty())
        throw Error("Invalid prepared character provenance or dependency budget.");

    const std::uint32_t base = kVehicleRootBase[character.behaviour];
    // Racer 3 must have headers 5, 15 and 25; racer 9, whose base is 0, must have 0, 10 and 20.
    if (character.headers != std::array<std::uint32_t, 3>{base, base + 10, base + 20})
        throw Error("Character vehicle root does not match its inherited behaviour.");

    ClosureWalk walk(character, bank);
    for (std::uint32_t header : character.headers) walk.visit(34, header);
    walk.visit(4, character.portrait);
    walk.visit(34, character.stage_header);

    // Follows the walk, which has shown the selection header, its model and that model's animation
    // list to be stored.
    validate_stage(character,
                   [&](std::uint32_t section, std::uint32_t record) { return bank.record(section, record); });
    validate_character_audio(character.audio);
    // Meaningful only after all roots are walked: a stored record that no root leads to makes the
    // record count larger than the visited count.
    if (!walk.reached_everything())
        throw Error("Prepared character contains unrelated resources or animation ranges.");
    return content_identity(character);
}

}  // namespace zuv::mods

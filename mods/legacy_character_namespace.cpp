#include "mods/legacy_character_namespace.h"

#include <algorithm>
#include <map>
#include <utility>

#include "mods/legacy_mod_geometry.h"
#include "mods/raw_deflate.h"

namespace zuv::mods {
namespace {

constexpr std::size_t kMaxCharacters = 16;
constexpr std::size_t kAssetInflateLimit = 4'194'304;
// The last id an added record may take, so that no count passes 0x7FFF.
constexpr std::uint32_t kLastAddedId = 0x7FFE;
// The game reads animation ids as signed 16-bit numbers.
constexpr std::uint32_t kAnimationIdEnd = 0x7FFF;
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
constexpr std::uint8_t kModelLevel = 9;
constexpr std::size_t kModelAlignment = 16;
constexpr std::size_t kAnimationAlignment = 8;
// What the game allots an animation beyond its decoded size.
constexpr std::size_t kAnimationSlack = 128;

using NextIds = std::array<std::uint32_t, AssetBank::kSectionCount>;
// One character's (section, original id) -> new id.
using Relocation = std::map<RecordKey, std::uint32_t>;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// The game's compressed asset of a model. The stream is whatever our DEFLATE
// encoder writes, which another encoder need not match: the character's
// identity names decoded models, and what the game loads is only ever
// checked by decoding it. The augmented bank's digest does hash these
// bytes, so it names a namespace for one build of the encoder.
Bytes encode_model(const Bytes& decoded) {
    Bytes stream;
    switch (deflate_raw(decoded, stream)) {
    case DeflateOutcome::complete:
        break;
    case DeflateOutcome::unavailable:
        throw Error("Could not initialize character model encoder.");
    case DeflateOutcome::incomplete:
        throw Error("Character model encoding did not complete.");
    }
    Bytes record(round_up(5 + stream.size(), kModelAlignment), 0);
    const auto size = static_cast<std::uint32_t>(decoded.size());
    for (std::size_t i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(size >> (8 * i));
    record[4] = kModelLevel;
    std::copy(stream.begin(), stream.end(), record.begin() + 5);
    return record;
}

// Mounts characters one after another into one namespace, each one's
// records following the previous one's in every section.
class Allocation {
public:
    Allocation(const AssetBank& bank, CharacterNamespace& space) : bank_(bank), space_(space) {
        for (std::uint32_t section = 0; section < AssetBank::kSectionCount; ++section)
            next_[section] = static_cast<std::uint32_t>(bank.record_count(section));
        const ByteSpan table = bank.stock_section(30);
        const std::size_t covered = 2 * std::size_t{next_[29]} + 2;
        if (table.size() < covered) throw Error("Additive animation table does not cover every model.");
        space_.animation_table.assign(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(covered));
    }

    void mount(const PreparedCharacter& character) {
        if (validate_prepared_character(character, bank_) != character.id)
            throw Error("Prepared character content identity does not match its dependencies.");
        // The validation ties the character to its own revision's image; this
        // ties it to the image of the bank it is mounted over.
        if (revision_fingerprint(character.revision) != space_.base || character.id.size() != 64)
            throw Error("Character assets have invalid original Game Pak provenance.");
        if (character.id == previous_) return;
        previous_ = character.id;
        relocation_.clear();
        padded_.clear();
        allocate_ids(character);
        store_records(character);
        space_.characters.push_back(allocated(character));
    }

private:
    std::uint32_t relocated(std::uint32_t section, std::uint32_t original) const {
        return relocation_.at({section, original});
    }

    void allocate_ids(const PreparedCharacter& character) {
        for (const auto& [key, bytes] : character.records) {
            if (key.section == 32) continue;  // numbered with their models
            if (key.section != 2 && key.section != 4 && key.section != 12 && key.section != 29 && key.section != 34)
                throw Error("Unowned additive character section.");
            std::uint32_t& next = next_[key.section];
            if (next > kLastAddedId) throw Error("Character asset namespace is full.");
            relocation_[key] = next++;
        }
    }

    void store_records(const PreparedCharacter& character) {
        for (const auto& [key, bytes] : character.records) {
            if (key.section == 32) continue;
            Bytes record = bytes;
            if (key.section == 12) relocate_sprite(record);
            if (key.section == 34) relocate_header(record);
            if (key.section == 29) {
                record = relocated_model(record);
                store_animations(character, key.record);
            }
            space_.records.emplace(RecordKey{key.section, relocated(key.section, key.record)}, std::move(record));
        }
    }

    // A sprite names its frames as a first 2D texture and a count, so the
    // frames' new ids must stay one run.
    void relocate_sprite(Bytes& sprite) const {
        const std::vector<std::uint32_t> frames = inspect_sprite_textures(sprite);
        if (frames.empty()) throw Error("Character sprite has no texture frames.");
        const std::uint32_t first = relocated(4, frames.front());
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (relocated(4, frames[i]) != first + i)
                throw Error("Character sprite's relocated frame range is not contiguous.");
        put_be16(sprite, 0, static_cast<std::uint16_t>(first));
    }

    void relocate_header(Bytes& header) const {
        const std::uint8_t type = slice(header, 83, 1)[0];
        relocate_ids(header, 16, slice(header, 85, 1)[0], type != 0 ? 12 : 29);
        relocate_ids(header, 20, slice(header, 86, 1)[0], 34);
    }

    void relocate_ids(Bytes& header, std::size_t field, std::uint32_t count, std::uint32_t section) const {
        const std::vector<std::uint32_t> ids = header_ids(header, field, count);
        const std::size_t offset = be32(header, field);
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] != kEmptySlot) put_be32(header, offset + 4 * i, relocated(section, ids[i]));
    }

    Bytes relocated_model(ByteSpan stored) const {
        Bytes model = inflate_asset(stored, kAssetInflateLimit);
        const std::size_t materials = be32(model, 0);
        const std::size_t count = be16(model, 34);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = materials + 8 * i;
            put_be32(model, entry, relocated(2, be32(model, entry)));
        }
        if (model.empty() || model.size() > kAssetInflateLimit)
            throw Error("Character model exceeds its decoded budget.");
        Bytes record = encode_model(model);
        if (!same_bytes(inflate_asset(record, kAssetInflateLimit), model))
            throw Error("Character model encoder round-trip failed.");
        inspect_model_textures(record);
        return record;
    }

    // The model's animations take the next animation ids in list order, a
    // copy for every listing; the table entry after the model's own ends its
    // range.
    void store_animations(const PreparedCharacter& character, std::uint32_t model) {
        for (std::uint32_t animation : character.animations.at(model))
            space_.records.emplace(RecordKey{32, next_[32]++}, padded_animation(character, animation));
        if (next_[32] > kAnimationIdEnd) throw Error("Character namespace exceeds signed native asset IDs.");
        append_be16(space_.animation_table, static_cast<std::uint16_t>(next_[32]));
    }

    // An animation padded to whole 8-byte units, checked and padded at its
    // first listing only: a model may list one animation up to 128 times,
    // and other models may list it too.
    const Bytes& padded_animation(const PreparedCharacter& character, std::uint32_t animation) {
        if (const auto found = padded_.find(animation); found != padded_.end()) return found->second;
        const Bytes& stored = character.records.at({32, animation});
        const Bytes decoded = inflate_asset(stored, kAssetInflateLimit);
        if (decoded.size() % kAnimationAlignment != 0)
            throw Error("Character animation needs a reviewed decoded-alignment adapter.");
        const std::size_t padded_size = round_up(stored.size(), kAnimationAlignment);
        if (decoded.size() + kAnimationSlack < padded_size)
            throw Error("Aligned character animation exceeds its native allocation.");
        Bytes padded = stored;
        padded.resize(padded_size, 0);
        if (!same_bytes(inflate_asset(padded, kAssetInflateLimit), decoded))
            throw Error("Character animation padding changed decoded data.");
        return padded_.emplace(animation, std::move(padded)).first->second;
    }

    AllocatedCharacter allocated(const PreparedCharacter& character) const {
        AllocatedCharacter mounted;
        mounted.id = character.id;
        mounted.name = character.name;
        mounted.behaviour = character.behaviour;
        mounted.portrait = relocated(4, character.portrait);
        for (std::size_t i = 0; i < mounted.headers.size(); ++i)
            mounted.headers[i] = relocated(34, character.headers[i]);
        mounted.stage_header = relocated(34, character.stage_header);
        mounted.base_stage_header = character.stage_header;
        mounted.audio = character.audio;
        mounted.race_audio = character.race_audio;
        // A character read back from storage carries no race voice.
        if (!mounted.race_audio.control.empty()) validate_character_race_audio(mounted.race_audio);
        return mounted;
    }

    const AssetBank& bank_;
    CharacterNamespace& space_;
    NextIds next_{};
    Relocation relocation_;
    std::map<std::uint32_t, Bytes> padded_;  // one character's animations by original id
    std::string previous_;
};

}  // namespace

std::shared_ptr<const AssetBank> CharacterNamespace::apply(std::shared_ptr<const AssetBank> bank) const {
    if (!bank || (bank->parent ? bank->parent->digest : bank->digest) != base)
        throw Error("Character namespace does not match this bank's original Game Pak.");
    return AssetBank::augment(std::move(bank), records, animation_table);
}

CharacterNamespace allocate_characters(std::shared_ptr<const AssetBank> bank,
                                       std::vector<PreparedCharacter> characters) {
    if (!bank || !bank->scope.empty() || bank->augmented || characters.empty() ||
        characters.size() > kMaxCharacters)
        throw Error("Character boot namespace needs an original bank and 1-16 prepared characters.");
    CharacterNamespace space;
    space.base = bank->digest;
    // std::string orders as unsigned bytes, a prefix first, whatever the
    // platform's char: the mount order is the same everywhere.
    std::sort(characters.begin(), characters.end(),
              [](const PreparedCharacter& a, const PreparedCharacter& b) { return a.id < b.id; });
    Allocation allocation(*bank, space);
    for (const PreparedCharacter& character : characters) allocation.mount(character);
    space.apply(bank);  // on trial: the bank it makes is dropped
    return space;
}

}  // namespace zuv::mods

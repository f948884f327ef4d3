/*
 * Cuts a racer's cue sounds out of a sound-effect bank and rebuilds them as a small bank with its
 * own sample table. The prepare functions read cues from the effect table and hand them to
 * close_bank, which drives one Closing: the constructor checks the source, walk marks what the
 * cues reach, close then numbers and copies the marked sounds, and the cues are renumbered last.
 * The validate functions run the same close_bank over a stored voice, so the copying order in
 * Closing is part of the stored format. The remaining functions hash a voice and translate race
 * sound ids.
 */
#include "mods/legacy_character_audio.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace zuv::mods {
namespace {

constexpr std::size_t kSourceBankLimit = 0x400000;
constexpr std::size_t kSourceSampleLimit = 0x1000000;
constexpr std::size_t kClosedBankLimit = 0x40000;
constexpr std::size_t kClosedSampleLimit = 0x400000;
constexpr std::uint32_t kSampleLengthLimit = 0x200000;
constexpr std::uint16_t kBankMagic = 0x4231;
// A successor has ten bits and 0 ends a chain, which leaves 1..1023 as sound numbers.
constexpr std::uint32_t kAddressableSounds = 1023;
// Caps both the length of one chain and the number of different sounds a voice's cues reach
// together.
constexpr std::size_t kReachLimit = 64;
constexpr std::uint32_t kRacers = 10;
constexpr std::uint32_t kSlots = 16;
constexpr std::uint32_t kRaceCues = 18;
constexpr std::uint32_t kNoCue = 0xFFFFFFFF;

// The closed bank: magic, count, bank offset, the bank record at 8, the
// instrument at 24 and its sound table at 40.
constexpr std::uint32_t kClosedBank = 8;
constexpr std::uint32_t kClosedInstrument = 24;
constexpr std::uint32_t kClosedSoundTable = 40;

// The sound-effect entries a racer's cues read are these plus the racer.
constexpr std::array<std::uint32_t, 3> kSelectionEntries{135, 147, 414};
// The position in this array is the cue number that race sound ids carry, so reordering it changes
// what an id means.
constexpr std::array<std::uint32_t, kRaceCues> kRaceEntries{354, 366, 378, 390, 402, 414, 426, 438, 450,
                                                            462, 474, 486, 498, 510, 522, 534, 342, 123};
constexpr std::size_t kEffectEntrySize = 10;

constexpr const char* kCyclic = "Invalid or cyclic selection sound sequence.";

// Record kinds: a source offset copied as one kind is copied again as another.
enum class Kind : std::uint8_t { sound, envelope, key_map, sample, adpcm_loop, raw_loop, book };

// A key map names the sound that follows it with ten bits: byte 0 and the
// top two bits of byte 2.
std::uint32_t successor(ByteSpan key_map) { return key_map[0] | (key_map[2] >> 6) << 8; }

// Writes what successor() reads and keeps the low six bits of byte 2. Index 300 (0x12C) puts 0x2C
// in byte 0 and 1 in the top two bits of byte 2.
void link_successor(Bytes& closed, std::size_t key_map, std::uint32_t index) {
    closed.at(key_map) = static_cast<std::uint8_t>(index & 0xFF);
    closed.at(key_map + 2) = static_cast<std::uint8_t>((closed.at(key_map + 2) & 0x3F) | (index >> 8) << 6);
}

// The 40 fixed bytes plus four per sound, rounded up to a multiple of 8 so the first copied record
// is aligned: three sounds give 52, rounded to 56.
std::size_t header_size(std::size_t sounds) { return (4 * sounds + 47) & ~std::size_t{7}; }

// One closing of a sound-effect bank: the source's single instrument, the
// sounds the cues reach, and the closed bank and sample table as they grow.
class Closing {
public:
    Closing(ByteSpan control, ByteSpan samples) : control_(control), samples_(samples) {
        if (control.size() > kSourceBankLimit || samples.size() > kSourceSampleLimit ||
            be16(control, 0) != kBankMagic || be16(control, 2) != 1)
            throw Error("Selection audio requires a bounded native B1 sound bank.");
        bank_ = be32(control, 4);
        const ByteSpan bank = slice(control, bank_, 16);
        if (be16(bank, 0) != 1 || bank[2] != 0 || be32(bank, 8) != 0)
            throw Error("Unsupported selection sound bank structure.");
        instrument_ = be32(bank, 12);
        const ByteSpan instrument = slice(control, instrument_, 16);
        count_ = be16(instrument, 14);
        if (count_ < 1 || count_ > kAddressableSounds || instrument[3] != 0)
            throw Error("Invalid selection sound instrument.");
        // Called for its range check alone: the table of 4-byte sound offsets starts 16 bytes into
        // the instrument and must fit before sound_offset reads it.
        slice(control, std::size_t{instrument_} + 16, 4 * std::size_t{count_});
    }

    // Follows a cue's chain of successors, adding every sound on it to the
    // voice. The path holds the chain walked so far, so a cycle is refused;
    // it is empty again when the walk returns.
    void walk(std::uint32_t sound) {
        if (sound == 0) return;
        // The cycle test looks at path_, not reached_: two cues may share a tail, and meeting a
        // sound again from another chain is allowed. The length limit also bounds the recursion
        // depth.
        if (sound > count_ || path_.contains(sound) || path_.size() + 1 > kReachLimit) throw Error(kCyclic);
        const ByteSpan record = slice(control_, sound_offset(sound), 16);
        const ByteSpan keys = slice(control_, be32(record, 4), 6);
        reached_.insert(sound);
        if (reached_.size() > kReachLimit) throw Error("Selection audio dependency count is too large.");
        path_.insert(sound);
        walk(successor(keys));
        path_.erase(sound);
    }

    bool empty() const { return reached_.empty(); }

    // The closed bank: header, then every reached sound with its records in
    // ascending source index.
    void close() {
        closed_.assign(header_size(reached_.size()), 0);
        put_be16(closed_, 0, kBankMagic);
        put_be16(closed_, 2, 1);
        put_be32(closed_, 4, kClosedBank);
        const ByteSpan bank = slice(control_, bank_, 16);
        std::copy(bank.begin(), bank.end(), closed_.begin() + kClosedBank);
        put_be32(closed_, kClosedBank + 12, kClosedInstrument);
        const ByteSpan instrument = slice(control_, instrument_, 16);
        std::copy(instrument.begin(), instrument.end(), closed_.begin() + kClosedInstrument);
        put_be16(closed_, kClosedInstrument + 14, static_cast<std::uint16_t>(reached_.size()));
        std::uint32_t index = 0;
        // All numbers are given out before any sound is copied, because a sound may name a
        // successor with a higher number. Reached sounds 5, 9 and 200 become 1, 2 and 3; in a
        // closed bank 1, 2 and 3 stay as they are, which lets validation compare bytes.
        for (std::uint32_t sound : reached_) index_[sound] = ++index;
        for (const auto& [sound, renumbered] : index_) copy_sound(sound, renumbered);
    }

    std::uint32_t renumber(std::uint32_t sound) const { return index_.at(sound); }

    Bytes take_control() { return std::move(closed_); }
    Bytes take_samples() { return std::move(closed_samples_); }

private:
    // Sounds count from 1, so the base is 12 rather than 16: sound 1 reads the word at instrument
    // + 16.
    std::uint32_t sound_offset(std::uint32_t sound) const {
        return be32(control_, std::size_t{instrument_} + 12 + 4 * std::size_t{sound});
    }

    // Copies a sound with its dependencies and points the copies at each other. The order of the
    // copy_record calls fixes the layout: sound, envelope, key map, sample, loop, book. Changing
    // it would make stored voices fail validation. Places in closed_ are kept as offsets because
    // an append may move the buffer.
    void copy_sound(std::uint32_t sound, std::uint32_t renumbered) {
        const std::uint32_t source = sound_offset(sound);
        const ByteSpan record = slice(control_, source, 16);
        if (record[14] != 0) throw Error("Selection sound is already relocated.");
        const std::uint32_t copy = copy_record(Kind::sound, source, 16);
        put_be32(closed_, kClosedSoundTable + 4 * (std::size_t{renumbered} - 1), copy);
        put_be32(closed_, copy, copy_record(Kind::envelope, be32(record, 0), 16));

        const std::uint32_t keys = be32(record, 4);
        const std::uint32_t keys_copy = copy_record(Kind::key_map, keys, 6);
        put_be32(closed_, copy + 4, keys_copy);
        // Read from the source, not the copy: when two sounds share a key map, its copy already
        // holds the new number. The lookup of next succeeds because walk also marked the successor
        // of each sound it marked.
        const std::uint32_t next = successor(slice(control_, keys, 6));
        link_successor(closed_, keys_copy, next == 0 ? 0 : index_.at(next));

        const std::uint32_t at = be32(record, 8);
        const ByteSpan sample = slice(control_, at, 20);
        if (sample[9] != 0 || sample[8] > 1) throw Error("Unsupported selection sample format.");
        const std::uint32_t sample_copy = copy_record(Kind::sample, at, 20);
        put_be32(closed_, copy + 8, sample_copy);
        copy_sample_data(sample, sample_copy);
    }

    void copy_sample_data(ByteSpan sample, std::uint32_t sample_copy) {
        const bool raw = sample[8] == 1;
        const std::uint32_t length = be32(sample, 4);
        if (length < 1 || length > kSampleLengthLimit) throw Error("Selection sample exceeds its length budget.");
        put_be32(closed_, sample_copy, copy_samples(be32(sample, 0), length));

        if (const std::uint32_t loop = be32(sample, 12); loop != 0) {
            const ByteSpan bounds = slice(control_, loop, 12);
            const std::uint32_t start = be32(bounds, 0);
            const std::uint32_t end = be32(bounds, 4);
            if (end < start) throw Error("Selection sample loop is reversed.");
            // Raw samples take two bytes each. ADPCM packs 16 samples into 9 bytes, and a partial
            // group counts for nothing: 95 bytes hold 10 groups, so the loop may end at 160 at
            // most.
            const std::uint32_t frames = raw ? length / 2 : length / 9 * 16;
            if (end > frames) throw Error("Selection loop exceeds its decoded sample data.");
            put_be32(closed_, sample_copy + 12,
                       raw ? copy_record(Kind::raw_loop, loop, 12) : copy_record(Kind::adpcm_loop, loop, 44));
        }

        if (raw) {
            // Raw data needs no book; clearing the field keeps a leftover source offset out of the
            // closed bank.
            put_be32(closed_, sample_copy + 16, 0);
            return;
        }
        const std::uint32_t book = be32(sample, 16);
        const std::uint32_t order = be32(control_, book);
        const std::uint32_t predictors = be32(control_, std::size_t{book} + 4);
        if (order < 1 || order > 8 || predictors < 1 || predictors > 16)
            throw Error("Invalid selection ADPCM predictor book.");
        // The size follows from the book's first two words: order 2 with 4 predictors takes 8 + 16
        // * 2 * 4 = 136 bytes.
        put_be32(closed_, sample_copy + 16, copy_record(Kind::book, book, 8 + 16 * std::size_t{order} * predictors));
    }

    // Appends a record once per (kind, source offset), on an 8-byte boundary,
    // and returns where its copy lies.
    std::uint32_t copy_record(Kind kind, std::uint32_t source, std::size_t size) {
        if (source == 0) throw Error("Selection sound has a null required dependency.");
        const auto key = std::pair{kind, source};
        // A known copy is returned without comparing sizes, since the size is fixed by the kind
        // or, for a book, by the bytes at the source offset.
        if (const auto known = copies_.find(key); known != copies_.end()) return known->second;
        const ByteSpan record = slice(control_, source, size);
        const std::size_t at = closed_.size();
        // Testing before the padding is enough, because both the start and the limit are multiples
        // of 8.
        if (at + size > kClosedBankLimit) throw Error("Selection sound metadata exceeds its budget.");
        closed_.insert(closed_.end(), record.begin(), record.end());
        closed_.resize((closed_.size() + 7) & ~std::size_t{7});
        return copies_[key] = static_cast<std::uint32_t>(at);
    }

    // Appends sample data once per (offset, length), on a 16-byte boundary
    // with at least 16 zero bytes behind it.
    std::uint32_t copy_samples(std::uint32_t offset, std::uint32_t length) {
        const ByteSpan data = slice(samples_, offset, length);
        const auto key = std::pair{offset, length};
        if (const auto known = sample_copies_.find(key); known != sample_copies_.end()) return known->second;
        const std::size_t at = closed_samples_.size();
        if (at + length + 32 > kClosedSampleLimit) throw Error("Selection sample closure exceeds its budget.");
        closed_samples_.insert(closed_samples_.end(), data.begin(), data.end());
        // Rounds up to 16 and adds 16 more: 9 bytes of data are padded to 32, and so are 16 bytes.
        closed_samples_.resize((closed_samples_.size() + 31) & ~std::size_t{15});
        return sample_copies_[key] = static_cast<std::uint32_t>(at);
    }

    ByteSpan control_;
    ByteSpan samples_;
    std::uint32_t bank_ = 0;
    std::uint32_t instrument_ = 0;
    std::uint32_t count_ = 0;
    std::set<std::uint32_t> path_;
    std::set<std::uint32_t> reached_;
    std::map<std::uint32_t, std::uint32_t> index_;  // source sound to its closed index
    std::map<std::pair<Kind, std::uint32_t>, std::uint32_t> copies_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> sample_copies_;
    Bytes closed_;
    Bytes closed_samples_;
};

// Both voices close the same way; they differ only in how many cues they
// have and what a cue carries besides its sound.
template <typename Voice, typename Cues>
Voice close_bank(ByteSpan control, ByteSpan samples, const Cues& cues) {
    Closing closing(control, samples);
    for (const auto& cue : cues) closing.walk(cue.sound);
    if (closing.empty()) throw Error("Character has no selection audio cues.");
    Voice voice;
    voice.cues = cues;
    closing.close();
    for (auto& cue : voice.cues) {
        // Checked here rather than in the callers, so that prepared and stored voices obey the
        // same limits.
        if (cue.param2 > 127 || cue.param4 > 255 || cue.param8 > 255)
            throw Error("Invalid selection sound parameters.");
        if (cue.sound != 0) cue.sound = closing.renumber(cue.sound);
    }
    voice.control = closing.take_control();
    voice.samples = closing.take_samples();
    return voice;
}

ByteSpan effect_entry(ByteSpan effects, std::uint32_t id) {
    return slice(effects, kEffectEntrySize * id, kEffectEntrySize);
}

}  // namespace

CharacterAudio prepare_character_audio(ByteSpan control, ByteSpan samples, ByteSpan effects, std::uint32_t racer) {
    if (racer >= kRacers) throw Error("Invalid selection voice identity.");
    std::array<CharacterCue, 3> cues{};
    for (std::size_t k = 0; k < cues.size(); ++k) {
        const ByteSpan entry = effect_entry(effects, racer + kSelectionEntries[k]);
        cues[k] = {be16(entry, 0), entry[2], entry[4], entry[8]};
    }
    return close_bank<CharacterAudio>(control, samples, cues);
}

CharacterRaceAudio prepare_character_race_audio(ByteSpan control, ByteSpan samples, ByteSpan effects,
                                                std::uint32_t racer) {
    if (racer >= kRacers) throw Error("Invalid race voice identity.");
    std::array<CharacterRaceCue, kRaceCues> cues{};
    for (std::size_t k = 0; k < cues.size(); ++k) {
        const ByteSpan entry = effect_entry(effects, racer + kRaceEntries[k]);
        // The last field is read from a halfword and can't exceed 65,535, so only the validator,
        // which is given whole 32-bit fields, has to test it.
        cues[k] = {be16(entry, 0), entry[2], entry[4], entry[8], entry[3], be16(entry, 6)};
        if (cues[k].spatial_volume > 127) throw Error("Invalid custom spatial sound volume.");
    }
    return close_bank<CharacterRaceAudio>(control, samples, cues);
}

void validate_character_audio(const CharacterAudio& audio) {
    const CharacterAudio closed = close_bank<CharacterAudio>(audio.control, audio.samples, audio.cues);
    // A spare byte or unused record would be absent from the second closing, so it shows up as a
    // difference.
    if (closed.control != audio.control || closed.samples != audio.samples || closed.cues != audio.cues)
        throw Error("Selection audio contains unowned, noncanonical or invalid dependencies.");
}

void validate_character_race_audio(const CharacterRaceAudio& audio) {
    for (const CharacterRaceCue& cue : audio.cues)
        if (cue.spatial_volume >= 128 || cue.spatial_param > 65'535)
            throw Error("Invalid custom spatial sound parameters.");
    const CharacterRaceAudio closed = close_bank<CharacterRaceAudio>(audio.control, audio.samples, audio.cues);
    if (closed.control != audio.control || closed.samples != audio.samples || closed.cues != audio.cues)
        throw Error("Race audio contains unowned, noncanonical or invalid dependencies.");
}

std::string character_audio_identity(const CharacterAudio& audio) {
    // The digests have a fixed length and each cue starts with a colon, so neighbouring values
    // can't run together. Changing this text also changes the character ids built on it.
    std::string text = sha256(audio.control) + sha256(audio.samples);
    for (const CharacterCue& cue : audio.cues)
        text.append(":").append(std::to_string(cue.sound)).append(",").append(std::to_string(cue.param2))
            .append(",").append(std::to_string(cue.param4)).append(",").append(std::to_string(cue.param8));
    return sha256(text_bytes(text));
}

// Effect 416 for racer 2 is 414 + 2, so cue 5. Another racer's effect matches nothing, because the
// bases lie at least 12 apart while racers differ by at most 9.
std::uint32_t character_race_cue(std::uint32_t effect, std::uint32_t racer) {
    if (racer >= kRacers) return kNoCue;
    for (std::uint32_t cue = 0; cue < kRaceCues; ++cue)
        if (effect == racer + kRaceEntries[cue]) return cue;
    return kNoCue;
}

std::uint32_t character_race_sound(std::uint32_t slot, std::uint32_t cue) {
    if (slot >= kSlots || cue >= kRaceCues) throw Error("Invalid custom race sound identity.");
    // Bits 0..4 hold the cue and bits 5..8 the slot: slot 3, cue 5 gives 0x4065.
    return 0x4000 | slot << 5 | cue;
}

bool decode_character_race_sound(std::uint32_t id, std::uint32_t& slot, std::uint32_t& cue) {
    // Everything above bit 8 must equal 0x4000, so 0x4200 is refused. Five bits can hold more than
    // the eighteen cues, so 0x4012, cue 18, is refused too.
    if ((id & ~std::uint32_t{0x1FF}) != 0x4000 || (id & 31) >= kRaceCues) return false;
    slot = (id >> 5) & 15;
    cue = id & 31;
    return true;
}

}  // namespace zuv::mods

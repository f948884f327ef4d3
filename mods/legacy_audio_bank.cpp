/*
 * Validates and repacks banks of music sequences, and compares instrument banks by content. A
 * sequence bank is first turned into a checked directory; repacking relies on that directory,
 * writes the sequences one after another and passes the result through the same inspection. For
 * the comparison, `MusicIdentity` follows offsets from bank to instruments, sounds and samples and
 * builds a text from hashes of what it finds, leaving the offsets out, so two banks match when
 * their texts are equal. Malformed input ends in an exception.
 */
#include "mods/legacy_audio_bank.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zuv::mods {
namespace {

constexpr std::size_t kSequenceBankLimit = 4'194'304;
constexpr std::uint16_t kSequenceMagic = 0x5331;
constexpr std::uint32_t kSequenceCountLimit = 256;
// Sixteen 4-byte track offsets, then the 4-byte time division at offset 64.
constexpr std::uint32_t kSequenceHeader = 68;
constexpr std::size_t kTrackCount = 16;

constexpr std::size_t kInstrumentBankLimit = 4'194'304;
constexpr std::size_t kSampleTableLimit = 16'777'216;
constexpr std::uint16_t kInstrumentMagic = 0x4231;
constexpr std::uint32_t kInstrumentLimit = 128;
constexpr std::uint32_t kSoundsPerInstrument = 1024;
constexpr std::uint32_t kSampleLengthLimit = 2'097'152;
constexpr std::size_t kSoundBudget = 4096;
// Counted per `MusicIdentity`, so each of two compared banks has the whole budget.
constexpr std::size_t kHashBudget = 67'108'864;

// Stands for a zero reference, so that an empty slot still holds its place in the text.
constexpr const char* kNull = "null;";

// Four bytes of magic and count, then an offset and a length for each sequence: 20 bytes for two
// sequences.
std::uint32_t directory_size(std::uint32_t count) { return 4 + 8 * count; }

std::uint64_t padded(std::uint64_t length) { return length + (length & 1); }

void inspect_sequence_header(ByteSpan sequence) {
    const ByteSpan header = slice(sequence, 0, kSequenceHeader);
    // The signed cast refuses values with the top bit set as well as zero.
    if (static_cast<std::int32_t>(be32(header, 64)) <= 0) throw Error("Music sequence has an invalid time division.");
    for (std::size_t k = 0; k < kTrackCount; ++k) {
        const std::uint32_t track = be32(header, 4 * k);
        // Zero marks an absent track. Other offsets count from the start of the sequence and must
        // fall after the header.
        if (track != 0 && (track < kSequenceHeader || track >= sequence.size()))
            throw Error("Music track starts outside its sequence.");
    }
}

// The identity text of an instrument bank and its sample table: every byte
// the music reaches, in reference order, and nothing of where it lies. Each
// instrument, sound and sample is hashed once however often it is named, and
// both the distinct sounds and the hashed bytes are bounded.
class MusicIdentity {
public:
    // Only views are kept, so the bytes behind both spans must outlive the object.
    MusicIdentity(ByteSpan control, ByteSpan samples) : control_(control), samples_(samples) {}

    std::string describe() {
        if (control_.size() > kInstrumentBankLimit || samples_.size() > kSampleTableLimit ||
            be16(control_, 0) != kInstrumentMagic || be16(control_, 2) != 1)
            throw Error("Music requires a bounded native B1 instrument bank.");
        const std::uint32_t bank = be32(control_, 4);
        const ByteSpan record = slice(control_, bank, 12);
        const std::uint32_t count = be16(record, 0);
        const std::uint32_t rate = be32(record, 4);
        if (bank == 0 || count > kInstrumentLimit || record[2] != 0 || rate == 0)
            throw Error("Unsupported or already relocated music bank.");
        const ByteSpan instruments = slice(control_, std::size_t{bank} + 12, 4 * std::size_t{count});
        std::string text = std::to_string(rate);
        // The word at offset 8 names one more instrument outside the counted list. With no such
        // instrument and two listed ones the text reads rate:2:null;:hash:hash, so the slot order
        // is part of the identity.
        text.append(":").append(std::to_string(count)).append(":").append(describe_instrument(be32(record, 8)));
        for (std::size_t i = 0; i < count; ++i) text.append(":").append(describe_instrument(be32(instruments, 4 * i)));
        return text;
    }

private:
    // Counts the bytes against the work budget before any of them is hashed.
    std::string hash(ByteSpan bytes) {
        // `hashed_` never exceeds the budget, so the subtraction cannot wrap.
        if (bytes.size() > kHashBudget - hashed_) throw Error("Music dependency validation exceeds its work budget.");
        hashed_ += bytes.size();
        return sha256(bytes);
    }

    std::string describe_instrument(std::uint32_t offset) {
        if (offset == 0) return kNull;
        // Instruments are remembered by offset, so a bank that names one many times pays for its
        // hashing once.
        if (const auto known = instrument_texts_.find(offset); known != instrument_texts_.end()) return known->second;
        const ByteSpan record = slice(control_, offset, 16);
        const std::uint32_t count = be16(record, 14);
        if (count > kSoundsPerInstrument || record[3] != 0) throw Error("Invalid or relocated music instrument.");
        const ByteSpan sounds = slice(control_, std::size_t{offset} + 16, 4 * std::size_t{count});
        // The first 14 bytes are hashed as they stand. The sound offsets after the count are left
        // out, since they only say where things lie; the descriptions of those sounds take their
        // place.
        std::string text = hash(record.first(14));
        text.append(":").append(std::to_string(count)).append(":");
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t at = be32(sounds, 4 * j);
            if (at == 0)
                text.append(kNull);
            else
                text.append(describe_sound(at)).append(";");
        }
        // Reduces the text to one digest, so an instrument adds the same length however many
        // sounds it has. The map entry is made only after the hash succeeds.
        return instrument_texts_[offset] = hash(text_bytes(text));
    }

    std::string describe_sound(std::uint32_t offset) {
        if (const auto known = sound_texts_.find(offset); known != sound_texts_.end()) return known->second;
        // Repeated sounds have already returned above, so only distinct ones use up the budget.
        if (sound_texts_.size() == kSoundBudget) throw Error("Music sound dependency count exceeds its budget.");
        const ByteSpan record = slice(control_, offset, 16);
        const std::uint32_t envelope = be32(record, 0);
        const std::uint32_t key_map = be32(record, 4);
        if (envelope == 0 || key_map == 0 || record[14] != 0) throw Error("Invalid or relocated music sound.");
        // Offsets 0, 4 and 8 lead to the envelope, key map and sample. These are described by
        // content, while the two bytes at offset 12 are hashed directly.
        const std::string wave = describe_sample(be32(record, 8));
        const std::string keys = hash(slice(control_, key_map, 6));
        const std::string shape = hash(slice(control_, envelope, 14));
        const std::string mix = hash(record.subspan(12, 2));
        // Three digests of fixed length come first and the sample text last, so the parts need no
        // separators.
        return sound_texts_[offset] = std::string(mix).append(shape).append(keys).append(wave);
    }

    std::string describe_sample(std::uint32_t offset) {
        if (const auto known = sample_texts_.find(offset); known != sample_texts_.end()) return known->second;
        const ByteSpan record = slice(control_, offset, 20);
        const std::uint8_t type = record[8];
        if (type > 1 || offset == 0 || record[9] != 0) throw Error("Unsupported music sample format.");
        const std::uint32_t length = be32(record, 4);
        if (length == 0 || length > kSampleLengthLimit) throw Error("Music sample length exceeds its budget.");
        const ByteSpan data = slice(samples_, be32(record, 0), length);
        const bool raw = type == 1;
        // A raw sample of 1000 bytes without a loop reads 1:1000:hash:no-loop; a compressed one
        // starts with 0 and ends with the hash of its predictor book.
        std::string text = raw ? "1:" : "0:";
        text.append(std::to_string(length)).append(":").append(hash(data));
        if (const std::uint32_t loop = be32(record, 12); loop == 0) {
            text += ":no-loop";
        } else {
            // The loop record is longer for compressed samples, but start and end come first in
            // both forms.
            const ByteSpan bytes = slice(control_, loop, raw ? 12 : 44);
            // Raw samples take two bytes each, and nine compressed bytes decode to sixteen
            // samples. Dividing first drops a partial frame: 20 bytes give 2 frames and 32
            // samples.
            const std::uint32_t decoded = raw ? length / 2 : length / 9 * 16;
            const std::uint32_t start = be32(bytes, 0);
            const std::uint32_t end = be32(bytes, 4);
            if (start > end || end > decoded) throw Error("Music loop exceeds its decoded sample.");
            text.append(":").append(hash(bytes));
        }
        if (!raw) {
            const std::uint32_t book = be32(record, 16);
            const std::uint32_t order = be32(control_, book);
            const std::uint32_t predictors = be32(control_, std::size_t{book} + 4);
            if (order < 1 || order > 8 || book == 0 || predictors < 1 || predictors > 16)
                throw Error("Invalid music ADPCM predictor book.");
            // Order and predictor count are bounded before they set the size: order 2 with 4
            // predictors gives 8 + 128 = 136 bytes.
            text.append(":").append(hash(slice(control_, book, 8 + 16 * std::size_t{order} * predictors)));
        }
        return sample_texts_[offset] = text;
    }

    ByteSpan control_;
    ByteSpan samples_;
    // All three maps are keyed by offset in `control_`, so one object can describe only one pair
    // of banks.
    std::unordered_map<std::uint32_t, std::string> instrument_texts_;
    std::unordered_map<std::uint32_t, std::string> sound_texts_;
    std::unordered_map<std::uint32_t, std::string> sample_texts_;
    std::size_t hashed_ = 0;
};

std::string music_identity(ByteSpan control, ByteSpan samples) { return MusicIdentity(control, samples).describe(); }

}  // namespace

SequenceDirectory inspect_sequence_directory(ByteSpan bank) {
    if (bank.size() > kSequenceBankLimit || be16(bank, 0) != kSequenceMagic)
        throw Error("Unsupported or oversized audio sequence bank.");
    const std::uint32_t count = be16(bank, 2);
    if (count < 1 || count > kSequenceCountLimit) throw Error("Audio sequence count exceeds its byte-sized namespace.");
    const ByteSpan directory = slice(bank, 0, directory_size(count));
    SequenceDirectory result;
    for (std::size_t i = 0; i < count; ++i) {
        SequenceRecord record;
        record.offset = be32(directory, 4 + 8 * i);
        record.length = be32(directory, 8 + 8 * i);
        // A sequence may not start inside the directory and must start on an even offset.
        if (record.offset < directory_size(count) || record.offset % 2 != 0 || record.length < kSequenceHeader ||
            record.length > kSequenceBankLimit)
            throw Error("Invalid sequence offset or length.");
        // The length limit checked above keeps this addition within 32 bits.
        record.padded_length = static_cast<std::uint32_t>(padded(record.length));
        // The result is dropped; the call is there for its bounds check, because the pad byte must
        // lie in the bank too.
        slice(bank, record.offset, record.padded_length);
        const ByteSpan sequence = slice(bank, record.offset, record.length);
        inspect_sequence_header(sequence);
        record.sha256 = sha256(sequence);
        // `build_sequence_bank` compares this with the capacity before it repacks anything.
        if (record.padded_length > result.max_padded_length) result.max_padded_length = record.padded_length;
        result.records.push_back(std::move(record));
    }
    return result;
}

Bytes build_sequence_bank(ByteSpan sequence_bank, const std::map<std::uint32_t, Bytes>& replacements,
                          std::uint32_t capacity) {
    const SequenceDirectory original = inspect_sequence_directory(sequence_bank);
    if (capacity < original.max_padded_length) throw Error("Original music does not fit its retained buffers.");
    const auto count = static_cast<std::uint32_t>(original.records.size());
    for (const auto& [id, bytes] : replacements) {
        if (id >= count || bytes.size() > capacity)
            throw Error("Replacement music exceeds the retained sequence ID/buffer capacity.");
        // Matters when the capacity is odd: 1001 bytes fit a capacity of 1001, but their padded
        // length of 1002 does not.
        if (padded(bytes.size()) > capacity) throw Error("Aligned music DMA exceeds its retained buffer capacity.");
        inspect_sequence_header(bytes);
    }

    const ByteSpan directory = slice(sequence_bank, 0, directory_size(count));
    // Starting from a copy of the directory keeps the magic and count; the loop overwrites each
    // offset and length.
    Bytes output(directory.begin(), directory.end());
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto replacement = replacements.find(i);
        const ByteSpan sequence = replacement != replacements.end()
                                      ? ByteSpan(replacement->second)
                                      : slice(sequence_bank, original.records[i].offset, original.records[i].length);
        // The limit is even, so a pad byte added later cannot push the output past it, and this
        // subtraction cannot wrap.
        if (kSequenceBankLimit - output.size() < sequence.size())
            throw Error("Repacked music exceeds its asset budget.");
        // Must come before the insertion, while the output size is still the start of this
        // sequence. With two sequences, the first of 101 bytes, the offsets are 20 and 122.
        put_be32(output, 4 + 8 * std::size_t{i}, static_cast<std::uint32_t>(output.size()));
        put_be32(output, 8 + 8 * std::size_t{i}, static_cast<std::uint32_t>(sequence.size()));
        output.insert(output.end(), sequence.begin(), sequence.end());
        // The pad byte is not counted in the stored length.
        if (output.size() % 2 != 0) output.push_back(0);
    }
    // Throws if the repacked bank would not pass the checks applied to its source.
    inspect_sequence_directory(output);
    return output;
}

bool equivalent_music_banks(ByteSpan control_a, ByteSpan samples_a, ByteSpan control_b, ByteSpan samples_b) {
    // A bank that cannot be described throws instead of comparing as different.
    const std::string b = music_identity(control_b, samples_b);
    return music_identity(control_a, samples_a) == b;
}

}  // namespace zuv::mods

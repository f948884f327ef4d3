/*
 * Turns plain descriptions into the bytes of sequence banks and instrument banks, and reports
 * where the records landed. An instrument bank takes two passes: place_records fixes the offsets
 * and both buffer sizes, then write_instrument_bank writes each record at its offset, so a
 * reference may point forwards or backwards. A sequence bank takes one pass, which appends each
 * sequence and fills in its directory entry on the way. Bytes that no description field sets come
 * from a fixed mix of kind, seed and position, or from the filler.
 */
#include "tests/records/audio_writers.h"

#include <algorithm>
#include <stdexcept>

#include "tests/records/record_bytes.h"

namespace zuv::test {
namespace {

namespace ib = instrument_bank;

// Deterministic bytes that differ between kinds, seeds and positions.
std::uint8_t content(std::uint8_t kind, std::uint8_t seed, std::size_t position) {
    // Shifts bind tighter than ^, so the kind sits in bits 16 to 23 and the seed in bits 8 to 15,
    // with the scaled position mixed over them.
    std::uint32_t x = std::uint32_t{kind} << 16 ^ std::uint32_t{seed} << 8 ^ static_cast<std::uint32_t>(position) * 0x9E37;
    // A product carries only upwards, so the right shifts are what bring the kind and seed down
    // into the low byte that is returned.
    x ^= x >> 7;
    x *= 0x2C1B3C6D;
    x ^= x >> 12;
    return static_cast<std::uint8_t>(x);
}

// The position counts from the start of the record, not of the buffer, so a record keeps its
// content when gap, alignment or order move it.
void fill_content(mods::Bytes& bytes, std::size_t offset, std::size_t length, std::uint8_t kind, std::uint8_t seed) {
    for (std::size_t j = 0; j < length; ++j) bytes.at(offset + j) = content(kind, seed, j);
}

std::size_t aligned(std::size_t offset, std::size_t alignment) {
    if (alignment == 0) throw std::invalid_argument("alignment must not be 0");
    // Rounds up without needing a power of two: 13 with alignment 4 gives 16 / 4 * 4 = 16, and 16
    // stays 16.
    return (offset + alignment - 1) / alignment * alignment;
}

// Only the count matters, so the same check serves vectors of offsets and vectors of descriptions.
template <typename T>
void check_index(const std::vector<T>& records, std::size_t index) {
    if (index >= records.size()) throw std::invalid_argument("reference to an undescribed audio record");
}

// Where each record of one buffer goes: records are placed in the given
// order, each `gap` bytes after the previous end, then aligned.
class Placer {
public:
    // Keeps a reference to the bank, so the description must outlive the placer.
    Placer(std::size_t start, const InstrumentBankDescription& bank) : end_(start), bank_(bank) {}

    // The gap also goes before the first record. Starting at 8 with gap 3 and alignment 4, a
    // 16-byte record lands at 12 and the next one at 32, since 28 + 3 rounds up to 32.
    std::size_t place(std::size_t size) {
        const std::size_t at = aligned(end_ + bank_.gap, bank_.alignment);
        end_ = at + size;
        return at;
    }

    // The trailing bytes are added here and not in place(), so call this after the last record is
    // placed.
    std::size_t end() const { return end_ + bank_.trailing; }

private:
    std::size_t end_;
    const InstrumentBankDescription& bank_;
};

// In the control buffer 0 cannot be mistaken for a record, as placement starts after the file
// header. Plain indexes, as in BankSound, convert to a filled optional and so are always checked.
std::uint32_t offset_of(const std::optional<std::size_t>& index, const std::vector<std::size_t>& offsets) {
    if (!index) return 0;
    check_index(offsets, *index);
    return static_cast<std::uint32_t>(offsets[*index]);
}

// The order is widened first so that the product is computed as std::size_t. Order 2 with 1
// predictor gives 8 + 32 = 40 bytes.
std::size_t book_size(const BankBook& book) { return 8 + 16 * std::size_t{book.order} * book.predictors; }

struct Placement {
    InstrumentBankLayout layout;
    std::size_t control_size = 0;
    std::size_t samples_size = 0;
};

Placement place_records(const InstrumentBankDescription& bank) {
    Placement placement;
    InstrumentBankLayout& layout = placement.layout;
    // The vectors get their final sizes before pointers to their elements are collected below; a
    // later resize could leave those pointers dangling.
    layout.instruments.resize(bank.instruments.size());
    layout.sounds.resize(bank.sounds.size());
    layout.envelopes.resize(bank.envelopes.size());
    layout.key_maps.resize(bank.key_maps.size());
    layout.samples.resize(bank.samples.size());
    layout.loops.resize(bank.loops.size());
    layout.books.resize(bank.books.size());
    layout.data.resize(bank.data.size());

    // One entry per record: where its offset goes and how large it is.
    std::vector<std::pair<std::size_t*, std::size_t>> records;
    records.emplace_back(&layout.bank, 12 + 4 * bank.table.size());
    const auto add = [&](std::vector<std::size_t>& offsets, const auto& described, const auto& size_of) {
        for (std::size_t i = 0; i < described.size(); ++i) records.emplace_back(&offsets[i], size_of(described[i]));
    };
    add(layout.instruments, bank.instruments, [](const BankInstrument& i) { return 16 + 4 * i.sounds.size(); });
    add(layout.sounds, bank.sounds, [](const BankSound&) { return ib::kSoundSize; });
    add(layout.envelopes, bank.envelopes, [](const BankEnvelope&) { return ib::kEnvelopeSize; });
    add(layout.key_maps, bank.key_maps, [](const BankKeyMap&) { return ib::kKeyMapSize; });
    add(layout.samples, bank.samples, [](const BankSample&) { return ib::kSampleSize; });
    // The loop size is taken as described; write_instrument_bank rejects one below 8 before it
    // writes the loop.
    add(layout.loops, bank.loops, [](const BankLoop& l) { return l.size; });
    add(layout.books, bank.books, book_size);
    // Only the order of placement turns round. Each entry still points at the slot of its own
    // index, so the layout stays in description order.
    if (bank.reversed) std::reverse(records.begin(), records.end());
    Placer control(ib::kFileHeaderSize, bank);
    // With the default description the bank record lands at 8, the instrument at 24, the sound at
    // 44, the envelope at 60 and the key map at 76. The key map ends at 82, so the sample record
    // is raised to 84 and the buffer ends at 104.
    for (auto& [offset, size] : records) *offset = control.place(size);
    placement.control_size = control.end();

    // The sample table has no header, so its offsets count from 0 and the first data may itself
    // lie at 0.
    Placer samples(0, bank);
    for (std::size_t k = 0; k < bank.data.size(); ++k) {
        const std::size_t d = bank.reversed ? bank.data.size() - 1 - k : k;
        layout.data[d] = samples.place(bank.data[d].length);
    }
    placement.samples_size = samples.end();
    return placement;
}

void write_instrument(mods::Bytes& c, std::size_t at, const BankInstrument& instrument, const InstrumentBankLayout& layout) {
    // Must come before the flags, which overwrite byte 3 of these 14; the sound count follows at
    // byte 14.
    fill_content(c, at, 14, 1, instrument.seed);
    put8(c, at + ib::kInstrumentFlags, instrument.flags);
    put16(c, at + ib::kSoundCount, static_cast<std::uint16_t>(instrument.sounds.size()));
    for (std::size_t j = 0; j < instrument.sounds.size(); ++j)
        put32(c, at + ib::kSounds + 4 * j, offset_of(instrument.sounds[j], layout.sounds));
}

// The fields cover all 16 bytes of the record, so no filler shows through.
void write_sound(mods::Bytes& c, std::size_t at, const BankSound& sound, const InstrumentBankLayout& layout) {
    put32(c, at + ib::kEnvelope, offset_of(sound.envelope, layout.envelopes));
    put32(c, at + ib::kKeyMap, offset_of(sound.key_map, layout.key_maps));
    put32(c, at + ib::kSample, offset_of(sound.sample, layout.samples));
    put8(c, at + ib::kPan, sound.pan);
    put8(c, at + ib::kVolume, sound.volume);
    put8(c, at + ib::kSoundFlags, sound.flags);
    put8(c, at + ib::kSoundPad, sound.pad);
}

void write_key_map(mods::Bytes& c, std::size_t at, const BankKeyMap& keys) {
    fill_content(c, at, ib::kKeyMapSize, 3, keys.seed);
    // The successor has 10 bits. For 1024 the high part would be 4 << 6 = 256, which the cast to
    // one byte would turn into 0.
    if (keys.successor > 1023) throw std::invalid_argument("a key map names at most sound 1023");
    put8(c, at, static_cast<std::uint8_t>(keys.successor & 0xFF));
    // Keeps the low six content bits of byte 2, so the fill has to come first. Successor 513 puts
    // 1 in byte 0 and 2 in the top two bits here.
    put8(c, at + 2, static_cast<std::uint8_t>((c.at(at + 2) & 0x3F) | (keys.successor >> 8) << 6));
}

void write_sample(mods::Bytes& c, std::size_t at, const InstrumentBankDescription& bank, const BankSample& sample,
                  const InstrumentBankLayout& layout) {
    // The data index is mandatory and is used directly on two vectors of equal size, so one check
    // covers both.
    check_index(bank.data, sample.data);
    put32(c, at + ib::kData, static_cast<std::uint32_t>(layout.data[sample.data]));
    // An explicit length changes only this field; the sample table still holds the described
    // number of data bytes.
    put32(c, at + ib::kLength, sample.length.value_or(static_cast<std::uint32_t>(bank.data[sample.data].length)));
    put8(c, at + ib::kType, sample.type);
    put8(c, at + ib::kSampleFlags, sample.flags);
    put16(c, at + ib::kSamplePad, sample.pad);
    put32(c, at + ib::kLoop, offset_of(sample.loop, layout.loops));
    put32(c, at + ib::kBook, offset_of(sample.book, layout.books));
}

}  // namespace

mods::Bytes write_sequence(const SequenceDescription& description) {
    if (description.length < sequence::kHeaderSize) throw std::invalid_argument("a sequence holds its 68-byte header");
    // A 17th track offset would land on byte 64, where the division is stored.
    if (description.tracks.size() > sequence::kTracks) throw std::invalid_argument("a sequence has 16 tracks");
    mods::Bytes bytes(description.length);
    for (std::size_t j = sequence::kHeaderSize; j < bytes.size(); ++j) bytes[j] = content(9, description.seed, j);
    for (std::size_t k = 0; k < description.tracks.size(); ++k) put32(bytes, 4 * k, description.tracks[k]);
    put32(bytes, sequence::kDivision, description.division);
    return bytes;
}

mods::Bytes write_sequence_bank(const SequenceBankDescription& description, SequenceBankLayout* layout) {
    const std::size_t count = description.sequences.size();
    // A sequence that an explicit placement leaves out keeps a zero directory entry; one named
    // twice is written twice, and its entry points at the later copy.
    std::vector<std::size_t> order = description.placement;
    if (order.empty())
        for (std::size_t i = 0; i < count; ++i) order.push_back(i);
    mods::Bytes bank(sequence::kDirectory + 8 * count);
    put16(bank, 0, sequence::kMagic);
    put16(bank, sequence::kCount, static_cast<std::uint16_t>(count));
    SequenceBankLayout placed;
    placed.offsets.resize(count);
    for (std::size_t i : order) {
        if (i >= count) throw std::invalid_argument("placement names an undescribed sequence");
        bank.resize(bank.size() + description.gap, description.filler);
        const mods::Bytes bytes = write_sequence(description.sequences[i]);
        // Taken after the gap is appended, so the offset names the sequence and not its filler. A
        // single default sequence lands at 4 + 8 = 12.
        placed.offsets[i] = bank.size();
        put32(bank, sequence::kDirectory + 8 * i, static_cast<std::uint32_t>(bank.size()));
        put32(bank, sequence::kDirectory + 8 * i + 4, static_cast<std::uint32_t>(bytes.size()));
        bank.insert(bank.end(), bytes.begin(), bytes.end());
        // The pad byte is not part of the directory length. It keeps the next sequence on an even
        // offset as long as the gap is even.
        if (bytes.size() % 2 != 0) bank.push_back(description.filler);
    }
    placed.size = bank.size();
    // Assigned only at the end, so the caller's layout is untouched if a description is rejected.
    if (layout) *layout = placed;
    return bank;
}

InstrumentBankBytes write_instrument_bank(const InstrumentBankDescription& bank) {
    const Placement placement = place_records(bank);
    InstrumentBankBytes written;
    written.layout = placement.layout;
    const InstrumentBankLayout& layout = written.layout;
    mods::Bytes& c = written.control;
    // The filler goes in first; what the records do not overwrite, such as gaps, alignment and
    // trailing bytes, keeps it.
    c.assign(placement.control_size, bank.filler);

    put16(c, 0, ib::kMagic);
    put16(c, ib::kBankCount, bank.bank_count);
    put32(c, ib::kBankOffset, static_cast<std::uint32_t>(layout.bank));
    // Counts the table's slots, not the described instruments: a slot may be empty, and several
    // may name the same instrument.
    put16(c, layout.bank + ib::kInstrumentCount, static_cast<std::uint16_t>(bank.table.size()));
    put8(c, layout.bank + ib::kBankFlags, bank.flags);
    put8(c, layout.bank + ib::kBankPad, bank.pad);
    put32(c, layout.bank + ib::kSampleRate, bank.sample_rate);
    put32(c, layout.bank + ib::kPercussion, offset_of(bank.percussion, layout.instruments));
    for (std::size_t i = 0; i < bank.table.size(); ++i)
        put32(c, layout.bank + ib::kInstruments + 4 * i, offset_of(bank.table[i], layout.instruments));

    for (std::size_t i = 0; i < bank.instruments.size(); ++i) write_instrument(c, layout.instruments[i], bank.instruments[i], layout);
    for (std::size_t s = 0; s < bank.sounds.size(); ++s) write_sound(c, layout.sounds[s], bank.sounds[s], layout);
    for (std::size_t e = 0; e < bank.envelopes.size(); ++e)
        fill_content(c, layout.envelopes[e], ib::kEnvelopeSize, 2, bank.envelopes[e].seed);
    for (std::size_t k = 0; k < bank.key_maps.size(); ++k) write_key_map(c, layout.key_maps[k], bank.key_maps[k]);
    for (std::size_t s = 0; s < bank.samples.size(); ++s) write_sample(c, layout.samples[s], bank, bank.samples[s], layout);
    for (std::size_t l = 0; l < bank.loops.size(); ++l) {
        const BankLoop& loop = bank.loops[l];
        // The end field takes bytes 4 to 7, so a shorter record would spill into whatever follows
        // it.
        if (loop.size < 8) throw std::invalid_argument("a loop record holds its start and end");
        // Start and end overwrite the first 8 bytes, which leaves 4 content bytes in a raw loop
        // and 36 in an ADPCM one.
        fill_content(c, layout.loops[l], loop.size, 4, loop.seed);
        put32(c, layout.loops[l] + ib::kLoopStart, loop.start);
        put32(c, layout.loops[l] + ib::kLoopEnd, loop.end);
    }
    for (std::size_t b = 0; b < bank.books.size(); ++b) {
        const BankBook& book = bank.books[b];
        // The order and predictor count then replace the first 8 bytes, and the rest stays as
        // coefficients.
        fill_content(c, layout.books[b], book_size(book), 5, book.seed);
        put32(c, layout.books[b] + ib::kOrder, book.order);
        put32(c, layout.books[b] + ib::kPredictors, book.predictors);
    }

    written.samples.assign(placement.samples_size, bank.filler);
    for (std::size_t d = 0; d < bank.data.size(); ++d)
        fill_content(written.samples, layout.data[d], bank.data[d].length, 6, bank.data[d].seed);
    return written;
}

}  // namespace zuv::test

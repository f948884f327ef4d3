// Writers of the two audio formats of section 39 for tests: "S1" banks of
// music sequences and "B1" instrument banks with their sample tables. A
// default description writes a small valid bank; records are described by
// kind and named by index, the writer lays them out (where, in which order,
// with which filler between them) and reports every offset, so a test can
// break one field with put8/put16/put32 afterwards. The writers never consult
// the readers they feed: their bytes are an independent reading of the
// formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

// "S1" sequence bank fields.
namespace sequence {
inline constexpr std::uint16_t kMagic = 0x5331;
inline constexpr std::size_t kCount = 2;         // u16
inline constexpr std::size_t kDirectory = 4;     // sequence i: offset at 4 + 8i, length at 8 + 8i
inline constexpr std::size_t kHeaderSize = 68;   // of a sequence: 16 track offsets, then the division
inline constexpr std::size_t kDivision = 64;     // i32
inline constexpr std::size_t kTracks = 16;
}  // namespace sequence

struct SequenceDescription {
    std::size_t length = 96;                 // bytes of the sequence, its header included (at least 68)
    std::vector<std::uint32_t> tracks{68};   // the first track offsets; the others are written 0
    std::uint32_t division = 48;
    std::uint8_t seed = 0;                   // varies the track data after the header
};

struct SequenceBankDescription {
    std::vector<SequenceDescription> sequences{SequenceDescription{}};
    std::vector<std::size_t> placement;  // the order in which sequences are laid out; empty: id order
    std::size_t gap = 0;                 // filler bytes before each sequence (an odd gap gives odd offsets)
    std::uint8_t filler = 0;             // the gap bytes and the pad byte after an odd sequence
};

struct SequenceBankLayout {
    std::vector<std::size_t> offsets;  // of each sequence, in id order
    std::size_t size = 0;
};

mods::Bytes write_sequence(const SequenceDescription& sequence);
// The directory in id order, then the sequences in placement order, each of
// odd length followed by its pad byte.
mods::Bytes write_sequence_bank(const SequenceBankDescription& bank, SequenceBankLayout* layout = nullptr);

// "B1" instrument bank fields, by record.
namespace instrument_bank {
inline constexpr std::uint16_t kMagic = 0x4231;
inline constexpr std::size_t kBankCount = 2;   // file header: u16
inline constexpr std::size_t kBankOffset = 4;  // file header: u32
inline constexpr std::size_t kFileHeaderSize = 8;
// bank record
inline constexpr std::size_t kInstrumentCount = 0;  // u16
inline constexpr std::size_t kBankFlags = 2;
inline constexpr std::size_t kBankPad = 3;
inline constexpr std::size_t kSampleRate = 4;
inline constexpr std::size_t kPercussion = 8;
inline constexpr std::size_t kInstruments = 12;  // 4 bytes per instrument
// instrument record
inline constexpr std::size_t kInstrumentFlags = 3;
inline constexpr std::size_t kSoundCount = 14;  // u16
inline constexpr std::size_t kSounds = 16;      // 4 bytes per sound
// sound record (16 bytes)
inline constexpr std::size_t kEnvelope = 0;
inline constexpr std::size_t kKeyMap = 4;
inline constexpr std::size_t kSample = 8;
inline constexpr std::size_t kPan = 12;
inline constexpr std::size_t kVolume = 13;
inline constexpr std::size_t kSoundFlags = 14;
inline constexpr std::size_t kSoundPad = 15;
inline constexpr std::size_t kSoundSize = 16;
inline constexpr std::size_t kEnvelopeSize = 16;
inline constexpr std::size_t kKeyMapSize = 6;  // the successor: byte 0 and the top two bits of byte 2
// sample record (20 bytes)
inline constexpr std::size_t kData = 0;
inline constexpr std::size_t kLength = 4;
inline constexpr std::size_t kType = 8;
inline constexpr std::size_t kSampleFlags = 9;
inline constexpr std::size_t kSamplePad = 10;  // u16
inline constexpr std::size_t kLoop = 12;
inline constexpr std::size_t kBook = 16;
inline constexpr std::size_t kSampleSize = 20;
inline constexpr std::uint8_t kAdpcm = 0;
inline constexpr std::uint8_t kRaw = 1;
// loop record (12 bytes raw, 44 ADPCM) and predictor book (8 + 16 · order · predictors)
inline constexpr std::size_t kLoopStart = 0;
inline constexpr std::size_t kLoopEnd = 4;
inline constexpr std::size_t kRawLoopSize = 12;
inline constexpr std::size_t kAdpcmLoopSize = 44;
inline constexpr std::size_t kOrder = 0;
inline constexpr std::size_t kPredictors = 4;
}  // namespace instrument_bank

// Record references are indexes into the description's vectors of that kind;
// an empty optional is written as offset 0.
struct BankInstrument {
    std::vector<std::optional<std::size_t>> sounds{0};
    std::uint8_t seed = 0;   // varies the 14 parameter bytes
    std::uint8_t flags = 0;  // byte 3
};

struct BankSound {
    std::size_t envelope = 0;
    std::size_t key_map = 0;
    std::size_t sample = 0;
    std::uint8_t pan = 64;
    std::uint8_t volume = 100;
    std::uint8_t flags = 0;
    std::uint8_t pad = 0;
};

struct BankEnvelope {
    std::uint8_t seed = 0;  // varies its 16 bytes
};

struct BankKeyMap {
    std::uint16_t successor = 0;  // 1-based sound of the instrument, 0..1023
    std::uint8_t seed = 0;        // varies its other bits
};

struct BankSample {
    std::size_t data = 0;                 // sample data in the sample table
    std::optional<std::uint32_t> length;  // default: the whole data
    std::uint8_t type = instrument_bank::kRaw;
    std::optional<std::size_t> loop;
    std::optional<std::size_t> book;
    std::uint8_t flags = 0;
    std::uint16_t pad = 0;
};

struct BankLoop {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::size_t size = instrument_bank::kRawLoopSize;  // or kAdpcmLoopSize
    std::uint8_t seed = 0;                             // varies the bytes after the end
};

struct BankBook {
    std::uint32_t order = 2;
    std::uint32_t predictors = 1;
    std::uint8_t seed = 0;  // varies the coefficients
};

struct SampleData {
    std::size_t length = 32;
    std::uint8_t seed = 0;
};

struct InstrumentBankDescription {
    std::uint16_t bank_count = 1;
    std::uint32_t sample_rate = 22'050;
    std::uint8_t flags = 0;
    std::uint8_t pad = 0;
    std::optional<std::size_t> percussion;
    std::vector<std::optional<std::size_t>> table{0};  // the bank's instruments
    std::vector<BankInstrument> instruments{BankInstrument{}};
    std::vector<BankSound> sounds{BankSound{}};
    std::vector<BankEnvelope> envelopes{BankEnvelope{}};
    std::vector<BankKeyMap> key_maps{BankKeyMap{}};
    std::vector<BankSample> samples{BankSample{}};
    std::vector<BankLoop> loops;
    std::vector<BankBook> books;
    std::vector<SampleData> data{SampleData{}};
    // Placement, in both buffers: after the file header the bank record, the
    // instruments, sounds, envelopes, key maps, sample records, loops and
    // books (reversed: the other way round, each kind back to front), each
    // record `gap` filler bytes after the previous one and then raised to a
    // multiple of `alignment`; `trailing` filler bytes end each buffer.
    std::size_t alignment = 4;
    std::size_t gap = 0;
    std::uint8_t filler = 0;
    bool reversed = false;
    std::size_t trailing = 0;
};

struct InstrumentBankLayout {
    std::size_t bank = 0;
    std::vector<std::size_t> instruments;
    std::vector<std::size_t> sounds;
    std::vector<std::size_t> envelopes;
    std::vector<std::size_t> key_maps;
    std::vector<std::size_t> samples;
    std::vector<std::size_t> loops;
    std::vector<std::size_t> books;
    std::vector<std::size_t> data;  // in the sample table
};

struct InstrumentBankBytes {
    mods::Bytes control;
    mods::Bytes samples;
    InstrumentBankLayout layout;
};

// Throws std::invalid_argument for a reference to a record that is not described.
InstrumentBankBytes write_instrument_bank(const InstrumentBankDescription& bank);

}  // namespace zuv::test

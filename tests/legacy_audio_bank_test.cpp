// The "S1" sequence bank (reading and repacking) and the music identity of
// "B1" instrument banks with their sample tables.
#include "mods/legacy_audio_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "tests/gamepak/synthetic_audio.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/records/audio_writers.h"
#include "tests/records/record_bytes.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

using namespace zuv::test;
namespace ib = instrument_bank;
namespace gp = test::gamepak;

// These tests drive three functions: one lists the sequences of an S1 bank, one repacks such a
// bank with replacements, and one decides whether two B1 banks with their samples hold the same
// music. Most start from a small valid description, change it before it is written or change bytes
// afterwards, and compare the exact error text. The writers report where they put each record, so
// a test can reach a field without fixed offsets. Limits are mostly tested in pairs, with the last
// accepted value next to the first refused one. Budget tests build banks that land exactly on a
// limit and then go one over.
constexpr const char* kOutside = "Asset offset or size is outside its containing record.";
constexpr const char* kUnsupportedBank = "Unsupported or oversized audio sequence bank.";
constexpr const char* kCount = "Audio sequence count exceeds its byte-sized namespace.";
constexpr const char* kOffsetOrLength = "Invalid sequence offset or length.";
constexpr const char* kDivision = "Music sequence has an invalid time division.";
constexpr const char* kTrack = "Music track starts outside its sequence.";
// Three messages for capacity: a kept sequence that is too long, a replacement that is too long or
// has an unknown id, and a replacement that fits by its own length but not once it is padded to an
// even one.
constexpr const char* kOriginalFit = "Original music does not fit its retained buffers.";
constexpr const char* kReplacement = "Replacement music exceeds the retained sequence ID/buffer capacity.";
constexpr const char* kAligned = "Aligned music DMA exceeds its retained buffer capacity.";
constexpr const char* kRepackBudget = "Repacked music exceeds its asset budget.";

constexpr const char* kNativeBank = "Music requires a bounded native B1 instrument bank.";
constexpr const char* kRelocatedBank = "Unsupported or already relocated music bank.";
constexpr const char* kInstrument = "Invalid or relocated music instrument.";
constexpr const char* kSound = "Invalid or relocated music sound.";
constexpr const char* kSampleFormat = "Unsupported music sample format.";
constexpr const char* kSampleLength = "Music sample length exceeds its budget.";
constexpr const char* kLoop = "Music loop exceeds its decoded sample.";
constexpr const char* kBook = "Invalid music ADPCM predictor book.";
constexpr const char* kSoundBudget = "Music sound dependency count exceeds its budget.";
constexpr const char* kWorkBudget = "Music dependency validation exceeds its work budget.";

// The size limit for a sequence bank, for a repacked one and for the control part of an instrument
// bank. Four times this value is the limit for the samples.
constexpr std::size_t kFourMiB = 4'194'304;

// ---------------------------------------------------------------- stock images

TEST(StockAudio, BothRevisionsCarryTheSameReadableMusic) {
    std::vector<Bytes> sequence_banks;
    for (const char* revision : {"us.v77", "us.v80"}) {
        SCOPED_TRACE(revision);
        const Bytes image = gp::synthetic_image(revision);
        const AssetImage view(image, revision);
        const ByteSpan sequences = view.record(39, gp::stock::kSequenceBank);
        const SequenceDirectory directory = inspect_sequence_directory(sequences);
        EXPECT_EQ(directory.records.size(), gp::stock::kSequences);
        // Every level header's music byte names a sequence.
        for (std::uint32_t level = 0; level < gp::kStockLevelHeaders; ++level)
            EXPECT_LT(view.record(23, level)[82], directory.records.size());
        const ByteSpan music = view.record(39, gp::stock::kMusicBank);
        const ByteSpan samples = view.record(39, gp::stock::kMusicSamples);
        // Comparing a bank with itself also runs the whole validation over it, so a stock bank
        // with an unsupported field would raise an error here instead of giving true.
        EXPECT_TRUE(equivalent_music_banks(music, samples, music, samples));
        const ByteSpan effects = view.record(39, gp::stock::kEffectBank);
        EXPECT_TRUE(equivalent_music_banks(effects, view.record(39, gp::stock::kEffectSamples), effects,
                                           view.record(39, gp::stock::kEffectSamples)));
        EXPECT_FALSE(equivalent_music_banks(music, samples, effects, view.record(39, gp::stock::kEffectSamples)));
        // The sequences are copied because the image they were read from ends with this iteration,
        // while the comparison after the loop needs both.
        sequence_banks.emplace_back(sequences.begin(), sequences.end());
    }
    EXPECT_EQ(sequence_banks[0], sequence_banks[1]);
}

// ---------------------------------------------------------------- sequence banks

// Three sequences, the last of odd length with its pad byte ending the bank.
SequenceBankDescription three_sequences() {
    // The lengths are 96, 70 and 77 bytes, padded to 96, 70 and 78. With a directory ending at 28
    // the bank has 272 bytes. The track entry 0 in the last sequence is accepted although it is
    // below 68, where a track at 67 is refused.
    SequenceBankDescription bank;
    bank.sequences = {SequenceDescription{96, {68, 72}, 48, 1}, SequenceDescription{70, {}, 96, 2},
                      SequenceDescription{77, {68, 0, 76}, 24, 3}};
    return bank;
}

TEST(SequenceBank, ListsItsSequences) {
    const SequenceBankDescription description = gp::stock_sequence_bank();
    SequenceBankLayout layout;
    const Bytes bank = write_sequence_bank(description, &layout);
    const SequenceDirectory directory = inspect_sequence_directory(bank);
    ASSERT_EQ(directory.records.size(), gp::stock::kSequences);
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < directory.records.size(); ++i) {
        const SequenceRecord& record = directory.records[i];
        // The description holds the length without padding, and the directory has to report both:
        // a 455-byte sequence has length 455 and padded length 456.
        const std::size_t length = description.sequences[i].length;
        EXPECT_EQ(record.offset, layout.offsets[i]);
        EXPECT_EQ(record.length, length);
        EXPECT_EQ(record.padded_length, length + length % 2);
        // The digest covers the sequence without its pad byte.
        EXPECT_EQ(record.sha256, sha256(write_sequence(description.sequences[i])));
        largest = std::max(largest, record.padded_length);
    }
    EXPECT_EQ(directory.max_padded_length, largest);
    EXPECT_EQ(largest, 456u);  // the 455-byte sequence with its pad byte
}

TEST(SequenceBank, EachFaultHasItsSentence) {
    struct Case {
        const char* name;
        // `describe` runs before the bank is written, so the writer lays out the changed values;
        // `poke` edits the finished bytes, for faults such as a bad offset or a cut-off end.
        // Either may be empty.
        std::function<void(SequenceBankDescription&)> describe;
        std::function<void(Bytes&, const SequenceBankLayout&)> poke;
        const char* error;  // nullptr: the bank is valid
    };
    using L = const SequenceBankLayout&;
    // A directory entry has 8 bytes: the offset at +0 and the length at +4. The result is a
    // position in the bank's bytes, ready for put32.
    const auto entry = [](std::size_t i) { return sequence::kDirectory + 8 * i; };
    // Three entries end the directory at 28, so offset 24 is refused and 28 accepted, even though
    // it overlaps sequence 0. A length of 68 is the minimum. A count of 40 would need 320 bytes of
    // entries in a 272-byte bank. The division counts as signed, so 0x80000000 is refused and
    // 0x7FFFFFFF passes. A track at 77 is refused in the 77-byte sequence: the pad byte is not
    // part of it.
    const Case cases[] = {
        {"exactly 4 MiB", {}, [](Bytes& b, L) { b.resize(kFourMiB); }, nullptr},
        {"4 MiB and one byte", {}, [](Bytes& b, L) { b.resize(kFourMiB + 1); }, kUnsupportedBank},
        {"another magic", {}, [](Bytes& b, L) { put16(b, 0, 0x5332); }, kUnsupportedBank},
        {"one byte", {}, [](Bytes& b, L) { b.resize(1); }, kOutside},
        {"no sequences", [](SequenceBankDescription& d) { d.sequences.clear(); }, {}, kCount},
        {"one sequence", [](SequenceBankDescription& d) { d.sequences.resize(1); }, {}, nullptr},
        {"256 sequences", [](SequenceBankDescription& d) { d.sequences.resize(256); }, {}, nullptr},
        {"257 sequences", [](SequenceBankDescription& d) { d.sequences.resize(257); }, {}, kCount},
        {"directory longer than the bank", {}, [](Bytes& b, L) { put16(b, sequence::kCount, 40); }, kOutside},
        {"odd offset", {}, [&](Bytes& b, L l) { put32(b, entry(1), static_cast<std::uint32_t>(l.offsets[1] + 1)); },
         kOffsetOrLength},
        {"offset inside the directory", {}, [&](Bytes& b, L) { put32(b, entry(0), 24); }, kOffsetOrLength},
        {"offset right after the directory", {}, [&](Bytes& b, L) { put32(b, entry(2), 28); }, nullptr},
        {"67 bytes", {}, [&](Bytes& b, L) { put32(b, entry(1) + 4, 67); }, kOffsetOrLength},
        {"68 bytes without tracks", [](SequenceBankDescription& d) { d.sequences[1] = {68, {}, 1, 0}; }, {}, nullptr},
        {"longer than 4 MiB", {}, [&](Bytes& b, L) { put32(b, entry(0) + 4, kFourMiB + 1); }, kOffsetOrLength},
        {"past the end of the bank", {}, [&](Bytes& b, L) { put32(b, entry(0) + 4, static_cast<std::uint32_t>(b.size())); },
         kOutside},
        {"odd last sequence without its pad byte", {}, [](Bytes& b, L) { b.pop_back(); }, kOutside},
        {"time division 0", [](SequenceBankDescription& d) { d.sequences[0].division = 0; }, {}, kDivision},
        {"time division negative", [](SequenceBankDescription& d) { d.sequences[2].division = 0x80000000; }, {}, kDivision},
        {"time division 0x7FFFFFFF", [](SequenceBankDescription& d) { d.sequences[2].division = 0x7FFFFFFF; }, {}, nullptr},
        {"track at 67", [](SequenceBankDescription& d) { d.sequences[0].tracks = {68, 67}; }, {}, kTrack},
        {"track at the sequence's end", [](SequenceBankDescription& d) { d.sequences[2].tracks = {77}; }, {}, kTrack},
        {"sixteenth track at the last byte",
         [](SequenceBankDescription& d) { d.sequences[0].tracks = std::vector<std::uint32_t>(16, 95); }, {}, nullptr},
        {"sixteenth track past the end",
         [](SequenceBankDescription& d) {
             // Fifteen tracks start at 68, the lowest accepted start, and only the last one is at
             // 96, the length of the sequence. The error therefore appears only if the check
             // reaches the sixteenth entry.
             d.sequences[0].tracks = std::vector<std::uint32_t>(16, 68);
             d.sequences[0].tracks[15] = 96;
         },
         {}, kTrack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh description, so no change leaks into the next one.
        SequenceBankDescription description = three_sequences();
        if (c.describe) c.describe(description);
        SequenceBankLayout layout;
        Bytes bank = write_sequence_bank(description, &layout);
        if (c.poke) c.poke(bank, layout);
        EXPECT_EQ(error_of([&] { inspect_sequence_directory(bank); }), c.error ? c.error : "(no error)");
    }
}

TEST(SequenceBank, SequencesMayShareTheirBytes) {
    Bytes bank = write_sequence_bank(three_sequences());
    // Entry 1 begins 8 bytes after entry 0; this line and the next give it entry 0's offset and
    // length. The directory accepts the overlap and reports the same digest for both.
    put32(bank, sequence::kDirectory + 8, be32(bank, sequence::kDirectory));
    put32(bank, sequence::kDirectory + 12, be32(bank, sequence::kDirectory + 4));
    const SequenceDirectory directory = inspect_sequence_directory(bank);
    EXPECT_EQ(directory.records[1].offset, directory.records[0].offset);
    EXPECT_EQ(directory.records[1].sha256, directory.records[0].sha256);
}

TEST(SequenceBank, RepackingPutsSequencesInIdOrderRightAfterTheDirectory) {
    // The source bank is out of id order with gaps of six 0xEE bytes, so getting the compact bank
    // back byte for byte proves that order and gaps come from the repacking and not from the
    // input.
    SequenceBankDescription scattered = three_sequences();
    scattered.placement = {2, 0, 1};
    scattered.gap = 6;
    scattered.filler = 0xEE;
    const Bytes bank = write_sequence_bank(scattered);
    // Taken from the scattered bank itself: its longest padded sequence, 96 bytes, is the smallest
    // capacity with which repacking it unchanged works.
    const std::uint32_t capacity = inspect_sequence_directory(bank).max_padded_length;

    EXPECT_EQ(build_sequence_bank(bank, {}, capacity), write_sequence_bank(three_sequences()));

    SequenceBankDescription replaced = three_sequences();
    replaced.sequences[1] = {97, {68, 96}, 12, 9};  // odd: a pad byte follows it
    // The replacement has 97 bytes but needs a capacity of 98, because its padded length has to
    // fit as well.
    const Bytes repacked = build_sequence_bank(bank, {{1, write_sequence(replaced.sequences[1])}}, 98);
    EXPECT_EQ(repacked, write_sequence_bank(replaced));
    const SequenceDirectory directory = inspect_sequence_directory(repacked);
    EXPECT_EQ(directory.records[1].sha256, sha256(write_sequence(replaced.sequences[1])));
    EXPECT_EQ(directory.max_padded_length, 98u);
}

TEST(SequenceBank, RepackingRespectsTheRetainedCapacity) {
    const Bytes bank = write_sequence_bank(three_sequences());  // padded lengths 96, 70, 78
    const auto sequence_of = [](std::size_t length) { return write_sequence({length, {68}, 48, 7}); };
    // A sequence of acceptable size whose only fault is its time division, so that it gets past
    // the id and capacity checks and fails on its header.
    Bytes broken_division = sequence_of(90);
    put32(broken_division, sequence::kDivision, 0);
    struct Case {
        const char* name;
        std::map<std::uint32_t, Bytes> replacements;
        std::uint32_t capacity;
        const char* error;
    };
    // With capacity 101, a 101-byte replacement fits by length but pads to 102, which gives the
    // alignment message. With capacity 100 the same bytes fail the plain length check. Ids run
    // from 0 to 2 here, so 3 is refused. A 67-byte replacement counts as a read outside the
    // record, unlike a 67-byte directory entry, which has an invalid length.
    const Case cases[] = {
        {"capacity of the longest original", {}, 96, nullptr},
        {"capacity below the longest original", {}, 95, kOriginalFit},
        {"replacement of exactly an even capacity", {{2, sequence_of(100)}}, 100, nullptr},
        {"replacement of exactly an odd capacity", {{2, sequence_of(101)}}, 101, kAligned},
        {"replacement one byte above the capacity", {{0, sequence_of(101)}}, 100, kReplacement},
        {"id at the sequence count", {{3, sequence_of(90)}}, 100, kReplacement},
        {"replacement with a broken header", {{1, broken_division}}, 100, kDivision},
        {"replacement shorter than a header", {{1, Bytes(67, 1)}}, 100, kOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { build_sequence_bank(bank, c.replacements, c.capacity); }), c.error ? c.error : "(no error)");
    }
    Bytes broken = bank;
    put16(broken, sequence::kCount, 0);
    // The source bank is inspected as well, so its own faults come out of the repacking with the
    // same messages as when it is only listed.
    EXPECT_EQ(error_of([&] { build_sequence_bank(broken, {}, 100); }), kCount);
}

TEST(SequenceBank, RepackingUnsharesSequencesWithinFourMiB) {
    // Three directory entries name one sequence of 1.5 MiB: repacked they
    // would need 4.5 MiB.
    SequenceBankDescription description;
    description.sequences = {SequenceDescription{1'572'864, {68}, 48, 0}};
    Bytes bank = write_sequence_bank(description);
    const std::uint32_t offset = be32(bank, sequence::kDirectory);
    // Only the bytes before the directory are kept, and the count and the entries are then rebuilt
    // for three sequences.
    Bytes shared(bank.begin(), bank.begin() + sequence::kDirectory);
    put16(shared, sequence::kCount, 3);
    for (int i = 0; i < 3; ++i) {
        shared.resize(shared.size() + 8);
        // The two extra entries push the sequence 16 bytes further back, so the offset is raised
        // by 16. All three entries name the same bytes.
        put32(shared, shared.size() - 8, offset + 16);
        put32(shared, shared.size() - 4, 1'572'864);
    }
    shared.insert(shared.end(), bank.begin() + offset, bank.end());
    // Sharing keeps the source far below 4 MiB and valid, so the error that follows can come only
    // from repacking, which writes each sequence separately: 3 times 1,572,864 is 4,718,592 bytes.
    ASSERT_EQ(inspect_sequence_directory(shared).records.size(), 3u);
    EXPECT_EQ(error_of([&] { build_sequence_bank(shared, {}, 1'572'864); }), kRepackBudget);
    // Two of them fit.
    put16(shared, sequence::kCount, 2);
    EXPECT_EQ(inspect_sequence_directory(build_sequence_bank(shared, {}, 1'572'864)).records.size(), 2u);
}

// ---------------------------------------------------------------- music identity

struct Pair {
    // The control part holds the records and the samples part the data they refer to. The identity
    // needs both, so they travel together.
    Bytes control;
    Bytes samples;
};

Pair written(const InstrumentBankDescription& description) {
    InstrumentBankBytes bytes = write_instrument_bank(description);
    return {std::move(bytes.control), std::move(bytes.samples)};
}

bool equivalent(const Pair& a, const Pair& b) { return equivalent_music_banks(a.control, a.samples, b.control, b.samples); }

// The same music laid out otherwise: every record elsewhere and in the other
// order, other filler between and after them, other pad bytes.
InstrumentBankDescription relaid(InstrumentBankDescription bank) {
    bank.reversed = true;
    bank.alignment = 16;
    bank.gap = 12;
    bank.filler = 0xEE;
    bank.trailing = 40;
    bank.pad = 0x5A;
    // These pads lie inside the sound and sample records, so the identity has to skip single
    // fields within a record and not just the space between records.
    for (BankSound& sound : bank.sounds) sound.pad = 0xA5;
    for (BankSample& sample : bank.samples) sample.pad = 0x1234;
    return bank;
}

TEST(MusicIdentity, LayoutPadAndUnreferencedBytesDoNotCount) {
    const InstrumentBankDescription music = gp::stock_music_bank();
    const Pair stock = written(music);
    const Pair moved = written(relaid(music));
    // Makes sure the new layout really changed both parts; with equal bytes the equivalence below
    // would prove nothing.
    ASSERT_NE(stock.control, moved.control);
    ASSERT_NE(stock.samples, moved.samples);
    EXPECT_TRUE(equivalent(stock, moved));
    EXPECT_TRUE(equivalent(moved, stock));

    // Bytes no reference reaches: an envelope's last two, a raw sample's book field.
    InstrumentBankBytes other = write_instrument_bank(music);
    // Only the first 14 bytes of an envelope count, so a change at +14 is ignored, while the test
    // below changes +13 and must be noticed.
    put16(other.control, other.layout.envelopes[1] + 14, 0xBEEF);
    // Sample 2 is raw, and a book is followed only for ADPCM samples. The value would be far
    // outside the bank if it were used as an offset.
    put32(other.control, other.layout.samples[2] + ib::kBook, 0x12345678);
    EXPECT_TRUE(equivalent(stock, {other.control, other.samples}));
}

TEST(MusicIdentity, EveryReferencedByteAndOrderCounts) {
    struct Case {
        const char* name;
        std::function<void(InstrumentBankDescription&)> describe;
        std::function<void(InstrumentBankBytes&)> poke;
    };
    using B = InstrumentBankBytes&;
    // Several pokes hit the last byte that counts: +13 of an envelope or an instrument and +5 of a
    // key map. A digest that stopped one byte early would miss them. The swaps keep all the
    // records and change only their order.
    const Case cases[] = {
        {"two instruments swapped", [](InstrumentBankDescription& d) { std::swap(d.table[0], d.table[1]); }, {}},
        {"an instrument slot emptied", [](InstrumentBankDescription& d) { d.table[3] = std::nullopt; }, {}},
        {"no percussion", [](InstrumentBankDescription& d) { d.percussion = std::nullopt; }, {}},
        {"two sounds of an instrument swapped",
         [](InstrumentBankDescription& d) { std::swap(d.instruments[3].sounds[0], d.instruments[3].sounds[1]); }, {}},
        {"one pan value", [](InstrumentBankDescription& d) { d.sounds[5].pan ^= 1; }, {}},
        {"one volume", [](InstrumentBankDescription& d) { d.sounds[0].volume ^= 1; }, {}},
        {"the sample rate", [](InstrumentBankDescription& d) { d.sample_rate = 32'001; }, {}},
        {"one sample byte", {}, [](B b) { b.samples[b.layout.data[3] + 100] ^= 1; }},
        {"one loop byte", {}, [](B b) { b.control[b.layout.loops[1] + 40] ^= 1; }},
        {"one book coefficient", {}, [](B b) { b.control[b.layout.books[0] + 8] ^= 1; }},
        {"one envelope byte", {}, [](B b) { b.control[b.layout.envelopes[2] + 13] ^= 1; }},
        {"one key-map byte", {}, [](B b) { b.control[b.layout.key_maps[9] + 5] ^= 1; }},
        {"one instrument parameter", {}, [](B b) { b.control[b.layout.instruments[0] + 13] ^= 1; }},
        {"a shorter sample", {}, [](B b) { put32(b.control, b.layout.samples[4] + ib::kLength, 88); }},
        {"a loop dropped", {}, [](B b) { put32(b.control, b.layout.samples[0] + ib::kLoop, 0); }},
    };
    const InstrumentBankDescription music = gp::stock_music_bank();
    const Pair stock = written(music);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstrumentBankDescription description = music;
        if (c.describe) c.describe(description);
        // The bank is written again for each case, so the layout passed to `poke` matches the
        // changed description and not the stock one.
        InstrumentBankBytes changed = write_instrument_bank(description);
        if (c.poke) c.poke(changed);
        EXPECT_FALSE(equivalent(stock, {changed.control, changed.samples}));
    }
}

// One instrument with one raw sound of 100 bytes (50 decoded samples).
InstrumentBankDescription small_bank() {
    InstrumentBankDescription bank;
    // The default description supplies the single instrument, sound and sample. Raw samples take
    // two bytes each, so 100 bytes decode to 50, the highest loop end that the cases below accept.
    bank.data = {SampleData{100, 1}};
    return bank;
}

TEST(MusicIdentity, EachFaultHasItsSentence) {
    struct Case {
        const char* name;
        std::function<void(InstrumentBankDescription&)> describe;
        std::function<void(InstrumentBankBytes&)> poke;
        const char* error;  // nullptr: both sides valid
    };
    using D = InstrumentBankDescription&;
    using B = InstrumentBankBytes&;
    // Turns the small bank into an ADPCM one. 90 bytes are ten frames of 9 bytes, each decoding to
    // 16 samples, hence 160. An ADPCM sample also has to name a predictor book, so one is added.
    const auto adpcm = [](D d) {
        d.data = {SampleData{90, 2}};  // 160 decoded samples
        d.samples[0].type = ib::kAdpcm;
        d.books = {BankBook{}};
        d.samples[0].book = 0;
    };
    const auto looped = [](std::uint32_t start, std::uint32_t end) {
        // The returned lambda captures by value because `start` and `end` are gone by the time the
        // case runs.
        return [=](D d) {
            d.loops = {BankLoop{start, end}};
            d.samples[0].loop = 0;
        };
    };
    const auto book = [adpcm](std::uint32_t order, std::uint32_t predictors) {
        return [=](D d) {
            // This has to come first: adpcm assigns the whole list of books, so an order or
            // predictor count set before it would be lost.
            adpcm(d);
            d.books[0] = {order, predictors, 0};
        };
    };
    // The bank record begins with its 16-bit instrument count, so writing at this offset changes
    // the count without adding any instruments.
    const auto bank_at = [](B b) { return b.layout.bank; };
    // 129 instruments fail the count check, while 128 pass it and then run past the end, which
    // puts the limit at 128. A loop may start where it ends and may end at the last decoded
    // sample: 50 for raw, 160 for ADPCM. A book takes orders 1 to 8 and 1 to 16 predictors. The
    // ADPCM loop cases set the loop size last, because `looped` replaces the whole list.
    const Case cases[] = {
        {"valid", {}, {}, nullptr},
        {"control of 4 MiB", {}, [](B b) { b.control.resize(kFourMiB); }, nullptr},
        {"control above 4 MiB", {}, [](B b) { b.control.resize(kFourMiB + 1); }, kNativeBank},
        {"samples above 16 MiB", {}, [](B b) { b.samples.resize(4 * kFourMiB + 1); }, kNativeBank},
        {"another magic", {}, [](B b) { put16(b.control, 0, 0x4232); }, kNativeBank},
        {"two banks", [](D d) { d.bank_count = 2; }, {}, kNativeBank},
        {"bank offset 0", {}, [](B b) { put32(b.control, ib::kBankOffset, 0); }, kRelocatedBank},
        {"bank record past the end", {},
         [](B b) { put32(b.control, ib::kBankOffset, static_cast<std::uint32_t>(b.control.size() - 8)); }, kOutside},
        {"129 instruments", {}, [=](B b) { put16(b.control, bank_at(b), 129); }, kRelocatedBank},
        {"128 instruments past the end", {}, [=](B b) { put16(b.control, bank_at(b), 128); }, kOutside},
        {"bank flags", [](D d) { d.flags = 1; }, {}, kRelocatedBank},
        {"sample rate 0", [](D d) { d.sample_rate = 0; }, {}, kRelocatedBank},
        {"1025 sounds", {}, [](B b) { put16(b.control, b.layout.instruments[0] + ib::kSoundCount, 1025); }, kInstrument},
        {"instrument flags", [](D d) { d.instruments[0].flags = 1; }, {}, kInstrument},
        {"percussion flags", [](D d) { d.percussion = 1; d.instruments.push_back({{}, 0, 4}); }, {}, kInstrument},
        {"envelope 0", {}, [](B b) { put32(b.control, b.layout.sounds[0] + ib::kEnvelope, 0); }, kSound},
        {"key map 0", {}, [](B b) { put32(b.control, b.layout.sounds[0] + ib::kKeyMap, 0); }, kSound},
        {"sound flags", [](D d) { d.sounds[0].flags = 2; }, {}, kSound},
        {"key map past the end", {},
         [](B b) { put32(b.control, b.layout.sounds[0] + ib::kKeyMap, static_cast<std::uint32_t>(b.control.size() - 5)); },
         kOutside},
        {"sample record at 0", {}, [](B b) { put32(b.control, b.layout.sounds[0] + ib::kSample, 0); }, kSampleFormat},
        {"sample type 2", [](D d) { d.samples[0].type = 2; }, {}, kSampleFormat},
        {"sample flags", [](D d) { d.samples[0].flags = 1; }, {}, kSampleFormat},
        {"sample length 0", [](D d) { d.samples[0].length = 0; }, {}, kSampleLength},
        {"sample length 2 MiB + 1", [](D d) { d.samples[0].length = 2'097'153; }, {}, kSampleLength},
        {"sample data past the table", [](D d) { d.samples[0].length = 101; }, {}, kOutside},
        {"raw loop ending at 50", looped(0, 50), {}, nullptr},
        {"raw loop ending at 51", looped(0, 51), {}, kLoop},
        {"loop start after its end", looped(11, 10), {}, kLoop},
        {"ADPCM loop ending at 160", [=](D d) { adpcm(d); looped(160, 160)(d); d.loops[0].size = ib::kAdpcmLoopSize; }, {},
         nullptr},
        {"ADPCM loop ending at 161", [=](D d) { adpcm(d); looped(0, 161)(d); d.loops[0].size = ib::kAdpcmLoopSize; }, {}, kLoop},
        {"ADPCM loop of which only 12 bytes fit",
         [=](D d) { adpcm(d); looped(0, 16)(d); d.loops[0].size = ib::kAdpcmLoopSize; },
         [](B b) { put32(b.control, b.layout.samples[0] + ib::kLoop, static_cast<std::uint32_t>(b.control.size() - 12)); },
         kOutside},
        {"book 1 by 1", book(1, 1), {}, nullptr},
        {"book 8 by 16", book(8, 16), {}, nullptr},
        {"book order 0", book(0, 1), {}, kBook},
        {"book order 9", book(9, 1), {}, kBook},
        {"no predictors", book(2, 0), {}, kBook},
        {"17 predictors", book(2, 17), {}, kBook},
        {"book at 0", adpcm, [](B b) { put32(b.control, b.layout.samples[0] + ib::kBook, 0); }, kBook},
        {"book past the end", adpcm,
         [](B b) { put32(b.control, b.layout.books[0] + ib::kPredictors, 3); }, kOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstrumentBankDescription description = small_bank();
        if (c.describe) c.describe(description);
        InstrumentBankBytes broken = write_instrument_bank(description);
        if (c.poke) c.poke(broken);
        const Pair valid = written(small_bank());
        const std::string expected = c.error ? c.error : "(no error)";
        // The faulty bank is tried on both sides. Either way its message has to come out, so
        // neither bank may be skipped and an early answer of "different" may not hide a fault.
        EXPECT_EQ(error_of([&] { equivalent(valid, {broken.control, broken.samples}); }), expected);
        EXPECT_EQ(error_of([&] { equivalent({broken.control, broken.samples}, valid); }), expected);
    }
}

// Each bank has one fault with its own message, so the message tells which bank was read first.
// Swapping the arguments swaps the message, which rules out that one kind of fault simply takes
// precedence.
TEST(MusicIdentity, TheSecondBankIsReadFirst) {
    InstrumentBankDescription a = small_bank();
    a.sample_rate = 0;
    InstrumentBankDescription b = small_bank();
    b.sounds[0].flags = 1;
    EXPECT_EQ(error_of([&] { equivalent(written(a), written(b)); }), kSound);
    EXPECT_EQ(error_of([&] { equivalent(written(b), written(a)); }), kRelocatedBank);
}

// `count` distinct sounds over one envelope, key map and sample, spread over
// instruments of at most 1024 sounds.
InstrumentBankDescription many_sounds(std::size_t count) {
    InstrumentBankDescription bank;
    // The sounds are identical in content but are separate records, and the budget counts records.
    bank.sounds.assign(count, BankSound{});
    bank.instruments.clear();
    bank.table.clear();
    for (std::size_t s = 0; s < count; ++s) {
        // An instrument may name at most 1,024 sounds, so a new one starts at each multiple: 4,096
        // sounds fill four instruments, and 4,097 give a fifth with a single sound.
        if (s % 1024 == 0) {
            // The index is taken before the instrument is added, so that it names the one appended
            // on the next line.
            bank.table.push_back(bank.instruments.size());
            bank.instruments.push_back({{}, static_cast<std::uint8_t>(s / 1024), 0});
        }
        bank.instruments.back().sounds.push_back(s);
    }
    return bank;
}

TEST(MusicIdentity, DistinctSoundsAreBudgetedOnce) {
    InstrumentBankDescription full = many_sounds(4096);
    const Pair at_budget = written(full);
    // Both sides hold 4,096 sounds and pass, so the budget applies to each bank and not to the
    // pair.
    EXPECT_TRUE(equivalent(at_budget, at_budget));

    // A fifth instrument naming sounds already seen costs nothing more.
    full.table.push_back(full.instruments.size());
    full.instruments.push_back({{0, 4095, 1}, 9, 0});
    // Only the absence of an error is checked, since the extra instrument makes the two banks
    // different music.
    EXPECT_EQ(error_of([&] { equivalent(written(full), at_budget); }), "(no error)");

    const Pair over = written(many_sounds(4097));
    EXPECT_EQ(error_of([&] { equivalent(over, at_budget); }), kSoundBudget);
}

// One instrument of `lengths.size()` raw sounds without loops, each with a
// sample record of its own over one shared sample: the identity hashes
// exactly `hashed_bytes` bytes.
InstrumentBankDescription heavy_bank(const std::vector<std::uint32_t>& lengths) {
    InstrumentBankDescription bank;
    // All sample records share these 2,000,000 bytes, so no length passed in may exceed that.
    // Sharing also lets tens of megabytes be hashed from a small bank, because the data is hashed
    // again for each sample record.
    bank.data = {SampleData{2'000'000, 3}};
    bank.instruments[0].sounds.clear();
    bank.sounds.clear();
    bank.samples.clear();
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        bank.instruments[0].sounds.push_back(k);
        // The sounds share envelope 0 and key map 0 and differ in their sample record, k, which is
        // added on the next line under the same index.
        bank.sounds.push_back({0, 0, k, 64, 100, 0, 0});
        bank.samples.push_back({0, lengths[k], ib::kRaw, std::nullopt, std::nullopt, 0, 0});
    }
    return bank;
}

// What the identity of a heavy bank hands to the digest: per sound its sample
// data, key map (6), envelope (14) and pan and volume (2); the instrument's
// 14 bytes; and the instrument text: a digest, ":", the count, ":", then per
// sound three digests and the sample text "1:<length>:<digest>:no-loop", ";".
std::size_t hashed_bytes(const std::vector<std::uint32_t>& lengths) {
    // The opening part of the instrument text: a 64-digit digest, a colon, the decimal count and
    // another colon. For 34 sounds that is 68 bytes.
    std::size_t text = 64 + 1 + std::to_string(lengths.size()).size() + 1;
    std::size_t total = 14;
    for (std::uint32_t length : lengths) {
        total += length + 6 + 14 + 2;
        // For a seven-digit length a sound adds 192 bytes of digests, 82 of sample text and a
        // semicolon, 275 in all. The number of digits matters, so a length that gains a digit adds
        // one more byte here.
        text += 3 * 64 + (2 + std::to_string(length).size() + 1 + 64 + 8) + 1;
    }
    return total + text;
}

TEST(MusicIdentity, HashedBytesAreBudgeted) {
    constexpr std::size_t kBudget = 67'108'864;
    std::vector<std::uint32_t> lengths(34, 2'000'000);
    // A provisional value that already has seven digits. The next line raises it by what is
    // missing from the budget, 98,684 bytes, to 1,098,684; the digit count stays the same, so one
    // correction is exact. The provisional total has to stay below the budget, or the subtraction
    // wraps.
    lengths.back() = 1'000'000;
    lengths.back() += static_cast<std::uint32_t>(kBudget - hashed_bytes(lengths));
    ASSERT_EQ(hashed_bytes(lengths), kBudget);
    const Pair at_budget = written(heavy_bank(lengths));
    const Pair small = written(small_bank());
    // The heavy bank alone uses up the budget, yet comparing it with the small one raises no
    // error, so the work is counted for each bank separately. The result itself is not checked, as
    // the music differs.
    EXPECT_EQ(error_of([&] { equivalent(small, at_budget); }), "(no error)");

    // One more byte of sample data leaves the text lengths alone, so the total is exactly one over
    // the budget.
    lengths.back() += 1;
    EXPECT_EQ(error_of([&] { equivalent(small, written(heavy_bank(lengths))); }), kWorkBudget);
}

}  // namespace
}  // namespace zuv::mods

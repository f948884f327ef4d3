// A racer's selection and race voices closed out of the sound-effect audio:
// the closed layout, what is copied once, the walk of successor chains, every
// refusal, validation of stored voices, the voice identity, and the race
// sound ids the game runtime uses.
#include "mods/legacy_character_audio.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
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

using Cues = std::array<CharacterCue, 3>;
using RaceCues = std::array<CharacterRaceCue, 18>;

// The tests compare these sentences whole with the text error_of returns, so a reworded message in
// the code under test has to be changed here too. Apart from the two mismatch sentences, the
// closing and parameter faults read the same for selection and race voices, even where the text
// says "selection".
constexpr const char* kOutside = "Asset offset or size is outside its containing record.";
constexpr const char* kNativeBank = "Selection audio requires a bounded native B1 sound bank.";
constexpr const char* kStructure = "Unsupported selection sound bank structure.";
constexpr const char* kInstrument = "Invalid selection sound instrument.";
// One sentence covers three faults: a chain that returns to itself, a chain longer than 64 sounds,
// and a sound number above the bank's count. kTooMany is for the total over all cues.
constexpr const char* kCyclic = "Invalid or cyclic selection sound sequence.";
constexpr const char* kTooMany = "Selection audio dependency count is too large.";
constexpr const char* kNoCues = "Character has no selection audio cues.";
constexpr const char* kRelocated = "Selection sound is already relocated.";
constexpr const char* kNull = "Selection sound has a null required dependency.";
constexpr const char* kFormat = "Unsupported selection sample format.";
constexpr const char* kLength = "Selection sample exceeds its length budget.";
constexpr const char* kClosure = "Selection sample closure exceeds its budget.";
constexpr const char* kReversed = "Selection sample loop is reversed.";
constexpr const char* kLoopEnd = "Selection loop exceeds its decoded sample data.";
constexpr const char* kBook = "Invalid selection ADPCM predictor book.";
constexpr const char* kParameters = "Invalid selection sound parameters.";
constexpr const char* kSelectionMismatch = "Selection audio contains unowned, noncanonical or invalid dependencies.";
constexpr const char* kRaceMismatch = "Race audio contains unowned, noncanonical or invalid dependencies.";
constexpr const char* kSpatial = "Invalid custom spatial sound parameters.";

// The longest single sample that closes: a length of 2,097,152 passes and 2,097,153 is refused
// with kLength.
constexpr std::uint32_t kMiB2 = 2'097'152;

// A sound-effect table whose entries for `racer` hold these cues.
Bytes selection_effects(const Cues& cues, std::uint32_t racer = 0) {
    // Entries that no cue fills stay value-initialized, so their sound is 0, which means no sound.
    std::vector<gp::EffectEntry> entries(gp::stock::kEffectEntries);
    for (std::size_t k = 0; k < cues.size(); ++k) {
        // The racer number is added to a per-cue base, so the ten racers' entries for one cue lie
        // side by side. With the third base at 414, racer 9 uses entry 423.
        gp::EffectEntry& e = entries.at(racer + gp::stock::kSelectionEntries[k]);
        // The casts cut each value to the width of its table field. A parameter of 128 survives
        // and can be refused later, but 256 would become 0, so values above a byte have to be
        // tested on an already closed voice instead.
        e.sound = static_cast<std::uint16_t>(cues[k].sound);
        e.param2 = static_cast<std::uint8_t>(cues[k].param2);
        e.param4 = static_cast<std::uint8_t>(cues[k].param4);
        e.param8 = static_cast<std::uint8_t>(cues[k].param8);
    }
    return gp::write_effect_table(entries);
}

Bytes race_effects(const RaceCues& cues, std::uint32_t racer = 0) {
    std::vector<gp::EffectEntry> entries(gp::stock::kEffectEntries);
    for (std::size_t k = 0; k < cues.size(); ++k) {
        gp::EffectEntry& e = entries.at(racer + gp::stock::kRaceEntries[k]);
        // The table's field order differs from that of CharacterRaceCue: spatial_volume sits
        // between param2 and param4, and spatial_param comes before param8. The values are
        // positional, so a changed order here would compile and silently test the wrong fields.
        e = {static_cast<std::uint16_t>(cues[k].sound),        static_cast<std::uint8_t>(cues[k].param2),
             static_cast<std::uint8_t>(cues[k].spatial_volume), static_cast<std::uint8_t>(cues[k].param4), 0,
             static_cast<std::uint16_t>(cues[k].spatial_param), static_cast<std::uint8_t>(cues[k].param8), 0};
    }
    return gp::write_effect_table(entries);
}

// The race cues that play the same sounds as the selection cues, then none.
RaceCues race_cues(const Cues& cues) {
    // Value initialization leaves the 15 cues after the first three with sound 0, so the race
    // voice reaches exactly the sounds the selection voice does. The first three get spatial
    // volumes 40, 41 and 42, within the limit of 127.
    RaceCues race{};
    for (std::size_t k = 0; k < cues.size(); ++k)
        race[k] = {cues[k].sound, cues[k].param2, cues[k].param4, cues[k].param8, 40 + static_cast<std::uint32_t>(k), 999};
    return race;
}

// Goes through a written effect table for racer 0 rather than handing over the cues, so reading
// the table is exercised as well. The returned cues carry the renumbered sounds, not the source
// numbers.
CharacterAudio close_voice(const InstrumentBankBytes& bank, const Cues& cues) {
    return prepare_character_audio(bank.control, bank.samples, selection_effects(cues), 0);
}

CharacterRaceAudio close_race_voice(const InstrumentBankBytes& bank, const RaceCues& cues) {
    return prepare_character_race_audio(bank.control, bank.samples, race_effects(cues), 0);
}

// Both helpers rely on the closed layout: the bank record at 8, the instrument at 24 with its
// sound count 14 bytes in, and the sound offset table at 40. Sounds count from 1, so sound 1 is
// read at 36 + 4 = 40. They do not work on a source bank, whose records may lie elsewhere.
std::uint32_t sound_count(const Bytes& closed) { return be16(closed, 38); }
std::uint32_t sound_copy(const Bytes& closed, std::uint32_t sound) { return be32(closed, 36 + 4 * std::size_t{sound}); }

// Sound 1 (raw, looped) chains to sound 3, which shares its sample record;
// sound 2 is ADPCM with a loop and a book. The cues play sounds 1 and 2.
// Records lie 2 filler bytes apart, so no offset is already canonical.
InstrumentBankDescription three_sounds() {
    InstrumentBankDescription d;
    d.instruments[0].sounds = {0, 1, 2};
    // The first three members index the envelope, key map and sample lists below, from 0. Sounds 1
    // and 3 share envelope 0 and sample 0, while each sound has its own key map.
    d.sounds = {{0, 0, 0, 10, 100, 0, 0}, {1, 1, 1, 20, 90, 0, 7}, {0, 2, 0, 30, 80, 0, 0}};
    d.envelopes = {{1}, {2}};
    // The first member is the successor's sound number, counted from 1, with 0 ending the chain.
    // Sound 1 therefore leads to sound 3, which no cue plays directly.
    d.key_maps = {{3, 1}, {0, 2}, {0, 3}};
    // Raw samples take 2 bytes each, so 32 bytes give 16. ADPCM packs 16 samples into a 9-byte
    // frame, so 45 bytes are 5 frames, or 80 samples.
    d.data = {{32, 1}, {45, 2}};  // 16 and 80 decoded samples
    d.samples = {{0, std::nullopt, ib::kRaw, 0, std::nullopt, 0, 0}, {1, std::nullopt, ib::kAdpcm, 1, 0, 0, 0x0102}};
    // Each loop ends exactly at its sample's decoded length, 16 and 80, so a case that raises the
    // end by one crosses the limit.
    d.loops = {{0, 16, ib::kRawLoopSize, 1}, {8, 80, ib::kAdpcmLoopSize, 2}};
    d.books = {{2, 1, 1}};
    d.gap = 2;
    d.filler = 0x55;
    return d;
}

// The second cue holds the largest accepted parameters: 127 for param2 and 255 for param4 and
// param8. The third has no sound but keeps its parameters, which must come through closing
// unchanged.
const Cues kThreeSoundCues{CharacterCue{1, 5, 100, 0}, CharacterCue{2, 127, 255, 255}, CharacterCue{0, 0, 100, 0}};

// `count` sounds over one envelope and sample record, each with a key map of
// its own: sound s < `chained` names s + 1 as its successor.
InstrumentBankDescription chain(std::size_t count, std::size_t chained) {
    InstrumentBankDescription d;
    // The default description already holds one sound with its key map. These lists are emptied so
    // that sound s lies at index s - 1, while the default envelope and sample stay for all sounds
    // to share.
    d.instruments[0].sounds.clear();
    d.sounds.clear();
    d.key_maps.clear();
    for (std::size_t s = 1; s <= count; ++s) {
        d.instruments[0].sounds.push_back(s - 1);
        d.sounds.push_back({0, s - 1, 0, 64, 100, 0, 0});
        // Sound numbers run from 1 and successor 0 ends a chain. For chain(3, 2), sound 1 leads to
        // 2, and sounds 2 and 3 end; with `chained` at 0, every sound stands alone.
        d.key_maps.push_back({static_cast<std::uint16_t>(s < chained ? s + 1 : 0), static_cast<std::uint8_t>(s)});
    }
    return d;
}

Cues cues_of(std::uint32_t first, std::uint32_t second = 0, std::uint32_t third = 0) {
    return {CharacterCue{first}, CharacterCue{second}, CharacterCue{third}};
}

// ---------------------------------------------------------------- stock racers

TEST(CharacterAudio, StockRacersVoicesClose) {
    const std::vector<gp::EffectEntry> effects = gp::stock_effects();
    // Voices are kept by revision so that the last loop can compare both revisions once all of
    // them are closed.
    std::map<std::string, std::vector<CharacterAudio>> voices;
    for (const char* revision : {"us.v77", "us.v80"}) {
        SCOPED_TRACE(revision);
        const Bytes image = gp::synthetic_image(revision);
        const AssetImage view(image, revision);
        const ByteSpan control = view.record(39, gp::stock::kEffectBank);
        const ByteSpan samples = view.record(39, gp::stock::kEffectSamples);
        const ByteSpan table = view.record(39, gp::stock::kEffectTable);
        // A set of identities shows that no two racers close to the same voice: a repeat would
        // leave fewer than 10 members.
        std::set<std::string> identities;
        for (std::uint32_t racer = 0; racer < 10; ++racer) {
            SCOPED_TRACE(racer);
            const CharacterAudio audio = prepare_character_audio(control, samples, table, racer);
            EXPECT_EQ(error_of([&] { validate_character_audio(audio); }), "(no error)");
            EXPECT_EQ(sound_count(audio.control), gp::stock::kSelectionVoiceSounds);
            for (std::size_t k = 0; k < 3; ++k) {
                const gp::EffectEntry& e = effects[racer + gp::stock::kSelectionEntries[k]];
                // The extra parentheses keep the commas inside the braces from being taken as
                // separate macro arguments.
                EXPECT_EQ((std::array{audio.cues[k].param2, audio.cues[k].param4, audio.cues[k].param8}),
                          (std::array<std::uint32_t, 3>{e.param2, e.param4, e.param8}));
                // Closing renumbers sounds, so the cue's sound cannot be compared with the table
                // entry. That it is not 0 shows the cue still plays something, and the validation
                // above has checked that it resolves.
                EXPECT_GE(audio.cues[k].sound, 1u);
            }
            identities.insert(character_audio_identity(audio));
            voices[revision].push_back(audio);

            const CharacterRaceAudio race = prepare_character_race_audio(control, samples, table, racer);
            EXPECT_EQ(error_of([&] { validate_character_race_audio(race); }), "(no error)");
            EXPECT_EQ(sound_count(race.control), gp::stock::kRaceVoiceSounds);
            for (std::size_t k = 0; k < 18; ++k) {
                const gp::EffectEntry& e = effects[racer + gp::stock::kRaceEntries[k]];
                const CharacterRaceCue& cue = race.cues[k];
                // The two spatial members are taken from the entry unchanged, just as the three
                // parameters are; only the sound number may differ from the table.
                EXPECT_EQ((std::array{cue.param2, cue.param4, cue.param8, cue.spatial_volume, cue.spatial_param}),
                          (std::array<std::uint32_t, 5>{e.param2, e.param4, e.param8, e.spatial_volume, e.spatial_param}));
            }
        }
        EXPECT_EQ(identities.size(), 10u);
    }
    // Both revisions must yield byte-identical control and sample data for the same racer, so a
    // closed voice does not depend on which image it came from.
    for (std::size_t r = 0; r < 10; ++r) {
        EXPECT_EQ(voices["us.v77"][r].control, voices["us.v80"][r].control);
        EXPECT_EQ(voices["us.v77"][r].samples, voices["us.v80"][r].samples);
    }
}

// ---------------------------------------------------------------- closed layout

void copy_into(Bytes& to, std::size_t at, const Bytes& from, std::size_t offset, std::size_t length) {
    // Neither range is checked, so the caller must size `to` beforehand and name a record that
    // lies wholly inside `from`.
    std::copy(from.begin() + offset, from.begin() + offset + length, to.begin() + at);
}

// Builds the expected bytes by hand from the source records and the fixed offsets, without calling
// the layout code under test. Both sample types are needed, because only ADPCM has a book and a
// 44-byte loop record; a raw loop record has 12 bytes.
TEST(CharacterAudio, OneSoundClosesToTheCanonicalLayout) {
    for (const bool adpcm : {false, true}) {
        SCOPED_TRACE(adpcm ? "ADPCM" : "raw");
        InstrumentBankDescription d;
        // Filler between the source records moves them off their canonical places and would show
        // up in the result if copied. The pad members set below belong to the records themselves
        // and are expected to be copied, whereas gaps in the closed bank must be 0.
        d.gap = 3;
        d.filler = 0x77;
        d.sounds[0].pad = 0x99;
        d.loops = {BankLoop{2, 16, adpcm ? ib::kAdpcmLoopSize : ib::kRawLoopSize, 4}};
        d.samples[0].loop = 0;
        d.samples[0].pad = 0xABCD;
        if (adpcm) {
            d.data[0].length = 45;
            d.samples[0].type = ib::kAdpcm;
            d.books = {BankBook{2, 1, 6}};
            d.samples[0].book = 0;
        } else {
            d.samples[0].book = std::nullopt;
            d.key_maps[0].seed = 0x3F;
        }
        InstrumentBankBytes source = write_instrument_bank(d);
        const InstrumentBankLayout& at = source.layout;
        if (!adpcm) put32(source.control, at.samples[0] + ib::kBook, 0xDEAD0000);  // not read, written 0
        const CharacterAudio audio = close_voice(source, cues_of(1));

        // Header of 40 + 4 bytes raised to 48, then sound, envelope, key map,
        // sample record, loop and book, each on a multiple of 8.
        const std::size_t loop_end = adpcm ? 160 : 128;
        Bytes expected(adpcm ? 200 : 128, 0);
        put16(expected, 0, 0x4231);
        put16(expected, 2, 1);
        put32(expected, 4, 8);
        // Each record is copied first and its offsets are overwritten afterwards; in the other
        // order the copy would bring the source offsets back. Here the bank record's instrument
        // offset, at 8 + 12 = 20, becomes 24.
        copy_into(expected, 8, source.control, at.bank, 16);
        put32(expected, 20, 24);
        copy_into(expected, 24, source.control, at.instruments[0], 16);
        put16(expected, 38, 1);
        put32(expected, 40, 48);
        copy_into(expected, 48, source.control, at.sounds[0], 16);
        // The sound's three offsets: the envelope at 64 follows the 16-byte sound at 48, the key
        // map at 80 follows the 16-byte envelope, and the sample record at 88 follows the 6-byte
        // key map, raised from 86.
        put32(expected, 48, 64);
        put32(expected, 52, 80);
        put32(expected, 56, 88);
        copy_into(expected, 64, source.control, at.envelopes[0], 16);
        copy_into(expected, 80, source.control, at.key_maps[0], 6);
        copy_into(expected, 88, source.control, at.samples[0], 20);
        // The sample data offset counts from the start of the sample table, not the control data,
        // so the first sample is at 0. The loop offset, 12 bytes into the record, is 112 because
        // the 20-byte record ends at 108.
        put32(expected, 88, 0);
        put32(expected, 100, 112);
        put32(expected, 104, adpcm ? 160 : 0);
        copy_into(expected, 112, source.control, at.loops[0], adpcm ? 44 : 12);
        if (adpcm) copy_into(expected, loop_end, source.control, at.books[0], 40);
        EXPECT_EQ(audio.control, expected);

        // 45 bytes are raised to 48 and 32 stay 32; each then gets 16 zero bytes more, giving 64
        // and 48.
        Bytes samples(adpcm ? 64 : 48, 0);
        copy_into(samples, 0, source.samples, at.data[0], d.data[0].length);
        EXPECT_EQ(audio.samples, samples);
        EXPECT_EQ(audio.cues, cues_of(1));
    }
}

TEST(CharacterAudio, SamplesAreSixteenAlignedWithSixteenToThirtyOnePadBytes) {
    // Each length is rounded up to a multiple of 16 and 16 bytes are added: 1 becomes 16, then 32,
    // and 33 becomes 48, then 64. So 16 and 32 get the fewest pad bytes, 16, while 1 and 33 get
    // the most, 31.
    for (const auto& [length, table] : {std::pair{1u, 32u}, std::pair{16u, 32u}, std::pair{32u, 48u}, std::pair{33u, 64u}}) {
        SCOPED_TRACE(length);
        InstrumentBankDescription d;
        d.data[0].length = length;
        EXPECT_EQ(close_voice(write_instrument_bank(d), cues_of(1)).samples.size(), table);
    }
}

// Sharing is judged by source position and kind of record, and for sample data by length too. Two
// sounds may share a whole record, two records may share only their data, and the same start with
// another length is a separate copy.
TEST(CharacterAudio, SharedRecordsAndSamplesAreCopiedOnce) {
    InstrumentBankDescription d = chain(4, 0);
    d.data = {{32, 1}};
    BankSample shorter;
    shorter.length = 30;
    d.samples = {BankSample{}, BankSample{}, shorter};  // records 0 and 1 name one sample, record 2 its first 30 bytes
    d.sounds[1].sample = 0;            // sounds 1 and 2 share sample record 0
    d.sounds[2].sample = 1;
    d.sounds[3].sample = 2;
    d.instruments[0].sounds.push_back(3);  // sound 5 is sound 4's record again
    const CharacterAudio audio = close_voice(write_instrument_bank(d), cues_of(1, 2, 3));
    // The cues name sounds 4, 5 and 1, in that order, yet come back as 2, 3 and 1: new numbers
    // follow the order of the source sounds, not the order of the cues.
    const CharacterAudio more = close_voice(write_instrument_bank(d), cues_of(4, 5, 1));
    const auto sample_record = [](const Bytes& c, std::uint32_t s) { return be32(c, sound_copy(c, s) + 8); };
    const auto data = [&](const Bytes& c, std::uint32_t s) { return be32(c, sample_record(c, s)); };

    EXPECT_EQ(sample_record(audio.control, 1), sample_record(audio.control, 2));
    // Records 0 and 1 hold the same values but lie at different source offsets, so both are kept;
    // equal content alone does not merge records.
    EXPECT_NE(sample_record(audio.control, 3), sample_record(audio.control, 1));
    EXPECT_EQ(data(audio.control, 3), data(audio.control, 1));
    // One 32-byte sample with its padding makes 48 bytes, although three sounds and two sample
    // records use it.
    EXPECT_EQ(audio.samples.size(), 48u);

    // Sounds 4 and 5 (now 2 and 3) are one record; its 30-byte sample is a second sample.
    EXPECT_EQ(sound_count(more.control), 3u);
    EXPECT_EQ(sound_copy(more.control, 2), sound_copy(more.control, 3));
    // Sound 1's 32-byte sample comes first and fills 48 bytes, so the 30-byte one starts at 48. It
    // is raised to 32 plus 16, which makes 96 in all.
    EXPECT_EQ(data(more.control, 2), 48u);
    EXPECT_EQ(more.samples.size(), 96u);
    EXPECT_EQ(more.cues, cues_of(2, 3, 1));

    // One source offset read as an envelope and as a key map is two copies.
    InstrumentBankBytes overlaid = write_instrument_bank(InstrumentBankDescription{});
    const std::size_t envelope = overlaid.layout.envelopes[0];
    put8(overlaid.control, envelope, 0);  // the key map read there names no successor
    put8(overlaid.control, envelope + 2, 0);
    // The sound's key map offset now points at its envelope, so the same bytes are reached as two
    // kinds of record. The result has them at 64 as a 16-byte envelope and again at 80 as a 6-byte
    // key map.
    put32(overlaid.control, overlaid.layout.sounds[0] + ib::kKeyMap, static_cast<std::uint32_t>(envelope));
    const Bytes closed = close_voice(overlaid, cues_of(1)).control;
    EXPECT_EQ(be32(closed, 48), 64u);
    EXPECT_EQ(be32(closed, 52), 80u);
    EXPECT_TRUE(std::equal(closed.begin() + 80, closed.begin() + 86, closed.begin() + 64));
}

TEST(CharacterAudio, ClosingAClosedVoiceChangesNothing) {
    InstrumentBankDescription d = three_sounds();
    d.reversed = true;
    const InstrumentBankBytes source = write_instrument_bank(d);
    const CharacterAudio audio = close_voice(source, kThreeSoundCues);
    // Racer 3 here and racer 9 below, after racer 0 at first, show that the racer only picks the
    // table entries and leaves no trace in the closed voice. The renumbered cues are fed back in,
    // so the numbering must be stable as well.
    const CharacterAudio again = prepare_character_audio(audio.control, audio.samples, selection_effects(audio.cues, 3), 3);
    EXPECT_EQ(again.control, audio.control);
    EXPECT_EQ(again.samples, audio.samples);
    EXPECT_EQ(again.cues, audio.cues);

    const CharacterRaceAudio race = close_race_voice(source, race_cues(kThreeSoundCues));
    const CharacterRaceAudio race_again =
        prepare_character_race_audio(race.control, race.samples, race_effects(race.cues, 9), 9);
    EXPECT_EQ(race_again.control, race.control);
    EXPECT_EQ(race_again.samples, race.samples);
    EXPECT_EQ(race_again.cues, race.cues);
    // Both instances close the same way.
    EXPECT_EQ(race.control, audio.control);
    EXPECT_EQ(race.samples, audio.samples);
}

// ---------------------------------------------------------------- successor chains

TEST(CharacterAudio, SuccessorChainsAreBounded) {
    struct Case {
        const char* name;
        // Both go to chain(): the number of sounds in the bank, and the last sound of the chain
        // that starts at sound 1.
        std::size_t sounds, chained;
        Cues cues;
        const char* error;
        // The number of sounds expected in the closed bank; it is not looked at when an error is
        // expected.
        std::uint32_t reached;
    };
    // Two limits of 64 are told apart. A single walk of 65 sounds is refused as cyclic, while 65
    // different sounds over all cues are too many. Sounds reached again are not counted twice:
    // cues 1, 64 and 40 still give 64. In the joining case cue 17 alone takes sounds 17 to 80,
    // exactly 64, and cue 1 then exceeds the total.
    const Case cases[] = {
        {"a chain of 64", 64, 64, cues_of(1), nullptr, 64},
        {"a chain of 65", 65, 65, cues_of(1), kCyclic, 0},
        {"a chain of 64 and its last sound again", 65, 64, cues_of(1, 64, 40), nullptr, 64},
        {"a chain of 64 and one sound more", 65, 64, cues_of(1, 0, 65), kTooMany, 0},
        {"a second chain joining a chain of 64", 80, 80, cues_of(17, 1), kTooMany, 0},
        {"a cue one past the sounds", 3, 0, cues_of(4), kCyclic, 0},
        {"two sounds", 3, 2, cues_of(1), nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InstrumentBankBytes bank = write_instrument_bank(chain(c.sounds, c.chained));
        if (c.error) {
            EXPECT_EQ(error_of([&] { close_voice(bank, c.cues); }), c.error);
            continue;
        }
        const Bytes closed = close_voice(bank, c.cues).control;
        // The count also fixes where the records start: 64 sounds end the table at 40 + 256 = 296,
        // already a multiple of 8, and 2 sounds end it at 48.
        EXPECT_EQ(sound_count(closed), c.reached);
        // The first record follows the sound table, raised to a multiple of 8.
        EXPECT_EQ(sound_copy(closed, 1), (40 + 4 * c.reached + 7) / 8 * 8);
    }
}

TEST(CharacterAudio, TheTenBitSuccessorIsRenumbered) {
    InstrumentBankDescription d = chain(1023, 0);
    // 1,023 is the largest number ten bits hold. Its low eight bits are in byte 0 of the key map
    // and its upper two in bits 6 and 7 of byte 2, which share that byte with six unrelated bits.
    d.key_maps[0].successor = 1023;
    const InstrumentBankBytes bank = write_instrument_bank(d);
    const std::uint8_t source_byte2 = bank.control[bank.layout.key_maps[0] + 2];
    // Makes sure the source really has both upper bits set; otherwise the later check that they
    // are cleared would prove nothing.
    ASSERT_EQ(source_byte2 >> 6, 3);
    const CharacterAudio audio = close_voice(bank, cues_of(1));
    // Of 1,023 sounds only the first and its successor are reached, so the successor's number has
    // to shrink from 1,023 to 2.
    ASSERT_EQ(sound_count(audio.control), 2u);
    const std::uint32_t key_map = be32(audio.control, sound_copy(audio.control, 1) + 4);
    EXPECT_EQ(audio.control[key_map], 2);  // sound 1,023 is now sound 2
    // The new number 2 needs no upper bits, so they must be 0, while the lower six bits of the
    // byte keep their source value.
    EXPECT_EQ(audio.control[key_map + 2], source_byte2 & 0x3F);
    const std::uint32_t last = be32(audio.control, sound_copy(audio.control, 2) + 4);
    EXPECT_EQ(audio.control[last], 0);
}

// ---------------------------------------------------------------- refusals

TEST(CharacterAudio, EachClosingFaultHasItsSentence) {
    // Each case changes one thing in a bank that closes. Pairs on either side of a limit fix its
    // exact place: a 9-byte ADPCM sample is one frame of 16 samples, so a loop may end at 16 but
    // not at 17. A sound count of 1,023 passes the count check and fails only because the table
    // then runs past the control data, while 1,024 is refused as such.
    struct Case {
        const char* name;
        // Runs before the bank is written, so the writer lays out records and offsets to suit the
        // change.
        std::function<void(InstrumentBankDescription&)> describe;
        // Runs on the written bytes, for changes such as wrong offsets, counts and sizes, and may
        // change the cues as well. The layout stored with the bank tells it where each record
        // lies.
        std::function<void(InstrumentBankBytes&, Cues&)> poke;
        const char* error;  // nullptr: the voice closes
    };
    using D = InstrumentBankDescription&;
    using B = InstrumentBankBytes&;
    // Gives an offset n bytes before the end. With n smaller than the record, the record starts
    // inside the data but does not fit: a 16-byte sound record at 8 before the end, or 32 sample
    // bytes at 31 before it.
    const auto end_minus = [](const Bytes& bytes, std::size_t n) { return static_cast<std::uint32_t>(bytes.size() - n); };
    // With padding, the 2 MiB sample takes 2,097,168 bytes. A second one of 2,097,104 takes
    // 2,097,120, for a total of 4,194,288, which closes. One byte more is rounded up by 16, brings
    // the total to 4,194,304 and is refused.
    const auto two_large_samples = [](std::uint32_t second) {
        // The returned lambda captures `second` by copy, because it is called after this call has
        // ended, when a reference would dangle.
        return [=](D d) {
            d.data = {{kMiB2, 1}, {2'097'105, 2}};
            d.samples[1] = {1, second, ib::kRaw, std::nullopt, std::nullopt, 0, 0};
        };
    };
    // The metadata budget (256 KiB) cannot be reached: 64 sounds with the
    // largest records of every kind need about 139 KiB.
    const Case cases[] = {
        {"valid", {}, {}, nullptr},
        {"control above 4 MiB", {}, [](B b, Cues&) { b.control.resize(4 * 1'048'576 + 1); }, kNativeBank},
        {"samples above 16 MiB", {}, [](B b, Cues&) { b.samples.resize(16 * 1'048'576 + 1); }, kNativeBank},
        {"another magic", {}, [](B b, Cues&) { put16(b.control, 0, 0x4232); }, kNativeBank},
        {"two banks", [](D d) { d.bank_count = 2; }, {}, kNativeBank},
        {"bank record past the end", {}, [=](B b, Cues&) { put32(b.control, ib::kBankOffset, end_minus(b.control, 12)); },
         kOutside},
        {"two instruments", {}, [](B b, Cues&) { put16(b.control, b.layout.bank, 2); }, kStructure},
        {"bank flags", [](D d) { d.flags = 1; }, {}, kStructure},
        {"a percussion instrument", [](D d) { d.percussion = 0; }, {}, kStructure},
        {"no sounds", {}, [](B b, Cues&) { put16(b.control, b.layout.instruments[0] + ib::kSoundCount, 0); }, kInstrument},
        {"1,024 sounds", {}, [](B b, Cues&) { put16(b.control, b.layout.instruments[0] + ib::kSoundCount, 1024); },
         kInstrument},
        {"sound table past the end", {},
         [](B b, Cues&) { put16(b.control, b.layout.instruments[0] + ib::kSoundCount, 1023); }, kOutside},
        {"instrument flags", [](D d) { d.instruments[0].flags = 1; }, {}, kInstrument},
        {"a cue past the sounds", {}, [](B, Cues& c) { c[2].sound = 4; }, kCyclic},
        {"a sound its own successor", [](D d) { d.key_maps[2].successor = 3; }, {}, kCyclic},
        {"a cycle of two", [](D d) { d.key_maps[2].successor = 1; }, {}, kCyclic},
        {"sound record past the end", {},
         [=](B b, Cues&) { put32(b.control, b.layout.instruments[0] + ib::kSounds + 8, end_minus(b.control, 8)); }, kOutside},
        {"key map past the end", {},
         [=](B b, Cues&) { put32(b.control, b.layout.sounds[1] + ib::kKeyMap, end_minus(b.control, 4)); }, kOutside},
        {"no cues", {}, [](B, Cues& c) { c[0].sound = c[1].sound = 0; }, kNoCues},
        {"a relocated sound", [](D d) { d.sounds[2].flags = 1; }, {}, kRelocated},
        {"no envelope", {}, [](B b, Cues&) { put32(b.control, b.layout.sounds[1] + ib::kEnvelope, 0); }, kNull},
        {"envelope past the end", {},
         [=](B b, Cues&) { put32(b.control, b.layout.sounds[0] + ib::kEnvelope, end_minus(b.control, 8)); }, kOutside},
        {"sample flags", [](D d) { d.samples[1].flags = 1; }, {}, kFormat},
        {"sample type 2", [](D d) { d.samples[0].type = 2; }, {}, kFormat},
        {"sample length 0", [](D d) { d.samples[0].length = 0; }, {}, kLength},
        {"sample length 2 MiB + 1", [](D d) { d.samples[1].length = kMiB2 + 1; }, {}, kLength},
        {"sample data past the table", {},
         [=](B b, Cues&) { put32(b.control, b.layout.samples[0] + ib::kData, end_minus(b.samples, 31)); }, kOutside},
        {"a 2 MiB sample and one of 2,097,104 bytes", two_large_samples(2'097'104), {}, nullptr},
        {"a 2 MiB sample and one of 2,097,105 bytes", two_large_samples(2'097'105), {}, kClosure},
        {"a loop starting after its end", [](D d) { d.loops[0].start = 17; }, {}, kReversed},
        {"a loop starting at its end", [](D d) { d.loops[0].start = 16; }, {}, nullptr},
        {"a raw loop ending at length / 2 + 1", [](D d) { d.loops[0].end = 17; }, {}, kLoopEnd},
        {"an ADPCM loop ending at 81", [](D d) { d.loops[1].end = 81; }, {}, kLoopEnd},
        {"a 9-byte ADPCM sample looping to 16", [](D d) { d.samples[1].length = 9; d.loops[1].end = 16; }, {}, nullptr},
        {"a 9-byte ADPCM sample looping to 17", [](D d) { d.samples[1].length = 9; d.loops[1].end = 17; }, {}, kLoopEnd},
        {"an ADPCM loop of which only 12 bytes fit", [](D d) { d.trailing = 12; d.filler = 0; },
         [=](B b, Cues&) { put32(b.control, b.layout.samples[1] + ib::kLoop, end_minus(b.control, 12)); }, kOutside},
        {"a raw sample's book field is not read", {},
         [](B b, Cues&) { put32(b.control, b.layout.samples[0] + ib::kBook, 0xFFFFFFFF); }, nullptr},
        {"book order 0", [](D d) { d.books[0].order = 0; }, {}, kBook},
        {"book order 9", [](D d) { d.books[0].order = 9; }, {}, kBook},
        {"book of 8 by 16", [](D d) { d.books[0] = {8, 16, 1}; }, {}, nullptr},
        {"no predictors", [](D d) { d.books[0].predictors = 0; }, {}, kBook},
        {"17 predictors", [](D d) { d.books[0].predictors = 17; }, {}, kBook},
        {"book at 0", {}, [](B b, Cues&) { put32(b.control, b.layout.samples[1] + ib::kBook, 0); }, kBook},
        {"book past the end", {}, [](B b, Cues&) { put32(b.control, b.layout.books[0] + ib::kPredictors, 2); }, kOutside},
        {"param2 of 128", {}, [](B, Cues& c) { c[0].param2 = 128; }, kParameters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Description, bank and cues are made afresh for each case, so no change carries over to
        // the next.
        InstrumentBankDescription description = three_sounds();
        if (c.describe) c.describe(description);
        InstrumentBankBytes bank = write_instrument_bank(description);
        Cues cues = kThreeSoundCues;
        if (c.poke) c.poke(bank, cues);
        const std::string expected = c.error ? c.error : "(no error)";
        // Both kinds of voice are closed from the same changed bank and cues and must give the
        // same result, so a check that only one of them makes shows up here.
        EXPECT_EQ(error_of([&] { close_voice(bank, cues); }), expected);
        EXPECT_EQ(error_of([&] { close_race_voice(bank, race_cues(cues)); }), expected);
    }
}

TEST(CharacterAudio, CueParametersAboveAByteAreRefused) {
    // The second cue already has 255 in both parameters, so 256 is the first value past the limit.
    // An effect table cannot hold it, which is why the change is made to the closed voice and
    // checked by validation.
    const CharacterAudio audio = close_voice(write_instrument_bank(three_sounds()), kThreeSoundCues);
    for (const auto& change : std::vector<std::function<void(CharacterCue&)>>{
             [](CharacterCue& c) { c.param4 = 256; }, [](CharacterCue& c) { c.param8 = 256; }}) {
        CharacterAudio changed = audio;
        change(changed.cues[1]);
        EXPECT_EQ(error_of([&] { validate_character_audio(changed); }), kParameters);
    }
}

TEST(CharacterAudio, PreparingChecksTheRacerAndTheSpatialVolume) {
    const InstrumentBankBytes bank = write_instrument_bank(three_sounds());
    const Bytes selection = selection_effects(kThreeSoundCues, 9);
    EXPECT_EQ(error_of([&] { prepare_character_audio(bank.control, bank.samples, selection, 9); }), "(no error)");
    EXPECT_EQ(error_of([&] { prepare_character_audio(bank.control, bank.samples, selection, 10); }),
              "Invalid selection voice identity.");
    // Racer 9's last selection entry is 423: a table one entry shorter ends there.
    const Bytes short_table(selection.begin(), selection.begin() + 10 * 423);
    // Entries take 10 bytes, so this table holds entries 0 to 422. Racer 9's first two selection
    // entries can be read, and the third makes the read fail.
    EXPECT_EQ(error_of([&] { prepare_character_audio(bank.control, bank.samples, short_table, 9); }), kOutside);

    RaceCues cues = race_cues(kThreeSoundCues);
    // Cue 17 has no sound, yet its volume is checked like any other: 127 passes here and 128 is
    // refused below.
    cues[17].spatial_volume = 127;
    const Bytes race = race_effects(cues, 9);
    EXPECT_EQ(error_of([&] { prepare_character_race_audio(bank.control, bank.samples, race, 9); }), "(no error)");
    EXPECT_EQ(error_of([&] { prepare_character_race_audio(bank.control, bank.samples, race, 10); }),
              "Invalid race voice identity.");
    cues[17].spatial_volume = 128;
    EXPECT_EQ(error_of([&] { prepare_character_race_audio(bank.control, bank.samples, race_effects(cues, 9), 9); }),
              "Invalid custom spatial sound volume.");
    // The selection voice does not read that byte.
    std::vector<gp::EffectEntry> entries(gp::stock::kEffectEntries);
    // Entry 135 is racer 0's first selection cue. Its third value, 200, would be refused as a
    // spatial volume in a race voice; here it must not matter.
    entries[135] = {1, 0, 200, 100, 0, 0, 0, 0};
    EXPECT_EQ(error_of([&] { prepare_character_audio(bank.control, bank.samples, gp::write_effect_table(entries), 0); }),
              "(no error)");
}

// ---------------------------------------------------------------- validation

TEST(CharacterAudio, ValidationAcceptsOnlyTheCanonicalVoice) {
    // What a record says may change, but not where it lies or who uses it. Envelope, sample and
    // pan bytes can take other values and the voice stays valid; padding, record order, unused
    // sounds and extra bytes at the end are refused.
    struct Case {
        const char* name;
        std::function<void(CharacterAudio&)> change;
        const char* error;  // nullptr: still valid
    };
    using A = CharacterAudio&;
    // The fixed positions come from the three-sound layout. The sound table ends at 52, so byte 53
    // is padding before 56, and the first sample has 32 bytes, so sample byte 40 lies in its
    // padding. With the sound count cut to 2, sound 1's successor 3 is past the sounds, so the
    // chain fault is reported instead of a mismatch.
    const Case cases[] = {
        {"unchanged", [](A) {}, nullptr},
        {"an envelope byte", [](A a) { a.control[be32(a.control, sound_copy(a.control, 1)) + 5] ^= 1; }, nullptr},
        {"a sample byte", [](A a) { a.samples[3] ^= 1; }, nullptr},
        {"a pan value", [](A a) { a.control[sound_copy(a.control, 2) + ib::kPan] ^= 1; }, nullptr},
        {"a header pad byte", [](A a) { a.control[53] = 1; }, kSelectionMismatch},
        {"the pad after a key map", [](A a) { a.control[be32(a.control, sound_copy(a.control, 1) + 4) + 6] = 1; },
         kSelectionMismatch},
        {"a sample-table pad byte", [](A a) { a.samples[40] = 1; }, kSelectionMismatch},
        {"an envelope offset",
         [](A a) { put32(a.control, sound_copy(a.control, 1), be32(a.control, sound_copy(a.control, 2))); },
         kSelectionMismatch},
        {"two sound records swapped",
         [](A a) {
             // Both offsets are read before the table is rewritten. The 16-byte records trade
             // places and the table entries follow them, so each number still names the same
             // sound; only the order in memory is no longer canonical.
             const std::uint32_t first = sound_copy(a.control, 1);
             const std::uint32_t second = sound_copy(a.control, 2);
             std::swap_ranges(a.control.begin() + first, a.control.begin() + first + 16, a.control.begin() + second);
             put32(a.control, 40, second);
             put32(a.control, 44, first);
         },
         kSelectionMismatch},
        {"a cue leaving a sound unowned", [](A a) { a.cues[1].sound = 3; }, kSelectionMismatch},
        {"the sound count", [](A a) { put16(a.control, 38, 2); }, kCyclic},
        {"a trailing control byte", [](A a) { a.control.push_back(0); }, kSelectionMismatch},
        {"a trailing sample byte", [](A a) { a.samples.push_back(0); }, kSelectionMismatch},
    };
    const CharacterAudio audio = close_voice(write_instrument_bank(three_sounds()), kThreeSoundCues);
    // The padding case above depends on this count: with four sounds, byte 53 would belong to the
    // sound table.
    ASSERT_EQ(sound_count(audio.control), 3u);  // header 40 + 12, padded to 56
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CharacterAudio changed = audio;
        c.change(changed);
        EXPECT_EQ(error_of([&] { validate_character_audio(changed); }), c.error ? c.error : "(no error)");
    }
}

// The spatial limits, 127 for the volume and 65,535 for the parameter, are checked before the
// bank. A voice with both a volume of 200 and a trailing byte must therefore report the spatial
// fault.
TEST(CharacterAudio, RaceValidationChecksSpatialMembersFirst) {
    const CharacterRaceAudio race = close_race_voice(write_instrument_bank(three_sounds()), race_cues(kThreeSoundCues));
    struct Case {
        const char* name;
        std::function<void(CharacterRaceAudio&)> change;
        const char* error;
    };
    using R = CharacterRaceAudio&;
    // The limits hold for cues without a sound too, as with cues 4, 9 and 17. Clearing cue 1's
    // sound leaves sound 2 with no user, and a damaged magic shows that closing faults keep their
    // own sentence rather than the race mismatch.
    const Case cases[] = {
        {"unchanged", [](R) {}, nullptr},
        {"spatial members at their limits", [](R r) { r.cues[4] = {0, 0, 100, 0, 127, 65'535}; }, nullptr},
        {"spatial volume 128", [](R r) { r.cues[17].spatial_volume = 128; }, kSpatial},
        {"spatial parameter 65,536", [](R r) { r.cues[0].spatial_param = 65'536; }, kSpatial},
        {"spatial volume before a trailing byte", [](R r) { r.cues[9].spatial_volume = 200; r.control.push_back(0); },
         kSpatial},
        {"a trailing control byte", [](R r) { r.control.push_back(0); }, kRaceMismatch},
        {"a cue leaving a sound unowned", [](R r) { r.cues[1].sound = 0; }, kRaceMismatch},
        {"a closing fault", [](R r) { put16(r.control, 0, 0); }, kNativeBank},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CharacterRaceAudio changed = race;
        c.change(changed);
        EXPECT_EQ(error_of([&] { validate_character_race_audio(changed); }), c.error ? c.error : "(no error)");
    }
}

TEST(CharacterAudio, IdentityNamesBytesAndCues) {
    const CharacterAudio audio = close_voice(write_instrument_bank(three_sounds()), kThreeSoundCues);
    // The identity is the hash of a text: the two hashes joined without a separator, then for each
    // cue a colon and its sound, param2, param4 and param8. Any change to order or separators
    // would change the identity of every voice.
    const std::string text = sha256(audio.control) + sha256(audio.samples) + ":1,5,100,0:2,127,255,255:0,0,100,0";
    EXPECT_EQ(character_audio_identity(audio), sha256(text_bytes(text)));
    CharacterAudio changed = audio;
    // The third cue plays nothing, yet its parameters count towards the identity.
    changed.cues[2].param8 = 1;
    EXPECT_NE(character_audio_identity(changed), character_audio_identity(audio));
}

// ---------------------------------------------------------------- race sound ids

TEST(RaceSoundIds, StockEffectsMapToTheirCues) {
    // The racer is subtracted from the effect id and the rest is looked up among the race entries:
    // 538 for racer 4 leaves 534, which is cue 15.
    EXPECT_EQ(character_race_cue(4 + 534, 4), 15u);
    EXPECT_EQ(character_race_cue(4 + 414, 4), 5u);  // also racer 4's third selection entry
    for (std::uint32_t racer = 0; racer < 10; ++racer) {
        // These two literal ids fix the cue order independently of the shared entry table, which
        // the loop below uses for all 18 cues.
        EXPECT_EQ(character_race_cue(123 + racer, racer), 17u);
        EXPECT_EQ(character_race_cue(342 + racer, racer), 16u);
        for (std::uint32_t cue = 0; cue < 18; ++cue)
            EXPECT_EQ(character_race_cue(racer + gp::stock::kRaceEntries[cue], racer), cue);
        EXPECT_EQ(character_race_cue(135 + racer, racer), 0xFFFFFFFFu);  // a selection entry only
        EXPECT_EQ(character_race_cue(racer + 355, racer), 0xFFFFFFFFu);  // another racer's
    }
    // Racers run from 0 to 9, so racer 10 gets the same "no cue" value, 0xFFFFFFFF, rather than an
    // error.
    EXPECT_EQ(character_race_cue(354, 10), 0xFFFFFFFFu);
    EXPECT_EQ(character_race_cue(364, 10), 0xFFFFFFFFu);
}

TEST(RaceSoundIds, CustomIdsRoundTrip) {
    // The id is 0x4000 plus 32 times the slot plus the cue: 15 * 32 + 17 = 497, or 0x1F1, giving
    // 0x41F1. The cue has five bits, which could hold 31, so the limit of 17 needs its own check.
    EXPECT_EQ(character_race_sound(15, 17), 0x41F1u);
    EXPECT_EQ(character_race_sound(0, 0), 0x4000u);
    EXPECT_EQ(error_of([] { character_race_sound(16, 0); }), "Invalid custom race sound identity.");
    EXPECT_EQ(error_of([] { character_race_sound(0, 18); }), "Invalid custom race sound identity.");
    // Collects every id to show that no two pairs of slot and cue share one: 16 slots with 18 cues
    // must leave 288 members.
    std::set<std::uint32_t> ids;
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
        for (std::uint32_t cue = 0; cue < 18; ++cue) {
            const std::uint32_t id = character_race_sound(slot, cue);
            ids.insert(id);
            // 99 is neither a valid slot nor a valid cue, so the comparisons below can pass only
            // if decoding wrote both values.
            std::uint32_t decoded_slot = 99, decoded_cue = 99;
            ASSERT_TRUE(decode_character_race_sound(id, decoded_slot, decoded_cue));
            EXPECT_EQ(decoded_slot, slot);
            EXPECT_EQ(decoded_cue, cue);
        }
    }
    EXPECT_EQ(ids.size(), 16u * 18u);
    // Ids just outside each limit: 0x4012 and 0x401F hold cues 18 and 31, 0x4200 would be slot 16,
    // and 0x3FFF lies below the range. 0xC000 and 0x14000 have a higher bit set; the last would
    // pass as 0x4000 if the id were cut to 16 bits.
    for (std::uint32_t id : {0x4012u, 0x401Fu, 0x4200u, 0x3FFFu, 0xC000u, 0x14000u}) {
        SCOPED_TRACE(id);
        // The two start values differ, so the checks below also show that a refused id leaves both
        // outputs untouched and does not swap or half write them.
        std::uint32_t slot = 99, cue = 98;
        EXPECT_FALSE(decode_character_race_sound(id, slot, cue));
        EXPECT_EQ(slot, 99u);
        EXPECT_EQ(cue, 98u);
    }
}

}  // namespace
}  // namespace zuv::mods

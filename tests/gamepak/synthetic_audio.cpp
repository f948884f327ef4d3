/*
 * Fills six records of section 39 with generated audio: two instrument banks with their sample
 * data, a sequence bank and the sound-effect table. The stock functions build plain descriptions,
 * the writers turn them into bytes, and add_stock_audio puts the results into slots the
 * description must already have. The effect bank and the effect table are built separately but
 * must agree on sound numbers, so both take them from sound_of_entry, which ranks an entry in the
 * sorted list from cue_entries. Lengths, loops and seeds are computed from indices, so a record
 * can be worked out by hand.
 */
#include "tests/gamepak/synthetic_audio.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "tests/records/record_bytes.h"

namespace zuv::test::gamepak {
namespace {

namespace ib = instrument_bank;

constexpr std::uint32_t kRacers = 10;
constexpr std::size_t kEffectSampleRecords = 40;
constexpr std::size_t kEffectSampleData = 24;
constexpr std::size_t kEffectEnvelopes = 8;

// Every entry a stock racer's cues read, ascending.
std::vector<std::uint32_t> cue_entries() {
    // The set both sorts and removes repeats: base 414 is in both lists. That leaves 20 distinct
    // bases, at least 12 apart, so ten racers give 200 entries without collisions.
    std::set<std::uint32_t> entries;
    for (std::uint32_t r = 0; r < kRacers; ++r) {
        for (std::uint32_t base : stock::kSelectionEntries) entries.insert(r + base);
        for (std::uint32_t base : stock::kRaceEntries) entries.insert(r + base);
    }
    return {entries.begin(), entries.end()};
}

// The sound number is the entry's rank in the ascending list plus one, because 0 means no sound.
// Entry 123 is sound 1, entry 135 comes after ten others and is sound 11, and entry 354 is sound
// 41. Adding or removing a base renumbers the sounds after it.
std::uint16_t sound_of_entry(std::uint32_t entry) {
    const std::vector<std::uint32_t> entries = cue_entries();
    const auto at = std::find(entries.begin(), entries.end(), entry);
    if (at == entries.end()) throw std::logic_error("not a cue entry");
    return static_cast<std::uint16_t>(1 + (at - entries.begin()));
}

std::uint16_t tail_sound(std::uint32_t racer) { return static_cast<std::uint16_t>(201 + racer); }
// The finals follow the tails 201 to 210 without a gap. The last one must not exceed
// kEffectSounds, because stock_effect_bank makes no sound beyond that number.
constexpr std::uint16_t kSelectionFinal = 211;
constexpr std::uint16_t kRaceFinal = 212;

// Sound s (1-based) of the sound-effect bank chains to this sound, or 0.
std::vector<std::uint16_t> effect_successors() {
    // One slot more than there are sounds, so that a 1-based sound number indexes directly; slot 0
    // stays unused.
    std::vector<std::uint16_t> next(stock::kEffectSounds + 1, 0);
    for (std::uint32_t r = 0; r < kRacers; ++r) {
        // For racer 0, entries 135 and 123 are sounds 11 and 1. Both lead to 201 and then to 211,
        // whose own successor stays 0 and ends the chain. Sounds 41 and 31 lead straight to 212.
        next[sound_of_entry(r + 135)] = tail_sound(r);
        next[sound_of_entry(r + 123)] = tail_sound(r);
        next[tail_sound(r)] = kSelectionFinal;
        next[sound_of_entry(r + 354)] = kRaceFinal;
        next[sound_of_entry(r + 342)] = kRaceFinal;
    }
    return next;
}

bool adpcm_data(std::size_t d) { return d % 3 == 1; }

// ADPCM lengths are whole 9-byte frames and raw lengths whole 16-bit samples, so decoded_frames
// divides without remainder. Data 1 has 45 bytes and decodes to 80 samples; data 0 has 32 bytes
// and 16 samples.
std::size_t data_length(std::size_t d) { return adpcm_data(d) ? 9 * (4 + d) : 2 * (16 + 5 * d); }

std::uint32_t decoded_frames(std::size_t d) {
    const auto length = static_cast<std::uint32_t>(data_length(d));
    return adpcm_data(d) ? length / 9 * 16 : length / 2;
}

}  // namespace

Bytes write_effect_table(const std::vector<EffectEntry>& entries) {
    Bytes table(10 * entries.size());
    for (std::size_t x = 0; x < entries.size(); ++x) {
        const EffectEntry& e = entries[x];
        const std::size_t at = 10 * x;
        put16(table, at, e.sound);
        put8(table, at + 2, e.param2);
        put8(table, at + 3, e.spatial_volume);
        put8(table, at + 4, e.param4);
        put8(table, at + 5, e.unread5);
        put16(table, at + 6, e.spatial_param);
        put8(table, at + 8, e.param8);
        put8(table, at + 9, e.unread9);
    }
    return table;
}

InstrumentBankDescription stock_music_bank() {
    InstrumentBankDescription bank;
    bank.sample_rate = 32'000;
    bank.percussion = 0;
    // Slots name instruments by index, and instrument 0 is left to the percussion field. The empty
    // slot makes readers cope with a gap.
    bank.table = {1, 2, std::nullopt, 3};
    bank.instruments = {
        {{0, 1}, 0x10, 0},
        {{2, 3, std::nullopt, 4}, 0x11, 0},
        {{4, 5}, 0x12, 0},  // sound 4 plays in instruments 1 and 2
        {{6, 7, 8, 9}, 0x13, 0},
    };
    bank.sounds.clear();
    bank.key_maps.clear();
    for (std::size_t s = 0; s < 10; ++s) {
        // Ten sounds share four envelopes and six samples: sound 7 uses envelope 3, its own key
        // map 7 and sample 1.
        bank.sounds.push_back({s % 4, s, s % 6, static_cast<std::uint8_t>(16 * s), static_cast<std::uint8_t>(120 - s), 0, 0});
        bank.key_maps.push_back({0, static_cast<std::uint8_t>(0x20 + s)});
    }
    bank.envelopes = {{0x30}, {0x31}, {0x32}, {0x33}};
    bank.data = {{64, 0x40}, {108, 0x41}, {200, 0x42}, {180, 0x43}, {90, 0x44}};
    // Each loop ends where its sample does: 64 raw bytes are 32 samples, 108 ADPCM bytes are 12
    // frames or 192 samples, and 180 bytes are 320. Changing a data length means changing the loop
    // end too.
    bank.loops = {{0, 32, ib::kRawLoopSize, 0x50}, {16, 192, ib::kAdpcmLoopSize, 0x51}, {0, 320, ib::kAdpcmLoopSize, 0x52}};
    bank.books = {{2, 2, 0x60}, {4, 1, 0x61}};
    bank.samples = {
        {0, std::nullopt, ib::kRaw, 0, std::nullopt, 0, 0},
        {1, std::nullopt, ib::kAdpcm, 1, 0, 0, 0},
        {2, std::nullopt, ib::kRaw, std::nullopt, std::nullopt, 0, 0},
        {3, std::nullopt, ib::kAdpcm, 2, 1, 0, 0},
        {4, std::nullopt, ib::kRaw, std::nullopt, std::nullopt, 0, 0},
        {0, std::nullopt, ib::kRaw, std::nullopt, std::nullopt, 0, 0},  // the data of record 0, without its loop
    };
    bank.alignment = 8;
    return bank;
}

InstrumentBankDescription stock_effect_bank() {
    InstrumentBankDescription bank;
    bank.instruments = {{{}, 0x70, 0}};
    bank.envelopes.clear();
    for (std::size_t e = 0; e < kEffectEnvelopes; ++e) bank.envelopes.push_back({static_cast<std::uint8_t>(0x80 + e)});
    bank.data.clear();
    for (std::size_t d = 0; d < kEffectSampleData; ++d)
        bank.data.push_back({data_length(d), static_cast<std::uint8_t>(0x90 + d)});
    bank.books = {{2, 1, 0xA0}, {2, 2, 0xA1}, {1, 4, 0xA2}, {4, 2, 0xA3}};
    bank.samples.clear();
    for (std::size_t j = 0; j < kEffectSampleRecords; ++j) {
        BankSample sample;
        // Records 36 and 37 would otherwise take data 12 and 13; both are pointed at data 0
        // instead, one whole and one cut to 30 of its 32 bytes.
        sample.data = j == 36 || j == 37 ? 0 : j % kEffectSampleData;
        if (j == 37) sample.length = 30;
        const bool adpcm = adpcm_data(sample.data);
        sample.type = adpcm ? ib::kAdpcm : ib::kRaw;
        if (adpcm) sample.book = j % bank.books.size();
        if (j % 3 == 0) {
            const std::uint32_t frames = decoded_frames(sample.data);
            // The index is taken before the push, so it names the loop added on the next line.
            sample.loop = bank.loops.size();
            // Start is at most 3 and end at least 12, since the shortest data has 16 samples, so
            // no loop is empty. Record 3 loops from 3 to 28 of its 31 samples.
            bank.loops.push_back({static_cast<std::uint32_t>(j % 4), frames - static_cast<std::uint32_t>(j % 5),
                                  adpcm ? ib::kAdpcmLoopSize : ib::kRawLoopSize, static_cast<std::uint8_t>(0xB0 + j)});
        }
        bank.samples.push_back(sample);
    }
    const std::vector<std::uint16_t> next = effect_successors();
    bank.sounds.clear();
    bank.key_maps.clear();
    for (std::uint32_t s = 1; s <= stock::kEffectSounds; ++s) {
        // Sound numbers are 1-based but list indices are 0-based, hence s - 1 here; the successor
        // in the key map stays a 1-based number, with 0 for none.
        bank.instruments[0].sounds.push_back(s - 1);
        bank.key_maps.push_back({next[s], static_cast<std::uint8_t>(s)});
        bank.sounds.push_back({(s - 1) % kEffectEnvelopes, s - 1, (s - 1) % kEffectSampleRecords,
                               static_cast<std::uint8_t>(s * 37 % 128), static_cast<std::uint8_t>(127 - s % 64), 0, 0});
    }
    return bank;
}

SequenceBankDescription stock_sequence_bank() {
    SequenceBankDescription bank;
    const std::size_t lengths[stock::kSequences] = {120, 301, 96, 455, 180, 77, 260, 133};
    const std::uint32_t divisions[stock::kSequences] = {48, 96, 120, 48, 240, 96, 48, 192};
    bank.sequences.clear();
    for (std::size_t i = 0; i < stock::kSequences; ++i) {
        SequenceDescription sequence;
        sequence.length = lengths[i];
        sequence.division = divisions[i];
        // Every length must exceed 68, or the unsigned subtraction would wrap. Length 77 gives
        // tracks at 68 and 72, and as sequence 5 it also gets a third at its last byte, 76.
        sequence.tracks = {68, static_cast<std::uint32_t>(68 + (lengths[i] - 68) / 2)};
        if (i % 3 == 2) sequence.tracks.push_back(static_cast<std::uint32_t>(lengths[i] - 1));
        sequence.seed = static_cast<std::uint8_t>(0xC0 + i);
        bank.sequences.push_back(sequence);
    }
    return bank;
}

std::vector<EffectEntry> stock_effects() {
    // Entries no cue reads keep the zero defaults, so sound 0 marks them as silent.
    std::vector<EffectEntry> entries(stock::kEffectEntries);
    for (std::uint32_t x : cue_entries()) {
        EffectEntry& e = entries.at(x);
        e.sound = sound_of_entry(x);
        // The fields use different formulas so that swapped bytes show up. Entry 300 gets param2
        // 52, spatial_volume 44 and spatial_param 29100; the casts to one byte keep only the low
        // eight bits.
        e.param2 = static_cast<std::uint8_t>(x * 7 % 128);
        e.spatial_volume = static_cast<std::uint8_t>(x % 128);
        e.param4 = static_cast<std::uint8_t>(100 + x % 100);
        e.unread5 = static_cast<std::uint8_t>(x ^ 0x5A);
        e.spatial_param = static_cast<std::uint16_t>(x * 97);
        e.param8 = static_cast<std::uint8_t>(x);
        e.unread9 = static_cast<std::uint8_t>(x ^ 0xA5);
    }
    return entries;
}

void add_stock_audio(Description& description) {
    std::vector<Bytes>& audio = description.records[39];
    // The records are replaced in place, never appended, so too short a section is refused before
    // anything is written.
    if (audio.size() < kStockAudioRecords) throw std::logic_error("section 39 holds the stock audio records");
    InstrumentBankBytes music = write_instrument_bank(stock_music_bank());
    // Control and samples must come from the same write call, because they describe one bank split
    // over two records.
    audio[stock::kMusicBank] = std::move(music.control);
    audio[stock::kMusicSamples] = std::move(music.samples);
    InstrumentBankBytes effects = write_instrument_bank(stock_effect_bank());
    audio[stock::kEffectBank] = std::move(effects.control);
    audio[stock::kEffectSamples] = std::move(effects.samples);
    audio[stock::kSequenceBank] = write_sequence_bank(stock_sequence_bank());
    audio[stock::kEffectTable] = write_effect_table(stock_effects());
}

}  // namespace zuv::test::gamepak

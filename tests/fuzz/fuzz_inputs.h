// What the fuzz targets and their seed tool share: the fixed inputs a target
// pairs with the fuzzed one, and the layouts in which a target reads its
// input, so that the seeds are written in exactly the form they are read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::fuzz {

// A broken promise of the function under test: libFuzzer keeps the input.
[[noreturn]] inline void contract_broken(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

inline std::uint32_t read_be32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

inline void append_be32(mods::Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// ---------------------------------------------------------------------------
// decode_patch: a mode byte, then a patch against `decode_source()` (even
// mode) or a source for `copy_patch()` (odd mode).

inline constexpr std::size_t kDecodeSourceSize = 16'384;

// A small canonical image whose words are all different, so that a patch
// made against it fails on any other source.
inline mods::Bytes decode_source() {
    mods::Bytes image;
    append_be32(image, 0x80371240);
    for (std::uint32_t word = 1; image.size() < kDecodeSourceSize; ++word) append_be32(image, word * 2654435761u);
    return image;
}

inline void append_varint(mods::Bytes& bytes, std::uint32_t value) {
    std::uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count-- > 0) bytes.push_back(static_cast<std::uint8_t>(groups[count] | (count != 0 ? 0x80 : 0)));
}

// A VCDIFF patch of one window without checksum that copies the first
// `length` bytes of its source: it decodes from any source that long.
inline mods::Bytes copy_patch(std::uint32_t length) {
    mods::Bytes patch{0xD6, 0xC3, 0xC4, 0x00, 0x00};
    patch.push_back(0x01);  // the window copies from the source
    append_varint(patch, length);
    append_varint(patch, 0);
    mods::Bytes delta;
    append_varint(delta, length);  // target window
    delta.push_back(0x00);         // nothing compressed
    append_varint(delta, 0);       // data section
    mods::Bytes instructions{19};  // COPY, size follows, address mode 0
    append_varint(instructions, length);
    append_varint(delta, static_cast<std::uint32_t>(instructions.size()));
    append_varint(delta, 1);  // address section: the one address 0
    delta.insert(delta.end(), instructions.begin(), instructions.end());
    delta.push_back(0x00);
    append_varint(patch, static_cast<std::uint32_t>(delta.size()));
    patch.insert(patch.end(), delta.begin(), delta.end());
    return patch;
}

// ---------------------------------------------------------------------------
// analyze: a list of edits of the stock image, each
//   region u8, record u16, offset u32, length u8, then `length` bytes.
// A region below 50 is that section (the record when `record` is one of its
// records, else the whole section); with kInflatedFlag the bytes edit the
// record's inflated contents and it is compressed again in place (skipped
// when it no longer fits); kTruncate cuts the target at `offset`; any other
// region is the whole image. Offsets wrap around their region.

inline constexpr std::uint8_t kInflatedFlag = 0x80;
inline constexpr std::uint8_t kTruncate = 0x7E;
inline constexpr std::uint8_t kWholeImage = 0x7F;
inline constexpr std::size_t kEditHeader = 8;

struct Edit {
    std::uint8_t region = kWholeImage;
    std::uint16_t record = 0;
    std::uint32_t offset = 0;
    mods::ByteSpan bytes;
};

// The edit at the start of `input`, or nullopt when too few bytes remain.
inline std::optional<Edit> next_edit(mods::ByteSpan& input) {
    if (input.size() < kEditHeader) return std::nullopt;
    Edit edit;
    edit.region = input[0];
    edit.record = static_cast<std::uint16_t>(input[1] << 8 | input[2]);
    edit.offset = read_be32(input.data() + 3);
    const std::size_t length = std::min<std::size_t>(input[7], input.size() - kEditHeader);
    edit.bytes = input.subspan(kEditHeader, length);
    input = input.subspan(kEditHeader + length);
    return edit;
}

inline void append_edit(mods::Bytes& input, std::uint8_t region, std::uint16_t record, std::uint32_t offset,
                        const mods::Bytes& bytes) {
    input.push_back(region);
    input.push_back(static_cast<std::uint8_t>(record >> 8));
    input.push_back(static_cast<std::uint8_t>(record));
    append_be32(input, offset);
    input.push_back(static_cast<std::uint8_t>(bytes.size()));
    input.insert(input.end(), bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// music_banks: a big-endian u32 length n, n bytes of instrument bank, then
// its sample table (n is cut to what the input holds).

struct MusicInput {
    mods::ByteSpan control;
    mods::ByteSpan samples;
};

inline std::optional<MusicInput> music_input(mods::ByteSpan input) {
    if (input.size() < 4) return std::nullopt;
    const std::size_t length = std::min<std::size_t>(read_be32(input.data()), input.size() - 4);
    return MusicInput{input.subspan(4, length), input.subspan(4 + length)};
}

inline mods::Bytes music_seed(const mods::Bytes& control, const mods::Bytes& samples) {
    mods::Bytes input;
    append_be32(input, static_cast<std::uint32_t>(control.size()));
    input.insert(input.end(), control.begin(), control.end());
    input.insert(input.end(), samples.begin(), samples.end());
    return input;
}

// ---------------------------------------------------------------------------
// character_audio: racer u8, u32 bank length, u32 sample-table length, u16
// entry count of the sound-effect table, then the bank, the sample table and
// entries of the effect table as (u16 id, 10 bytes); the table has that many
// entries, zero but for those given (ids beyond it are dropped). Lengths are
// cut to what the input holds.

inline constexpr std::size_t kVoiceHeader = 11;
inline constexpr std::size_t kEffectEntry = 10;

struct VoiceInput {
    std::uint32_t racer = 0;
    mods::ByteSpan control;
    mods::ByteSpan samples;
    mods::Bytes effects;
};

inline std::optional<VoiceInput> voice_input(mods::ByteSpan input) {
    if (input.size() < kVoiceHeader) return std::nullopt;
    VoiceInput voice;
    voice.racer = input[0];
    mods::ByteSpan rest = input.subspan(kVoiceHeader);
    const std::size_t control = std::min<std::size_t>(read_be32(input.data() + 1), rest.size());
    voice.control = rest.first(control);
    rest = rest.subspan(control);
    const std::size_t samples = std::min<std::size_t>(read_be32(input.data() + 5), rest.size());
    voice.samples = rest.first(samples);
    rest = rest.subspan(samples);
    const std::size_t entries = std::size_t{input[9]} << 8 | input[10];
    voice.effects.assign(kEffectEntry * entries, 0);
    for (; rest.size() >= 2 + kEffectEntry; rest = rest.subspan(2 + kEffectEntry)) {
        const std::size_t id = std::size_t{rest[0]} << 8 | rest[1];
        if (id < entries)
            std::copy(rest.begin() + 2, rest.begin() + 2 + kEffectEntry, voice.effects.begin() + kEffectEntry * id);
    }
    return voice;
}

// A seed in the input form above, giving the entries `ids` of `table`.
inline mods::Bytes voice_seed(std::uint8_t racer, const mods::Bytes& control, const mods::Bytes& samples,
                              const mods::Bytes& table, const std::vector<std::uint32_t>& ids) {
    mods::Bytes input{racer};
    append_be32(input, static_cast<std::uint32_t>(control.size()));
    append_be32(input, static_cast<std::uint32_t>(samples.size()));
    const std::size_t entries = table.size() / kEffectEntry;
    input.push_back(static_cast<std::uint8_t>(entries >> 8));
    input.push_back(static_cast<std::uint8_t>(entries));
    input.insert(input.end(), control.begin(), control.end());
    input.insert(input.end(), samples.begin(), samples.end());
    for (const std::uint32_t id : ids) {
        input.push_back(static_cast<std::uint8_t>(id >> 8));
        input.push_back(static_cast<std::uint8_t>(id));
        input.insert(input.end(), table.begin() + kEffectEntry * id, table.begin() + kEffectEntry * (id + 1));
    }
    return input;
}

}  // namespace zuv::fuzz

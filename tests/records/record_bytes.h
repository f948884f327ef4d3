// Big-endian pokes for fixture records: tests lay a valid record out with a
// writer, then break one field at an offset the writer reports.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

inline void put8(mods::Bytes& bytes, std::size_t offset, std::uint8_t value) { bytes.at(offset) = value; }

inline void put16(mods::Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value);
}

inline void put32(mods::Bytes& bytes, std::size_t offset, std::uint32_t value) {
    put16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

inline void put_f32(mods::Bytes& bytes, std::size_t offset, float value) {
    put32(bytes, offset, std::bit_cast<std::uint32_t>(value));
}

// Grows `bytes` to the next multiple of `alignment` and returns its size: the
// offset where the next array goes.
inline std::size_t align_end(mods::Bytes& bytes, std::size_t alignment) {
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment);
    return bytes.size();
}

// Appends `length` zero bytes and returns where they start.
inline std::size_t append_zeros(mods::Bytes& bytes, std::size_t length) {
    const std::size_t offset = bytes.size();
    bytes.resize(offset + length);
    return offset;
}

}  // namespace zuv::test

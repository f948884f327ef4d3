// Test-side ZIP writer that puts down exactly the bytes it is given: any name
// bytes, attributes, flags, method, sizes and CRC, consistent or not, so that
// hostile archives can be built in memory. Local headers carry the same
// fields as the central directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

struct ZipMember {
    std::string name;  // stored bytes, NUL and all
    mods::Bytes data;  // what follows the local header
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t made_by = 0x031E;                    // Unix, version 3.0
    std::uint32_t external_attributes = 0100644u << 16;  // a regular file
};

// Consistent members holding `content`.
ZipMember stored_member(std::string name, std::string_view content);
ZipMember deflated_member(std::string name, std::string_view content);

// Raw DEFLATE of `input` repeated `times` times, compressed as one stream.
mods::Bytes deflate_raw(mods::ByteSpan input, std::size_t times = 1);
std::uint32_t crc_of(mods::ByteSpan bytes);

// Local headers and data, the central directory, then the end record.
mods::Bytes write_zip(const std::vector<ZipMember>& members);
// The same with a ZIP64 end record and its locator before the end record,
// whose counts, size and offset are then only the markers that send a
// reader to the ZIP64 record.
mods::Bytes write_zip64(const std::vector<ZipMember>& members);

}  // namespace zuv::test

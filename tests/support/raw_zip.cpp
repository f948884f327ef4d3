/*
 * Builds ZIP archives in memory, writing each field low byte first. `stored_member` and
 * `deflated_member` fill a member whose CRC and sizes agree with its data, and a test may then
 * change fields at will, because the writers copy them out unchecked. `write_zip` lays out the
 * archive in one pass and remembers where each local header began; `write_zip64` takes that result
 * and replaces its end record.
 */
#include "tests/support/raw_zip.h"

#include <zlib.h>

#include <stdexcept>

#include "tests/support/test_support.h"

namespace zuv::test {
namespace {

// The casts drop everything above bit 15, so 0x12345 is written as the bytes 45 23.
void put16(mods::Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(mods::Bytes& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

void put64(mods::Bytes& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Reads back what `put32` wrote, and throws when it would run past the end. The top byte is
// widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit.
std::uint32_t get32(const mods::Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16) |
           static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

// The fields local and central headers share, from "version needed" on.
void put_common(mods::Bytes& out, const ZipMember& member) {
    put16(out, 20);
    put16(out, member.flags);
    put16(out, member.method);
    put16(out, 0);     // time
    // A DOS date holds the day in bits 0-4, the month in bits 5-8 and the years since 1980 above
    // them: 0x21 is 1 << 5 | 1, month 1 and day 1. Zero would name month 0 and day 0. The fixed
    // date also keeps the bytes the same from run to run.
    put16(out, 0x21);  // 1980-01-01
    put32(out, member.crc);
    put32(out, member.compressed_size);
    put32(out, member.uncompressed_size);
    put16(out, static_cast<std::uint32_t>(member.name.size()));
    put16(out, 0);  // extra field
}

}  // namespace

ZipMember stored_member(std::string name, std::string_view content) {
    const mods::ByteSpan bytes = bytes_of(content);
    ZipMember member{.name = std::move(name), .data = mods::Bytes(bytes.begin(), bytes.end())};
    member.crc = crc_of(bytes);
    // Nothing is compressed, so both sizes are the content's length and `method` keeps its default
    // 0.
    member.compressed_size = member.uncompressed_size = static_cast<std::uint32_t>(bytes.size());
    return member;
}

ZipMember deflated_member(std::string name, std::string_view content) {
    const mods::ByteSpan bytes = bytes_of(content);
    ZipMember member{.name = std::move(name), .data = deflate_raw(bytes), .method = 8};
    // The CRC covers the content before compression; only `compressed_size` is measured on the
    // deflated data.
    member.crc = crc_of(bytes);
    member.compressed_size = static_cast<std::uint32_t>(member.data.size());
    member.uncompressed_size = static_cast<std::uint32_t>(bytes.size());
    return member;
}

mods::Bytes deflate_raw(mods::ByteSpan input, std::size_t times) {
    z_stream stream{};
    // Negative window bits ask zlib for raw DEFLATE, without the zlib header and trailer, which is
    // the form ZIP method 8 stores.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    mods::Bytes out;
    std::uint8_t chunk[65536];
    // Only the last round finishes the stream, so the repeats share one window and later ones can
    // refer back to earlier ones. A huge content can thus be compressed without ever being held
    // whole. With `times` 0 the loop never runs and the result is empty.
    for (std::size_t round = 0; round < times; ++round) {
        stream.next_in = const_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        const int flush = round + 1 == times ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        // A full chunk may mean that more output is waiting, so the loop goes round again. The
        // last round also continues until zlib reports the end of the stream; stopping earlier
        // would cut off its tail.
        do {
            stream.next_out = chunk;
            stream.avail_out = sizeof chunk;
            status = deflate(&stream, flush);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&stream);
    return out;
}

std::uint32_t crc_of(mods::ByteSpan bytes) {
    return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

mods::Bytes write_zip(const std::vector<ZipMember>& members) {
    mods::Bytes out;
    std::vector<std::uint32_t> offsets;
    for (const ZipMember& member : members) {
        // Taken before the signature is written, because the central directory must point at the
        // first byte of the local header.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        put32(out, 0x04034B50);
        put_common(out, member);
        out.insert(out.end(), member.name.begin(), member.name.end());
        out.insert(out.end(), member.data.begin(), member.data.end());
    }
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        put32(out, 0x02014B50);
        // This field exists only in the central header, ahead of the fields shared with the local
        // one.
        put16(out, members[i].made_by);
        put_common(out, members[i]);
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, members[i].external_attributes);
        put32(out, offsets[i]);
        out.insert(out.end(), members[i].name.begin(), members[i].name.end());
    }
    // Must be measured before the end record is appended, or the record would count itself as part
    // of the directory.
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, directory_size);
    put32(out, directory);
    put16(out, 0);  // comment
    return out;
}

mods::Bytes write_zip64(const std::vector<ZipMember>& members) {
    mods::Bytes out = write_zip(members);
    // The end record is 22 bytes long because its comment is empty: 4 for the signature, 8 for
    // four 16-bit fields, 8 for two 32-bit ones and 2 for the comment length. The directory's size
    // is therefore at 12 and its offset at 16.
    const std::size_t end = out.size() - 22;
    const std::uint32_t directory_size = get32(out, end + 12);
    const std::uint32_t directory = get32(out, end + 16);
    out.resize(end);
    put32(out, 0x06064B50);
    // Counted from after this field: 2 + 2 + 4 + 4 for the versions and disks, then four 64-bit
    // fields, 12 + 32 = 44.
    put64(out, 44);  // the size of the rest of the record
    put16(out, 45);  // made by
    put16(out, 45);  // needed
    put32(out, 0);   // this disk
    put32(out, 0);   // the directory's disk
    put64(out, members.size());
    put64(out, members.size());
    put64(out, directory_size);
    put64(out, directory);
    put32(out, 0x07064B50);
    put32(out, 0);  // the ZIP64 end record's disk
    // `out` was cut back to `end`, so this is where the ZIP64 end record starts.
    put64(out, end);
    put32(out, 1);  // disks
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0xFFFF);
    put16(out, 0xFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put16(out, 0);  // comment
    return out;
}

}  // namespace zuv::test

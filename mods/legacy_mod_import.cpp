#include "mods/legacy_mod_import.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string_view>

#include "mods/raw_deflate.h"

extern "C" {
#include <xdelta3.h>
}

namespace zuv::mods {

// ---------------------------------------------------------------------------
// Patch inputs: one ".xdelta" file, or the ".xdelta" members of a hostile ZIP.

namespace {

constexpr std::size_t kPatchFileLimit = 67'108'864;
constexpr std::size_t kArchiveFileLimit = 134'217'728;
constexpr std::uint64_t kEntryLimit = 1'024;
constexpr std::size_t kStoredNameLimit = 511;
constexpr std::size_t kNameLimit = 510;
constexpr std::uint64_t kExpansionLimit = 268'435'456;
constexpr std::uint64_t kPatchMemberLimit = 67'108'864;
constexpr std::size_t kDistinctPatchLimit = 32;
// The name copy kept with an entry's metadata: 511 bytes and a terminator.
constexpr std::size_t kMetadataNameBuffer = 512;

constexpr const char* kInvalidDirectory = "ZIP directory is invalid.";
constexpr const char* kNoPatches = "No .xdelta patches were found in this ZIP. Nested archives are not unpacked.";
constexpr const char* kBadMember = "A ZIP member is truncated, corrupt or exceeds its declared length.";

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::uint64_t little_endian(ByteSpan bytes, std::size_t offset, std::size_t width) {
    const ByteSpan field = slice(bytes, offset, width);
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | field[i];
    return value;
}

// ---- The central directory, read as minizip will read it ------------------
//
// minizip trusts an end record's count and walks that many entries wherever
// they lead; the directory is judged here first, whole, and only from the
// archive's own bytes: every entry must lie inside the directory, the
// entries must fill it exactly, and there must be as many as the end record
// declares. Each entry takes at least 46 bytes, so the archive's size bounds
// the walk, whatever count is declared.

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kEntrySignature = 0x02014B50;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kEntryHeaderSize = 46;
// How far back from the end minizip looks for the end records.
constexpr std::size_t kEndSearchSpan = 65'535;

// Where an end record keeps what it declares of the directory.
struct Field {
    std::size_t offset;
    std::size_t width;
};
struct EndRecordLayout {
    std::size_t size;
    Field disk, directory_disk, entries_on_disk, entries, directory_size, directory_offset;
};
constexpr EndRecordLayout kEndRecord{22, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 4}, {16, 4}};
constexpr EndRecordLayout kZip64EndRecord{56, {16, 4}, {20, 4}, {24, 8}, {32, 8}, {40, 8}, {48, 8}};

struct CentralDirectory {
    std::size_t start = 0;      // where its first entry is in the archive
    std::size_t end = 0;        // where the end record minizip uses starts
    std::uint64_t offset = 0;   // its start as the end record declares it, which minizip counts from
    std::uint64_t entries = 0;  // declared, and walked
};

// The signature nearest the end, searched as minizip does: from the last
// four bytes back to 65,535 bytes before the end.
std::optional<std::size_t> last_signature(ByteSpan archive, std::uint32_t signature) {
    if (archive.size() < 4) return std::nullopt;
    const std::size_t first = archive.size() > kEndSearchSpan ? archive.size() - kEndSearchSpan : 0;
    for (std::size_t at = archive.size() - 4 + 1; at-- > first;)
        if (little_endian(archive, at, 4) == signature) return at;
    return std::nullopt;
}

// The ZIP64 end record that minizip prefers to the plain one: where the
// locator nearest the end points, if that locator is whole, names disk 0 of
// 1 and points at a record signature. minizip reads either position 0 as
// "none found", and so falls back to the plain record, as it does for any
// other locator it cannot follow.
std::optional<std::size_t> zip64_end_record(ByteSpan archive) {
    const std::optional<std::size_t> locator = last_signature(archive, kZip64LocatorSignature);
    if (!locator || *locator == 0 || archive.size() - *locator < kZip64LocatorSize) return std::nullopt;
    if (little_endian(archive, *locator + 4, 4) != 0 || little_endian(archive, *locator + 16, 4) != 1)
        return std::nullopt;
    const std::uint64_t record = little_endian(archive, *locator + 8, 8);
    if (record == 0 || record > archive.size() - 4 || little_endian(archive, record, 4) != kZip64EndSignature)
        return std::nullopt;
    return static_cast<std::size_t>(record);
}

// What the end record minizip uses declares. The directory is the declared
// number of bytes right before that record; the declared offset only has to
// leave room for it (an archive may follow other bytes). minizip finds no
// plain end record at position 0 either, but only an archive of no entries
// can have one there, and that one never reaches minizip.
CentralDirectory declared_directory(ByteSpan archive) {
    const std::optional<std::size_t> zip64 = zip64_end_record(archive);
    const std::optional<std::size_t> found = zip64 ? zip64 : last_signature(archive, kEndSignature);
    const EndRecordLayout& layout = zip64 ? kZip64EndRecord : kEndRecord;
    if (!found || archive.size() - *found < layout.size) throw Error(kInvalidDirectory);
    const std::size_t record = *found;
    const auto read = [&](Field field) { return little_endian(archive, record + field.offset, field.width); };
    const std::uint64_t entries = read(layout.entries);
    const std::uint64_t size = read(layout.directory_size);
    const std::uint64_t offset = read(layout.directory_offset);
    if (read(layout.disk) != 0 || read(layout.directory_disk) != 0 || read(layout.entries_on_disk) != entries ||
        size > record || offset > record - size)
        throw Error(kInvalidDirectory);
    return {record - static_cast<std::size_t>(size), record, offset, entries};
}

// The length of the directory entry at `at`: its fixed part, name, extra
// field and comment, all inside the directory.
std::size_t entry_length(ByteSpan archive, const CentralDirectory& directory, std::size_t at) {
    if (directory.end - at < kEntryHeaderSize || little_endian(archive, at, 4) != kEntrySignature)
        throw Error(kInvalidDirectory);
    const std::size_t length = kEntryHeaderSize + little_endian(archive, at + 28, 2) +
                               little_endian(archive, at + 30, 2) + little_endian(archive, at + 32, 2);
    if (length > directory.end - at) throw Error(kInvalidDirectory);
    return length;
}

CentralDirectory read_directory(ByteSpan archive) {
    const CentralDirectory directory = declared_directory(archive);
    std::uint64_t walked = 0;
    for (std::size_t at = directory.start; at < directory.end; ++walked) at += entry_length(archive, directory, at);
    if (walked != directory.entries) throw Error(kInvalidDirectory);
    return directory;
}

// The archive in memory as minizip's read-only file: reads stop at the end,
// seeks past the end are refused and nothing can be written.
struct MemoryFile {
    ByteSpan bytes;
    std::uint64_t position = 0;
};

voidpf ZCALLBACK open_memory(voidpf opaque, const void*, int mode) {
    return (mode & ZLIB_FILEFUNC_MODE_WRITE) != 0 ? nullptr : opaque;
}

uLong ZCALLBACK read_memory(voidpf, voidpf stream, void* buffer, uLong size) {
    auto& file = *static_cast<MemoryFile*>(stream);
    const std::uint64_t count = std::min<std::uint64_t>(size, file.bytes.size() - file.position);
    if (count != 0) std::memcpy(buffer, file.bytes.data() + file.position, count);
    file.position += count;
    return static_cast<uLong>(count);
}

uLong ZCALLBACK write_nothing(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tell_memory(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->position; }

long ZCALLBACK seek_memory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto& file = *static_cast<MemoryFile*>(stream);
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = file.position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = file.bytes.size();
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    if (offset > file.bytes.size() - base) return -1;
    file.position = base + offset;
    return 0;
}

int ZCALLBACK close_memory(voidpf, voidpf) { return 0; }

int ZCALLBACK no_error(voidpf, voidpf) { return 0; }

// An open archive; the handle is closed on every path out.
class ZipReader {
public:
    explicit ZipReader(ByteSpan archive) : file_{archive} {
        functions_ = {open_memory, read_memory, write_nothing, tell_memory,
                      seek_memory, close_memory, no_error,     &file_};
        handle_ = unzOpen2_64("", &functions_);
        if (handle_ == nullptr) throw Error(kInvalidDirectory);
    }
    ~ZipReader() { unzClose(handle_); }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    unzFile handle() const { return handle_; }

private:
    MemoryFile file_;
    zlib_filefunc64_def functions_{};
    unzFile handle_ = nullptr;
};

// minizip must find the directory just read: as many entries, each where
// the walk found it (it counts its offsets from the declared start).
void check_minizip_agrees(unzFile zip, ByteSpan archive, const CentralDirectory& directory) {
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK || global.number_entry != directory.entries)
        throw Error(kInvalidDirectory);
    std::size_t at = directory.start;
    for (std::uint64_t i = 0; i < directory.entries; ++i) {
        const int status = i == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip);
        if (status != UNZ_OK || unzGetOffset64(zip) != directory.offset + (at - directory.start))
            throw Error(kInvalidDirectory);
        at += entry_length(archive, directory, at);
    }
}

// The stored name exactly as stored, refused when it cannot be told apart
// from another name (a second reading disagrees, or a NUL hides its tail).
std::string stored_name(unzFile zip, const unz_file_info64& metadata, const char* metadata_name) {
    const std::size_t length = metadata.size_filename;
    std::string name(length + 1, '\xFF');
    unz_file_info64 again{};
    if (unzGetCurrentFileInfo64(zip, &again, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                0) != UNZ_OK ||
        again.size_filename != length || std::memchr(name.data(), 0, name.size()) != name.data() + length ||
        std::memcmp(name.data(), metadata_name, length + 1) != 0)
        throw Error("Archive member name is ambiguous or contains an embedded NUL.");
    name.resize(length);
    return name;
}

bool is_reserved_stem(std::string_view stem) {
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

void check_component(std::string_view component) {
    if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
        component.back() == ' ')
        throw Error("Archive contains an unsafe path component.");
    for (const char c : component)
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("*:<>?|").find(c) != std::string_view::npos)
            throw Error("Archive contains an unsafe filename.");
    if (is_reserved_stem(component.substr(0, component.find('.'))))
        throw Error("Archive contains a reserved device filename.");
}

void check_components(std::string_view path) {
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        check_component(ascii_lower(path.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// The member stays open for raw reading until this goes out of scope.
class OpenMember {
public:
    explicit OpenMember(unzFile zip) : zip_(zip) {
        int method = 0;
        if (unzOpenCurrentFile2(zip_, &method, nullptr, 1) != UNZ_OK) throw Error(kBadMember);
    }
    ~OpenMember() { unzCloseCurrentFile(zip_); }
    OpenMember(const OpenMember&) = delete;
    OpenMember& operator=(const OpenMember&) = delete;

    // Exactly `into.size()` bytes of the member's stored data.
    void read(std::span<std::uint8_t> into) {
        constexpr std::size_t kChunk = 1u << 30;
        for (std::size_t done = 0; done < into.size();) {
            const auto want = static_cast<unsigned>(std::min(into.size() - done, kChunk));
            const int got = unzReadCurrentFile(zip_, into.data() + done, want);
            if (got <= 0) throw Error(kBadMember);
            done += static_cast<std::size_t>(got);
        }
    }

private:
    unzFile zip_;
};

// Stored or deflated data that yields exactly the declared size and its CRC;
// the output is allocated once, at the declared size.
Bytes extract_member(unzFile zip, const unz_file_info64& info, std::size_t archive_size) {
    const bool stored = info.compression_method == 0;
    if (!stored && info.compression_method != Z_DEFLATED) throw Error(kBadMember);
    if (stored ? info.compressed_size != info.uncompressed_size : info.compressed_size > archive_size)
        throw Error(kBadMember);
    Bytes output(static_cast<std::size_t>(info.uncompressed_size));
    OpenMember member(zip);
    if (stored) {
        member.read(output);
    } else {
        Bytes compressed(static_cast<std::size_t>(info.compressed_size));
        member.read(compressed);
        if (inflate_raw(compressed, output) != InflateOutcome::exact) throw Error(kBadMember);
    }
    if (crc32_z(0, output.data(), output.size()) != info.crc) throw Error(kBadMember);
    return output;
}

std::vector<PatchInput> read_archive(ByteSpan archive) {
    const CentralDirectory directory = read_directory(archive);
    // Debian's minizip cannot open an archive of no entries at all.
    if (directory.entries == 0) throw Error(kNoPatches);
    const ZipReader reader(archive);
    const unzFile zip = reader.handle();
    check_minizip_agrees(zip, archive, directory);
    if (directory.entries > kEntryLimit) throw Error("Archive has more than 1,024 entries.");

    std::vector<PatchInput> patches;
    std::set<std::string> names;
    std::set<std::string> digests;
    std::uint64_t declared = 0;
    for (std::uint64_t i = 0; i < directory.entries; ++i) {
        if ((i == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip)) != UNZ_OK) throw Error(kInvalidDirectory);
        unz_file_info64 info{};
        std::array<char, kMetadataNameBuffer> metadata_name{};
        if (unzGetCurrentFileInfo64(zip, &info, metadata_name.data(), metadata_name.size(), nullptr, 0, nullptr,
                                    0) != UNZ_OK)
            throw Error("Invalid ZIP member metadata.");
        if (info.size_filename < 1 || info.size_filename > kStoredNameLimit)
            throw Error("Archive member name is empty or too long.");
        const std::string name = stored_name(zip, info, metadata_name.data());
        if (name.size() > kNameLimit || name.front() == '/' || name.front() == '\\')
            throw Error("Archive contains an empty, absolute or oversized member name.");

        std::string normalised = name;
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
        if (normalised.ends_with('/')) normalised.pop_back();
        check_components(normalised);

        const std::uint32_t mode = static_cast<std::uint32_t>(info.external_fa >> 16) & 0xFFFF;
        if ((mode & 0xF000) != 0x8000 && (mode & 0xB000) != 0)
            throw Error("Links and special files are not accepted in mod archives.");
        if ((info.flag & 1) != 0) throw Error("Encrypted mod archives are not supported.");
        const std::string lower = ascii_lower(normalised);
        if (!names.insert(lower).second) throw Error("Archive contains colliding member names.");
        if (info.uncompressed_size > kExpansionLimit - declared)
            throw Error("Archive expands beyond the 256 MiB limit.");
        declared += info.uncompressed_size;

        const bool directory = name.back() == '/' || (info.external_fa & 0x10) != 0;
        if (directory || !lower.ends_with(".xdelta")) continue;
        if (info.uncompressed_size > kPatchMemberLimit) throw Error("A patch exceeds the 64 MiB limit.");
        Bytes bytes = extract_member(zip, info, archive.size());
        if (!digests.insert(sha256(bytes)).second) continue;
        patches.push_back({normalised, std::move(bytes)});
        if (patches.size() > kDistinctPatchLimit) throw Error("Import up to 32 distinct patches per archive.");
    }
    if (patches.empty()) throw Error(kNoPatches);
    return patches;
}

}  // namespace

std::vector<PatchInput> read_patch_inputs(const std::filesystem::path& source) {
    const std::string extension = ascii_lower(source.extension().string());
    if (extension == ".xdelta") return {PatchInput{source.filename().string(), read_file(source, kPatchFileLimit)}};
    if (extension != ".zip") throw Error("Select a .xdelta patch or a ZIP containing patches.");
    return read_archive(read_file(source, kArchiveFileLimit));
}

// ---------------------------------------------------------------------------
// Patch decoding: one VCDIFF patch applied to one image, all in memory.

namespace {

constexpr std::size_t kImageLimit = 67'108'864;
constexpr std::array<std::uint8_t, 4> kVcdiffMagic{0xD6, 0xC3, 0xC4, 0x00};

}  // namespace

Bytes decode_patch(ByteSpan source, ByteSpan patch) {
    // The decoder "succeeds" on 1-3 byte inputs and header-only patches, so
    // the magic is checked here, before it runs.
    if (patch.size() < 4 || patch.size() > kImageLimit || source.size() > kImageLimit ||
        !std::equal(kVcdiffMagic.begin(), kVcdiffMagic.end(), patch.begin()))
        throw Error("This is not a supported VCDIFF/xdelta patch.");
    // calloc hands out a buffer this large as fresh, already-zero pages:
    // unlike a value-initialised vector it does not write all 64 MiB first,
    // which would cost several times the decode itself.
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> output(
        static_cast<std::uint8_t*>(std::calloc(kImageLimit, 1)), &std::free);
    if (!output) throw std::bad_alloc();
    usize_t decoded = 0;
    const int result = xd3_decode_memory(patch.data(), static_cast<usize_t>(patch.size()), source.data(),
                                         static_cast<usize_t>(source.size()), output.get(), &decoded,
                                         static_cast<usize_t>(kImageLimit), 0);
    if (result != 0 || decoded > kImageLimit)
        throw Error(
            "Patch checksum/decode failed. It may require a different original Game Pak or an explicit "
            "patch-chain recipe.");
    Bytes image(output.get(), output.get() + decoded);
    canonicalize_rom(image);
    return image;
}

std::optional<Bytes> decode_patch_in_any_order(const Bytes& canonical, ByteSpan patch,
                                               const std::function<void()>& before_attempt) {
    for (int order = 0; order < 3; ++order) {
        if (before_attempt) before_attempt();
        try {
            if (order == 0) return decode_patch(canonical, patch);
            Bytes copy = canonical;
            if (order == 1) swap_byte_pairs(copy);
            if (order == 2) reverse_words(copy);
            return decode_patch(copy, patch);
        } catch (const Error&) {
        }
    }
    return std::nullopt;
}

}  // namespace zuv::mods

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
constexpr const char* kBadMember = "A ZIP member is truncated, corrupt or exceeds its declared length.";

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::uint32_t little_endian(ByteSpan bytes, std::size_t offset, std::size_t width) {
    const ByteSpan field = slice(bytes, offset, width);
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | field[i];
    return value;
}

// Writers store an empty archive as its end record alone, which Debian's
// minizip refuses to open; it is recognised here instead. The record is the
// last one in the final 64 KiB (as minizip searches), no ZIP64 locator stands
// before it, and it records no disks, no entries and an empty directory.
bool is_empty_archive(ByteSpan archive) {
    constexpr std::size_t kEndRecordSize = 22;
    constexpr std::size_t kLongestComment = 65'535;
    constexpr std::size_t kLocatorSize = 20;
    if (archive.size() < kEndRecordSize) return false;
    const std::size_t last = archive.size() - kEndRecordSize;
    const std::size_t first = last > kLongestComment ? last - kLongestComment : 0;
    for (std::size_t at = last + 1; at-- > first;) {
        if (little_endian(archive, at, 4) != 0x06054B50) continue;
        if (at >= kLocatorSize && little_endian(archive, at - kLocatorSize, 4) == 0x07064B50) return false;
        const bool nothing = little_endian(archive, at + 4, 2) == 0 && little_endian(archive, at + 6, 2) == 0 &&
                             little_endian(archive, at + 8, 2) == 0 && little_endian(archive, at + 10, 2) == 0 &&
                             little_endian(archive, at + 12, 4) == 0;
        return nothing && little_endian(archive, at + 16, 4) <= at;
    }
    return false;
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

// minizip opens an archive with a broken directory header and only fails
// when a walk reaches it, so the directory counts as readable only when the
// walk visits exactly the recorded number of entries and then ends. (An
// archive recording no entries got here only if it is not a valid empty one.)
// The walk skips over names; they are read with each entry's metadata.
void check_directory(unzFile zip, std::uint64_t entries) {
    if (entries == 0) throw Error(kInvalidDirectory);
    int status = unzGoToFirstFile(zip);
    for (std::uint64_t i = 1; i < entries && status == UNZ_OK; ++i) status = unzGoToNextFile(zip);
    if (status == UNZ_OK) status = unzGoToNextFile(zip);
    if (status != UNZ_END_OF_LIST_OF_FILE) throw Error(kInvalidDirectory);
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
    if (is_empty_archive(archive))
        throw Error("No .xdelta patches were found in this ZIP. Nested archives are not unpacked.");
    const ZipReader reader(archive);
    const unzFile zip = reader.handle();
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) throw Error(kInvalidDirectory);
    // The recorded count is judged before the walk: minizip takes a count of
    // 65,535 for a ZIP64 marker and walks on past the directory's end, and no
    // archive with more entries than are ever accepted needs walking.
    if (global.number_entry > kEntryLimit) throw Error("Archive has more than 1,024 entries.");
    check_directory(zip, global.number_entry);

    std::vector<PatchInput> patches;
    std::set<std::string> names;
    std::set<std::string> digests;
    std::uint64_t declared = 0;
    for (std::uint64_t i = 0; i < global.number_entry; ++i) {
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
    if (patches.empty())
        throw Error("No .xdelta patches were found in this ZIP. Nested archives are not unpacked.");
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

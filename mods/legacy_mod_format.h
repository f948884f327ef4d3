// The floor of the zuv_mods code base.
//
// - `Error` is the one exception every expected failure travels in; its
//   what() is the sentence the user reads.
// - Game data is only ever read through `slice`, `be16` and `be32`, which
//   check every offset and length against the span before touching a byte.
// - `sha256` is the content identity used everywhere: 64 lowercase hex.
// - `write_new_file` never replaces or follows anything: it creates a new
//   private (0600) file, writes it whole and syncs it.
// - A directory the worker fills ends with one commit file
//   (`commit_new_file`), whose name appears only once its bytes are complete
//   and synced; `sync_directory` makes entries durable before it does.
// None of these functions keeps state between calls.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::mods {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Error() override;
};

// One progress report of a long operation; the callback returns false to
// ask the operation to stop.
struct Progress {
    std::uint32_t patch = 0;  // 1-based item, 0 before the first
    std::uint32_t count = 0;  // items in the run, 0 while unknown
    std::string stage;
};
using ProgressCallback = std::function<bool(const Progress&)>;

// The exactly `length` bytes at `offset`; no length means "the rest".
ByteSpan slice(ByteSpan bytes, std::size_t offset, std::size_t length);
std::uint16_t be16(ByteSpan bytes, std::size_t offset);
std::uint32_t be32(ByteSpan bytes, std::size_t offset);
// Big-endian writes into a buffer of the caller's own making; a write past
// its end is the caller's fault and throws the standard out-of-range error.
void put_be16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void put_be32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void append_be16(Bytes& bytes, std::uint16_t value);
void append_be32(Bytes& bytes, std::uint32_t value);

std::string sha256(ByteSpan bytes);
// The one test every digest read from storage or handed in by a caller
// passes: exactly 64 characters, each 0-9 or a-f (what `sha256` returns).
bool digest_valid(std::string_view text);

// A path whose native form holds exactly the given bytes.
std::filesystem::path utf8_path(std::string_view text);
// The system sees a path only up to its first NUL byte, so a path holding
// one names another file than the one asked for: refused with the sentence
// `utf8_path` uses.
void refuse_embedded_nul(const std::filesystem::path& path);
// Absolute and lexically normal, without touching the file system.
std::filesystem::path private_storage_path(const std::filesystem::path& path);
// A path handed in from outside, spelled once the way every later check,
// open, create and removal of it spells it (`private_storage_path`): a check
// that the kernel resolves and an open that is resolved lexically would
// otherwise judge two different files behind "link/..". An empty path stays
// empty, for its caller to refuse in its own words.
std::filesystem::path normal_path(const std::filesystem::path& path);

// Whether `read_file` may follow a link at the path's last component. A
// caller that refuses links checks for one first, in its own words; the open
// then refuses one that appeared since.
enum class Links { follow, refuse };

// The whole of a regular file of at most `limit` bytes. The open never waits
// (a FIFO or a device is refused, never read), and the size is that of the
// file actually opened.
Bytes read_file(const std::filesystem::path& path, std::size_t limit, Links links = Links::follow);
// What becomes of a file `write_new_file` made but could not write whole: it
// stays for the guard of the directory it lies in, or, where no guard will
// come (the failure report), it is removed again at once. A file written
// whole stays even when its sync fails.
enum class Partial { keep, remove };
void write_new_file(const std::filesystem::path& path, ByteSpan bytes, Partial partial = Partial::keep);
// Syncing a file does not make its name durable: that takes a sync of the
// directory holding the name. Links are not followed.
void sync_directory(const std::filesystem::path& path);
// The file that commits a directory: written whole and synced under a name
// of its own beside `path` first (`write_new_file`), then moved to `path`
// without replacing anything, and its directory synced. A crash at any point
// leaves either no file at `path` or the complete one, durable once this
// returns. An existing `path` fails as `write_new_file` does.
void commit_new_file(const std::filesystem::path& path, ByteSpan bytes);
// Removes a directory the worker made, as much of it as can go, in an order
// that keeps every commit file true to what it names: each directory's files
// go (the commit file, or the files of a directory with nothing below), and
// the directory is synced, before anything below it. Every removal is tried
// even when another failed. Every commit file lies beside what it names, so
// neither a kill, nor a crash, nor a file that cannot be removed ever leaves
// a commit file naming a part already gone: where a file stays, or the sync
// fails, everything below stays too; only a commit's unfinished ".partial",
// which names nothing, holds nothing back. Links are removed, never
// followed. The first error passes through once everything that could go
// has gone (a failed sync as an `Error`, the rest in the file-system
// library's words).
void remove_directory_tree(const std::filesystem::path& path);

// Judged on the path itself, never on what a link names. A missing path (or
// one below a regular file) is no link and no directory; any other error of
// the file system passes through in the library's own words.
bool is_symbolic_link(const std::filesystem::path& path);
// Not itself a symbolic link, and a directory.
bool ordinary_directory(const std::filesystem::path& path);
// Creates one new directory: false when a directory is already there, the
// library's own error when anything else is in the way.
bool create_new_directory(const std::filesystem::path& path);
// The directory a path's last component lies in: a bare name lies in the
// working directory; an empty path lies nowhere (an empty path).
std::filesystem::path containing_directory(const std::filesystem::path& path);

// A text shown or stored as one line: 1 to `limit` bytes, none below 0x20
// (bytes from 0x80 up pass; there is no UTF-8 check).
bool single_line_text(std::string_view text, std::size_t limit);

// The bytes of a text, as a span.
ByteSpan text_bytes(std::string_view text);
// Same length and same bytes.
bool same_bytes(ByteSpan a, ByteSpan b);

// At most the first `limit` bytes of `text`, cut back to the start of a UTF-8
// character rather than through one.
std::string utf8_prefix(std::string text, std::size_t limit);

// Game Pak images: 4 KiB to 64 MiB, a multiple of 4; canonical order is the
// console's big-endian one, whose first word is 0x80371240.
void canonicalize_rom(Bytes& image);
// The two foreign byte orders; each conversion is its own inverse. The size
// must be a multiple of 4.
void swap_byte_pairs(Bytes& image);
void reverse_words(Bytes& image);

// Sections 21, 27, 29 and 32 store every record as a compressed asset, so
// their records are compared by content rather than by bytes.
bool is_compressed_section(std::uint32_t section);

// The game's compressed asset: u32 little-endian decoded size, a level byte
// 0..9, then raw DEFLATE. The output is allocated once, at the decoded size,
// after that size was checked against `limit`.
Bytes inflate_asset(ByteSpan bytes, std::size_t limit);

// "us.v77" or "us.v80" for a canonical image that is exactly one of the two
// supported retail images; every other image is refused.
std::string verified_revision(ByteSpan image);
// The expected identity (SHA-256 of the canonical retail image) of a revision.
std::string revision_fingerprint(std::string_view revision);

// Checks a compressed object map (section 21): its entry area fits and holds
// at most 512 entries of 8 to 127 bytes.
void validate_map(ByteSpan record);

// Read-only view of one canonical image's native asset directory: 50
// sections, each split into records by its offset table. Found at the
// revision's fixed offset, or else by a search below 2 MiB that must find
// exactly one valid directory. Views the caller's bytes; copies none of
// them. Every section is split once, when the view is built, so lookups
// cost nothing more. The search finds what checking every candidate on its
// own would find, on any image, and building a view costs at most a small
// multiple of one read of the image however many candidates it holds and
// however their tables are shaped: each image word is read at most once per
// byte alignment to judge every table that lies over it.
class AssetImage {
public:
    static constexpr std::uint32_t kSectionCount = 50;

    AssetImage(ByteSpan image, const std::string& revision);

    const std::vector<ByteSpan>& records(std::uint32_t section) const;
    ByteSpan record(std::uint32_t section, std::uint32_t index) const;

    const std::array<ByteSpan, kSectionCount>& sections() const { return sections_; }
    std::uint32_t directory_offset() const { return directory_offset_; }

private:
    std::array<ByteSpan, kSectionCount> sections_{};
    std::uint32_t directory_offset_ = 0;
    std::array<std::vector<ByteSpan>, kSectionCount> records_{};
};

// What a patched image changed relative to its verified original, found
// without running anything: changed records, course and racer roots, notes
// and blockers. Roots are plain values; nothing refers into the images.
struct Root {
    std::uint32_t carrier = 0;       // level header (section 23)
    std::uint32_t geometry = 0;      // section 27
    std::uint32_t object_map = 0;    // section 21, 0xFFFF none
    std::uint32_t collectables = 0;  // section 21, 0xFFFF none
    std::uint32_t race_type = 0;
    std::uint32_t vehicles = 0;      // bit 0x4 is the plane
    std::string name;
    std::string id;
    std::vector<std::string> blockers;  // at most the first validation failure
};

struct CharacterRoot {
    std::string name;
    std::string id;
    std::uint32_t base_character = 0;  // stock racer 0..9
    std::uint32_t portrait = 0;        // section 4
    std::array<std::uint32_t, 3> headers{};  // section-34 vehicle headers
    std::vector<std::string> blockers;
};

struct RecordKey {
    std::uint32_t section = 0;
    std::uint32_t record = 0;
    auto operator<=>(const RecordKey&) const = default;
};
// Records keyed and iterated in ascending (section, record) order.
using RecordMap = std::map<RecordKey, Bytes>;

struct Analysis {
    std::string source_revision;
    std::string patch_sha256;
    std::string target_sha256;
    std::string asset_sha256;  // of the target from its asset directory on
    std::string profile;
    std::vector<Root> tracks;
    std::vector<std::string> characters;
    std::vector<CharacterRoot> character_roots;
    std::vector<std::string> notes;
    std::vector<std::string> blockers;
    std::vector<RecordKey> changed_records;  // ascending
};

// A verified original and its patched image with the views of both, built
// once for everything that reads the pair: the analysis, an import's staging
// and dependency walks, the preparation of one item. `source` must be a
// verified retail image (checked first); both spans in canonical order, and
// both must outlive the value.
struct PatchViews {
    PatchViews(ByteSpan source, ByteSpan target);
    // For a source already verified as `revision`: its 12 MiB are not hashed again.
    PatchViews(std::string revision, ByteSpan source, ByteSpan target);

    std::string revision;  // of the source
    ByteSpan source;
    ByteSpan target;
    AssetImage source_view;
    AssetImage target_view;
};

// `source` must be a verified retail image; both spans in canonical order.
Analysis analyze(ByteSpan source, ByteSpan target, const std::string& patch_sha256);
Analysis analyze(const PatchViews& views, const std::string& patch_sha256);

// The review package text: sorted keys, two-space indent, no trailing newline.
std::string analysis_json(const Analysis& analysis);

}  // namespace zuv::mods

#include "mods/legacy_mod_format.h"

#include "mods/asset_directory.h"
#include "mods/build_tables.h"
#include "mods/legacy_mod_geometry.h"
#include "mods/raw_deflate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace zuv::mods {

Error::~Error() = default;

namespace {

constexpr const char* kOutsideRecord = "Asset offset or size is outside its containing record.";
constexpr const char* kDirectoryNotSynced = "The private import directory could not be written completely.";

// libcrypto's one-shot digest takes the processor's SHA instructions where
// it has them: a 12 MiB image hashes several times faster than in portable
// code, and every image is hashed a few times per import or prepare run.
bool sha256_once(ByteSpan bytes, unsigned char* out) {
    unsigned int length = 0;
    // The digest counts only if the call reports success and wrote the full 32 bytes the caller
    // has room for.
    return EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

}  // namespace

// The result is a view, not a copy, and lives no longer than `bytes`. An empty slice at the very
// end is allowed, which lets an empty last record pass. With 10 bytes, offset 8 and length 3
// throw, because 3 is more than the 2 that remain.
ByteSpan slice(ByteSpan bytes, std::size_t offset, std::size_t length) {
    // Comparing against what remains keeps offset + length from overflowing.
    if (offset > bytes.size() || length > bytes.size() - offset) throw Error(kOutsideRecord);
    return bytes.subspan(offset, length);
}

std::uint16_t be16(ByteSpan bytes, std::size_t offset) {
    const ByteSpan field = slice(bytes, offset, 2);
    return static_cast<std::uint16_t>(field[0] << 8 | field[1]);
}

std::uint32_t be32(ByteSpan bytes, std::size_t offset) {
    const ByteSpan field = slice(bytes, offset, 4);
    // Widening before the shift matters: a byte of 0x80 or more, promoted to a signed int and
    // shifted by 24, would not fit.
    return std::uint32_t{field[0]} << 24 | std::uint32_t{field[1]} << 16 |
           std::uint32_t{field[2]} << 8 | std::uint32_t{field[3]};
}

void put_be16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value);  // the far end first: nothing is written out of range
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
}

void put_be32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    // The low half goes first so that its range check covers the field's last byte. A field that
    // straddles the end throws before anything is written.
    put_be16(bytes, offset + 2, static_cast<std::uint16_t>(value));
    put_be16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
}

void append_be16(Bytes& bytes, std::uint16_t value) {
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

void append_be32(Bytes& bytes, std::uint32_t value) {
    append_be16(bytes, static_cast<std::uint16_t>(value >> 16));
    append_be16(bytes, static_cast<std::uint16_t>(value));
}

std::string sha256(ByteSpan bytes) {
    std::array<unsigned char, 32> digest{};
    if (!sha256_once(bytes, digest.data())) throw Error("Content identity could not be calculated.");
    // The digits are lower case because digests are compared as plain text and digest_valid
    // refuses capitals.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

bool digest_valid(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::filesystem::path utf8_path(std::string_view text) {
    std::filesystem::path path{std::string(text)};
    refuse_embedded_nul(path);
    return path;
}

void refuse_embedded_nul(const std::filesystem::path& path) {
    // The system calls take the path as a C string and would stop at the first NUL, so they would
    // act on a different, shorter name than the one given.
    if (path.native().find('\0') != std::string::npos) throw Error("A file path contains a NUL byte.");
}

std::filesystem::path private_storage_path(const std::filesystem::path& path) {
    if (path.empty()) throw Error("A private storage path is required.");
    // Normalising works on the text alone: "a/../b" becomes "b" without looking at the disk or
    // following links. A relative path is resolved against the working directory at the time of
    // the call.
    return std::filesystem::absolute(path).lexically_normal();
}

std::filesystem::path normal_path(const std::filesystem::path& path) {
    return path.empty() ? path : private_storage_path(path);
}

namespace {

constexpr const char* kNotOpened = "The selected file could not be opened.";
constexpr const char* kNotCreated = "Could not create a new private import file.";
constexpr const char* kNotWritten = "The private import file could not be written completely.";
constexpr std::string_view kUnfinished = ".partial";

// An open descriptor, closed on every path out; a failed close is ignored.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

// `from` renamed to `to`, which must not exist. Where the file system knows
// no such rename (the Linux NFS client and several FUSE file systems refuse
// the flag), a second name made by a hard link refuses an existing `to` just
// as well, and the first name then goes. An existing name is never replaced.
void move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if ((errno != EINVAL && errno != ENOSYS) || ::link(from.c_str(), to.c_str()) != 0) {
        ::unlink(from.c_str());
        throw Error(kNotCreated);
    }
    // The commit name exists from here on, and the caller's cleanup removes it.
    if (::unlink(from.c_str()) != 0) throw Error(kDirectoryNotSynced);
}

// The name a commit file is written under before it is moved to its own.
std::filesystem::path unfinished_name(const std::filesystem::path& path) {
    std::filesystem::path unfinished = path;
    unfinished += kUnfinished;
    return unfinished;
}

bool is_unfinished_commit(const std::filesystem::path& path) {
    return path.filename().native().ends_with(kUnfinished);
}

// Runs every removal it is handed, whatever became of the earlier ones, and
// keeps the first failure for the end.
class Removals {
public:
    template <typename Step>
    bool attempt(Step&& step) {
        try {
            step();
            return true;
        } catch (...) {
            if (!first_failure_) first_failure_ = std::current_exception();
            return false;
        }
    }

    void rethrow_first_failure() const {
        if (first_failure_) std::rethrow_exception(first_failure_);
    }

private:
    std::exception_ptr first_failure_;
};

// Removes what can go of the tree at `path`; true when all of it went.
bool remove_what_can_go(const std::filesystem::path& path, Removals& removals) {
    namespace fs = std::filesystem;
    bool directory = false;
    std::vector<fs::path> files;  // the commit file, or the files of a directory with nothing below
    std::vector<fs::path> directories;
    const bool listed = removals.attempt([&] {
        directory = fs::symlink_status(path).type() == fs::file_type::directory;
        if (!directory) return;
        for (const fs::directory_entry& entry : fs::directory_iterator(path))
            (entry.symlink_status().type() == fs::file_type::directory ? directories : files).push_back(entry.path());
    });
    if (!listed) return false;
    if (!directory) return removals.attempt([&] { fs::remove(path); });  // a link goes itself; what it names stays
    bool whole = true;
    bool holds_back = false;  // a file that may name what lies below stayed
    for (const fs::path& file : files) {
        if (removals.attempt([&] { fs::remove(file); })) continue;
        whole = false;
        // An unfinished commit names nothing: what lies below may still go.
        if (!is_unfinished_commit(file)) holds_back = true;
    }
    if (holds_back) return false;
    if (!files.empty() && !directories.empty() && !removals.attempt([&] { sync_directory(path); })) return false;
    for (const fs::path& below : directories) whole = remove_what_can_go(below, removals) && whole;
    return whole && removals.attempt([&] { fs::remove(path); });
}

}  // namespace

Bytes read_file(const std::filesystem::path& path, std::size_t limit, Links links) {
    refuse_embedded_nul(path);
    const std::filesystem::path resolved = private_storage_path(path);
    // Not blocking: opening a FIFO would wait for a writer, and only a
    // regular file is ever read.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const Descriptor file(::open(resolved.c_str(), flags));
    struct stat status {};
    if (!file.is_open() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw Error(kNotOpened);
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > limit)
        throw Error("The file exceeds the legacy import size limit.");
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    // Bytes added after the size was taken are not read; a file that shrank
    // ends the read early.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("The file changed or could not be read completely.");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

void write_new_file(const std::filesystem::path& path, ByteSpan bytes, Partial partial) {
    refuse_embedded_nul(path);
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) throw Error(kNotCreated);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (written < bytes.size()) {
        // The exclusive create made this file, so what goes is this call's own.
        if (partial == Partial::remove) ::unlink(path.c_str());
        throw Error(kNotWritten);
    }
    if (::fsync(file.get()) != 0) throw Error(kNotWritten);
}

void sync_directory(const std::filesystem::path& path) {
    refuse_embedded_nul(path);
    const Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.is_open() || ::fsync(directory.get()) != 0) throw Error(kDirectoryNotSynced);
}

void commit_new_file(const std::filesystem::path& path, ByteSpan bytes) {
    const std::filesystem::path unfinished = unfinished_name(path);
    write_new_file(unfinished, bytes);
    // The name never shows an empty or half-written file.
    move_without_replacing(unfinished, path);
    sync_directory(containing_directory(path));
}

void remove_directory_tree(const std::filesystem::path& path) {
    Removals removals;
    remove_what_can_go(path, removals);
    removals.rethrow_first_failure();
}

bool is_symbolic_link(const std::filesystem::path& path) {
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path));
}

// symlink_status looks at the path itself and not at what a link points to, so a link to a
// directory gives false, as does a missing path.
bool ordinary_directory(const std::filesystem::path& path) {
    return std::filesystem::is_directory(std::filesystem::symlink_status(path));
}

bool create_new_directory(const std::filesystem::path& path) {
    std::error_code error;
    const bool created = std::filesystem::create_directory(path, error);
    // An existing directory is "not created" without an error; a file in the
    // way is an error, left in the library's own words.
    if (error) throw std::filesystem::filesystem_error("cannot create directory", path, error);
    return created;
}

std::filesystem::path containing_directory(const std::filesystem::path& path) {
    return path.empty() || path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The limit counts bytes, not characters. The cast to unsigned keeps bytes of 0x80 and above,
// which occur in UTF-8 text, from comparing as negative numbers and being taken for control
// characters.
bool single_line_text(std::string_view text, std::size_t limit) {
    return !text.empty() && text.size() <= limit &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string utf8_prefix(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte to be dropped. If it is a continuation byte, the cut would split
    // a character, so it moves back to that character's first byte. For the bytes 61 C3 A9 and a
    // limit of 2, text[2] is A9, so the cut moves to 1, where C3 stops it, and "a" remains.
    std::size_t cut = limit;
    // A character is at most 4 bytes, so at most 3 continuation bytes go.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    text.resize(cut);
    return text;
}

ByteSpan text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_bytes(ByteSpan a, ByteSpan b) {
    // The size test comes first because std::equal, given only the start of `b`, would read past
    // its end if `a` were longer.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Turns 37 80 40 12 into 80 37 12 40. A single odd byte at the end stays where it is.
void swap_byte_pairs(Bytes& image) {
    for (std::size_t i = 0; i + 1 < image.size(); i += 2) std::swap(image[i], image[i + 1]);
}

// Turns 40 12 37 80 into 80 37 12 40. Up to three bytes after the last full word stay as they are;
// canonicalize_rom admits no such length.
void reverse_words(Bytes& image) {
    for (std::size_t i = 0; i + 3 < image.size(); i += 4) std::reverse(image.begin() + i, image.begin() + i + 4);
}

// Records of these sections are compared by their inflated content, since the same content can be
// packed into different bytes.
bool is_compressed_section(std::uint32_t section) {
    return section == 21 || section == 27 || section == 29 || section == 32;
}

void canonicalize_rom(Bytes& image) {
    if (image.size() < 4096 || image.size() > 67'108'864 || image.size() % 4 != 0)
        throw Error("Invalid Nintendo 64 image length.");
    // The first word shows the byte order: be32 reads the same four header bytes as a different
    // number in each of the three orders. The image is rewritten in place to the first one, which
    // the big-endian readers here expect.
    switch (be32(image, 0)) {
    case 0x80371240:
        return;
    case 0x37804012:
        swap_byte_pairs(image);
        return;
    case 0x40123780:
        reverse_words(image);
        return;
    default:
        throw Error("The patch did not produce a recognized Nintendo 64 image.");
    }
}

// A compressed asset starts with its decoded size in little-endian order, unlike the other fields
// here: 00 10 00 00 means 4,096. Byte 4 may be at most 9, and the deflate stream starts at byte 5,
// so the 6 bytes asked for leave at least one byte of stream.
Bytes inflate_asset(ByteSpan bytes, std::size_t limit) {
    const ByteSpan header = slice(bytes, 0, 6);
    const std::uint32_t size = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    // The size comes from the record itself, so it must be held to the limit before the buffer is
    // allocated; otherwise a few bytes could ask for almost 4 GiB.
    if (size == 0 || size > limit || header[4] > 9) throw Error("Compressed asset exceeds its engine allocation limit.");
    Bytes output(size);
    // Only an exact fit is accepted: the stream has to fill the announced size. A mismatch leaves
    // the switch and reaches the throw at the end.
    switch (inflate_raw(bytes.subspan(5), output)) {
    case InflateOutcome::exact:
        return output;
    case InflateOutcome::unavailable:
        throw Error("Could not initialize asset decoder.");
    case InflateOutcome::mismatch:
        break;
    }
    throw Error("Compressed asset is truncated or has an incorrect decoded size.");
}

namespace {

constexpr std::size_t kRetailImageSize = 12'582'912;
constexpr std::size_t kImageSizeLimit = 67'108'864;
constexpr std::size_t kObjectMapLimit = 12'288;
constexpr std::size_t kMapEntryBudget = 512;

constexpr std::uint32_t kTerminator = 0xFFFFFFFF;
// Counts offsets, not records: 65,536 offsets bound at most 65,535 records, so record number
// 0xFFFF cannot occur in a section split by a table.
constexpr std::size_t kOffsetLimit = 65'536;
// 0x1000000 words of 4 bytes are 64 MiB, the size limit of an image, so a larger entry could not
// point inside one.
constexpr std::uint32_t kMiscWordLimit = 0x1000000;
// 52 words: the section count, then the section offsets including the end of the last section.
// Section data starts right after them, and the offsets count from there.
constexpr std::size_t kDirectoryHeader = 208;
constexpr std::size_t kSearchStart = 4'096;
constexpr std::size_t kSearchEnd = 2'097'152;

struct FixedDirectory {
    std::string_view revision;
    std::uint32_t offset;
};
// The positions tried before any search. The list also decides which revisions AssetImage accepts:
// one without an entry is refused for both images.
constexpr FixedDirectory kFixedDirectories[] = {{"us.v77", 969'568}, {"us.v80", 970'976}};

// What a table entry holds.
enum class Entry : std::uint8_t {
    offset,   // the offset itself
    flagged,  // the offset in the low 31 bits; bit 31 is a flag
    words,    // the offset in 32-bit words, at most kMiscWordLimit of them
};

// A data section split by the offset table in its neighbouring section.
struct TableSplit {
    std::uint32_t data;
    std::uint32_t table;
    std::size_t first;  // byte of the table's first entry
    std::size_t step;   // bytes from one entry to the next
    Entry entry = Entry::offset;
};
// In increasing data-section order: the directory check splits them so.
constexpr TableSplit kTableSplits[] = {
    {0, 1, 0, 4},   {2, 3, 0, 4},   {4, 5, 0, 4},   {6, 7, 0, 4, Entry::flagged}, {8, 9, 4, 4},
    {10, 11, 0, 4}, {12, 13, 0, 4}, {15, 16, 0, 4, Entry::words},  {21, 20, 0, 4}, {23, 22, 0, 4},
    {25, 24, 0, 4}, {27, 26, 0, 4}, {29, 28, 0, 4}, {32, 31, 0, 4}, {34, 33, 0, 4},
    {37, 36, 0, 4}, {39, 38, 0, 4}, {41, 40, 0, 4}, {43, 42, 0, 4}, {49, 48, 4, 8},
};
// Section 39's table omits its first offset, which is always 0.
constexpr std::uint32_t kImplicitStartSection = 39;

constexpr const char* kNoTerminator = "Asset offset table has no bounded terminator.";

// A null result means the section has no offset table, and split_records then treats it as one
// single record. Otherwise the pointer leads into kTableSplits, so subtracting the array's start
// gives the split's index, which record_count relies on.
const TableSplit* find_split(std::uint32_t section) {
    for (const TableSplit& split : kTableSplits)
        if (split.data == section) return &split;
    return nullptr;
}

// Whether an entry that is no terminator gives an offset at all.
bool entry_valid(Entry entry, std::uint32_t value) { return entry != Entry::words || value <= kMiscWordLimit; }

// The offset a valid entry gives: at most 0x4000000 counted in words, so it
// always fits the entry's own width.
std::uint32_t entry_offset(Entry entry, std::uint32_t value) {
    switch (entry) {
    case Entry::flagged:
        return value & 0x7FFFFFFF;
    case Entry::words:
        return value * 4;
    case Entry::offset:
        break;
    }
    return value;
}

// The offsets of `table`, each at most `data_size`.
std::vector<std::size_t> read_offset_table(const TableSplit& split, ByteSpan table, std::size_t data_size) {
    std::vector<std::size_t> offsets;
    if (split.data == kImplicitStartSection) offsets.push_back(0);
    for (std::size_t position = split.first;; position += split.step) {
        if (table.size() < 4 || position > table.size() - 4) throw Error(kNoTerminator);
        const std::uint32_t entry = be32(table, position);
        if (entry == kTerminator) break;
        if (!entry_valid(split.entry, entry)) throw Error("MISC table offset overflows.");
        const std::size_t offset = entry_offset(split.entry, entry);
        if (offset > data_size || (!offsets.empty() && offset < offsets.back()))
            throw Error("Invalid asset record offset table.");
        offsets.push_back(offset);
        if (offsets.size() > kOffsetLimit) throw Error("Too many asset records.");
    }
    if (offsets.empty()) throw Error(kNoTerminator);
    return offsets;
}

std::optional<std::uint32_t> fixed_directory(std::string_view revision) {
    for (const FixedDirectory& fixed : kFixedDirectories)
        if (fixed.revision == revision) return fixed.offset;
    return std::nullopt;
}

using Sections = std::array<ByteSpan, AssetImage::kSectionCount>;

// The sections the header at `position` names, if it is a directory header
// whose sections all lie inside the image. A failing header costs no
// exception: an image can offer a quarter of a million of them.
std::optional<Sections> section_spans(ByteSpan image, std::size_t position) {
    if (position > image.size() || image.size() - position < kDirectoryHeader) return std::nullopt;
    if (be32(image, position) != AssetImage::kSectionCount || be32(image, position + 4) != 0) return std::nullopt;
    Sections sections;
    const std::size_t data = position + kDirectoryHeader;
    for (std::uint32_t i = 0; i < AssetImage::kSectionCount; ++i) {
        const std::uint32_t start = be32(image, position + 4 + 4 * std::size_t{i});
        const std::uint32_t end = be32(image, position + 8 + 4 * std::size_t{i});
        if (end < start || data + end > image.size()) return std::nullopt;
        sections[i] = slice(image, data + start, end - start);
    }
    return sections;
}

// 1 when `value` breaks a chain of entries whose entry a step before it is
// `before` (it ends the table, gives no offset, or gives a smaller offset),
// else 0. When `before` gives no offset, the chain has stopped there already
// and what this says does not matter. All three are worked out, without a
// branch: this runs for every position of every block.
unsigned break_bit(Entry entry, std::uint32_t before, std::uint32_t value) {
    return unsigned{value == kTerminator} | unsigned{!entry_valid(entry, value)} |
           unsigned{entry_offset(entry, value) < entry_offset(entry, before)};
}

// Where the entry chains of offset tables break, worked out lazily and kept
// for every table read after.
//
// A table's entries are a chain of words, the first entry and one every step
// after it, and where a split of the table fails or ends depends only on the
// first entry that breaks the chain: whether an entry breaks it depends on
// that entry and the one a step before, never on where the table starts. So
// one bit per image position and way of reading says whether a chain through
// that position breaks there, and every table of every directory checked
// reads these bits rather than its words.
//
// Positions are grouped by their alignment (position mod 4) and indexed by
// position / 4. A block of 4,096 consecutive indices of one alignment (16 KiB
// of the image) is worked out from one read of its words, all ways at once,
// the first time a chain runs into it: however many tables lie over a word,
// it is read at most once per alignment. The bits take at most two thirds of
// the image's size, and a real image's few short tables touch a few blocks.
class ChainBreaks {
public:
    // The ways of reading a chain: each kind of entry a step of 4 apart, and
    // offsets a step of 8 apart, whose chains through even and through odd
    // indices never meet.
    enum Plane : std::size_t { kOffsets, kFlagged, kWords, kPairsEven, kPairsOdd, kPlanes };

    explicit ChainBreaks(ByteSpan image) : image_(image) {
        for (auto& blocks : blocks_) blocks.resize(image.size() / (4 * kBlockPositions) + 1);
    }

    // The first position after `from`, on its chain, where `plane` says the
    // chain breaks, if there is one at or before `last`.
    std::optional<std::size_t> next(Plane plane, std::size_t from, std::size_t last) {
        const std::size_t alignment = from % 4;
        const std::size_t last_index = (last - alignment) / 4;
        for (std::size_t index = from / 4 + 1; index <= last_index;
             index += kBlockPositions - index % kBlockPositions) {
            const std::size_t found =
                block(alignment, index / kBlockPositions).first_break(plane, index % kBlockPositions);
            if (found == kBlockPositions) continue;
            const std::size_t at = index - index % kBlockPositions + found;
            if (at > last_index) break;
            return alignment + 4 * at;
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kBlockWords = 64;
    static constexpr std::size_t kBlockPositions = 64 * kBlockWords;

    struct Block {
        std::array<std::array<std::uint64_t, kBlockWords>, kPlanes> bits{};
        std::array<std::uint64_t, kPlanes> nonzero{};  // bit w: word w of the plane holds a break

        // The first break at or after `index` of the block; kBlockPositions for none.
        std::size_t first_break(Plane plane, std::size_t index) const {
            std::size_t word = index / 64;
            std::uint64_t found = bits[plane][word] & ~std::uint64_t{0} << index % 64;
            if (found == 0) {
                const std::uint64_t later = nonzero[plane] & ~std::uint64_t{0} << word << 1;
                if (later == 0) return kBlockPositions;
                word = static_cast<std::size_t>(std::countr_zero(later));
                found = bits[plane][word];
            }
            return 64 * word + static_cast<std::size_t>(std::countr_zero(found));
        }
    };

    using Values = std::array<std::uint32_t, kBlockPositions + 2>;
    using Flags = std::array<std::uint8_t, kBlockPositions>;

    const Block& block(std::size_t alignment, std::size_t number) {
        std::unique_ptr<Block>& kept = blocks_[alignment][number];
        if (!kept) kept = work_out(alignment + 4 * kBlockPositions * number);
        return *kept;
    }

    // The block whose first position is `first`.
    std::unique_ptr<Block> work_out(std::size_t first) const {
        auto block = std::make_unique<Block>();
        if (first + 4 <= image_.size()) pack(break_flags(values_from(first)), *block);
        return block;
    }

    // The words of the block at `first`, after the two words before it (zero
    // where the image has none: a chain's first entry needs no entry before
    // it, as only its own value can stop the chain there), and zero past the
    // image's last word. Read from one slice, whole words through a pointer,
    // which the compiler makes one load each.
    Values values_from(std::size_t first) const {
        const std::size_t count = std::min(kBlockPositions, (image_.size() - 4 - first) / 4 + 1);
        const std::size_t lead = std::min<std::size_t>(first / 4, 2);
        const std::uint8_t* bytes = slice(image_, first - 4 * lead, 4 * (lead + count)).data();
        Values values;
        std::fill(values.begin(), values.begin() + 2 - lead, 0);
        for (std::size_t k = 2 - lead; k < 2 + count; ++k, bytes += 4)
            values[k] = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
                        std::uint32_t{bytes[3]};
        std::fill(values.begin() + 2 + count, values.end(), 0);
        return values;
    }

    // A byte per position, a bit per way of reading (the two chains of a
    // step of 8 share one), in a loop of fixed length the compiler turns into
    // vector operations. Past the image's last word the bits mean nothing,
    // and no lookup reaches them.
    static Flags break_flags(const Values& values) {
        Flags flags;
        for (std::size_t k = 0; k < kBlockPositions; ++k) {
            const std::uint32_t value = values[k + 2];
            flags[k] = static_cast<std::uint8_t>(break_bit(Entry::offset, values[k + 1], value) |
                                                 break_bit(Entry::flagged, values[k + 1], value) << 1 |
                                                 break_bit(Entry::words, values[k + 1], value) << 2 |
                                                 break_bit(Entry::offset, values[k], value) << 3);
        }
        return flags;
    }

    // The flags as the planes' bits, each way's bits of eight positions
    // gathered into a byte at a time: bit 8j of `eight` is position j's, and
    // the product moves it to bit 56 + j.
    static void pack(const Flags& flags, Block& block) {
        constexpr std::uint64_t kLowBits = 0x0101'0101'0101'0101;
        constexpr std::uint64_t kGather = 0x0102'0408'1020'4080;
        // Even bits of a word are on one chain of a step of 8, odd bits on the other.
        constexpr std::uint64_t kEven = 0x5555'5555'5555'5555;
        for (std::size_t word = 0; word < kBlockWords; ++word) {
            std::array<std::uint64_t, 4> ways{};
            for (std::size_t group = 0; group < 8; ++group) {
                const std::uint8_t* f = &flags[64 * word + 8 * group];
                const std::uint64_t eight = std::uint64_t{f[0]} | std::uint64_t{f[1]} << 8 | std::uint64_t{f[2]} << 16 |
                                            std::uint64_t{f[3]} << 24 | std::uint64_t{f[4]} << 32 |
                                            std::uint64_t{f[5]} << 40 | std::uint64_t{f[6]} << 48 |
                                            std::uint64_t{f[7]} << 56;
                for (std::size_t way = 0; way < ways.size(); ++way)
                    ways[way] |= ((eight >> way & kLowBits) * kGather >> 56) << 8 * group;
            }
            const std::array<std::uint64_t, kPlanes> bits{ways[0], ways[1], ways[2], ways[3] & kEven, ways[3] & ~kEven};
            for (std::size_t plane = 0; plane < kPlanes; ++plane) {
                block.bits[plane][word] = bits[plane];
                if (bits[plane] != 0) block.nonzero[plane] |= std::uint64_t{1} << word;
            }
        }
    }

    ByteSpan image_;
    std::array<std::vector<std::unique_ptr<Block>>, 4> blocks_;  // by alignment, then block number
};

// How the chain of a table of `split` whose first entry is at `start` is read.
ChainBreaks::Plane plane_of(const TableSplit& split, std::size_t start) {
    if (split.step == 8) return start / 4 % 2 == 0 ? ChainBreaks::kPairsEven : ChainBreaks::kPairsOdd;
    switch (split.entry) {
    case Entry::flagged:
        return ChainBreaks::kFlagged;
    case Entry::words:
        return ChainBreaks::kWords;
    case Entry::offset:
        break;
    }
    return ChainBreaks::kOffsets;
}

struct Directory {
    std::uint32_t position = 0;
    Sections sections;
};

// Checks directories of one image, the one at the fixed offset and every
// candidate of the search alike. Only whether a directory passes matters,
// not which rule fails first, and each of its tables is judged from where
// its chain stops (ChainBreaks) instead of being read: a table costs a few
// word operations per 4,096 entries up to its 65,537th, whoever else reads
// the same words. An image holds at most about ten thousand candidates whose
// headers pass (a candidate inside a header would make its offsets
// decrease), so the whole search stays within a small multiple of one read
// of the image.
class DirectoryProbe {
public:
    explicit DirectoryProbe(ByteSpan image) : image_(image), breaks_(image) {}

    // The directory at `position` when it passes the check.
    std::optional<Directory> check(std::size_t position) {
        const std::optional<Sections> sections = section_spans(image_, position);
        if (!sections) return std::nullopt;
        std::array<std::size_t, AssetImage::kSectionCount> records{};
        for (const TableSplit& split : kTableSplits) {
            const std::optional<std::size_t> offsets =
                offset_count(split, (*sections)[split.table], (*sections)[split.data].size());
            if (!offsets) return std::nullopt;
            records[split.data] = *offsets - 1;
        }
        if (records[34] < 178 || records[23] < 50 || records[39] < 8) return std::nullopt;
        return Directory{static_cast<std::uint32_t>(position), *sections};
    }

private:
    // How many offsets read_offset_table reads from `table`, or none where it
    // throws. Its chain stops at its first entry when that is a terminator or
    // gives no offset, else at the next break; the split succeeds exactly when
    // the chain stops at a terminator inside the table after 1 to 65,536
    // offsets (the implied one included) whose last, the largest, lies within
    // the data section.
    std::optional<std::size_t> offset_count(const TableSplit& split, ByteSpan table, std::size_t data_size) {
        if (table.size() < split.first + 4) return std::nullopt;
        const std::size_t begin = static_cast<std::size_t>(table.data() - image_.data());
        const std::size_t start = begin + split.first;
        const std::size_t implied = split.data == kImplicitStartSection ? 1 : 0;
        // Past this the table has ended or holds too many offsets.
        const std::size_t last = std::min(begin + table.size() - 4, start + split.step * (kOffsetLimit - implied));
        std::size_t stop = start;
        const std::uint32_t head = be32(image_, start);
        if (head != kTerminator && entry_valid(split.entry, head)) {
            const std::optional<std::size_t> found = breaks_.next(plane_of(split, start), start, last);
            if (!found) return std::nullopt;
            stop = *found;
        }
        if (be32(image_, stop) != kTerminator) return std::nullopt;
        const std::size_t entries = (stop - start) / split.step;
        if (entries + implied == 0) return std::nullopt;
        if (entries > 0 && entry_offset(split.entry, be32(image_, stop - split.step)) > data_size) return std::nullopt;
        return entries + implied;
    }

    ByteSpan image_;
    ChainBreaks breaks_;
};

// A patch may have moved the directory: exactly one valid one must remain.
Directory search(ByteSpan image, DirectoryProbe& probe) {
    std::optional<Directory> found;
    for (std::size_t position = kSearchStart; position + kDirectoryHeader <= image.size() && position < kSearchEnd;
         position += 4) {
        if (be32(image, position) != AssetImage::kSectionCount || be32(image, position + 4) != 0) continue;
        std::optional<Directory> candidate = probe.check(position);
        if (!candidate) continue;
        if (found) throw Error("Patch contains ambiguous asset directories.");
        found = candidate;
    }
    if (!found) throw Error("No structurally valid native asset directory was found in the patch.");
    return *found;
}

}  // namespace

std::string verified_revision(ByteSpan image) {
    // The size test spares hashing an image that cannot match.
    if (image.size() != kRetailImageSize) throw Error("Import requires an original supported Game Pak.");
    const std::string digest = sha256(image);
    for (const build_tables::RetailIdentity& identity : build_tables::retail_identities) {
        // A build that knows no image of a revision verifies none.
        if (!identity.sha256.empty() && digest == identity.sha256) return std::string(identity.revision);
    }
    throw Error("The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first.");
}

std::string revision_fingerprint(std::string_view revision) {
    for (const build_tables::RetailIdentity& identity : build_tables::retail_identities) {
        // An unknown identity is no identity: an empty text must never pass as one.
        if (identity.revision == revision && !identity.sha256.empty()) return std::string(identity.sha256);
    }
    throw Error("No native asset adapter exists for this Game Pak revision.");
}

// Walks a decoded object map without keeping anything; it either returns or throws. Word 0 gives
// the size of the entry area, which starts after a 16-byte header. With an area of 32 and two
// entries of 16 bytes, the position goes 16, 32, 48 and meets the end exactly.
void validate_map(ByteSpan record) {
    const Bytes map = inflate_asset(record, kObjectMapLimit);
    const std::uint32_t area = be32(map, 0);
    // Called for its range check alone: the announced area must lie within the decoded map. The
    // view it returns is not needed.
    slice(map, 16, area);
    const std::size_t end = 16 + std::size_t{area};
    std::size_t position = 16;
    for (std::size_t entries = 0; position < end; ++entries) {
        const ByteSpan entry = slice(map, position, 8);
        // Bit 7 of the length byte belongs to the object type.
        const std::size_t length = entry[1] & 0x7F;
        // The minimum of 8 guarantees progress, as a length of 0 would loop on the spot until the
        // budget ran out. The last entry may not reach past the area, and the budget test lets 512
        // entries through and stops at the 513th. A length byte of 0x90 counts as 16.
        if (length < 8 || length > end - position || entries == kMapEntryBudget)
            throw Error("Object map contains an invalid entry or too many objects.");
        position += length;
    }
}

std::vector<ByteSpan> split_records(const Sections& sections, std::uint32_t section) {
    if (section >= AssetImage::kSectionCount) throw Error("Invalid asset section.");
    const TableSplit* split = find_split(section);
    if (split == nullptr) return {sections[section]};
    const ByteSpan data = sections[split->data];
    const std::vector<std::size_t> offsets = read_offset_table(*split, sections[split->table], data.size());
    std::vector<ByteSpan> records;
    records.reserve(offsets.size() - 1);
    for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
        records.push_back(slice(data, offsets[k], offsets[k + 1] - offsets[k]));
    return records;
}

AssetImage::AssetImage(ByteSpan image, const std::string& revision) {
    const std::optional<std::uint32_t> fixed = fixed_directory(revision);
    if (!fixed) throw Error("This asset-layout revision has no reviewed adapter.");
    if (image.size() > kImageSizeLimit) throw Error("Asset image exceeds its size limit.");
    DirectoryProbe probe(image);
    // A directory that passes at the fixed position is taken without searching for others, so the
    // ambiguity test applies to moved directories only. If the image is too short for that
    // position, the check simply finds nothing.
    std::optional<Directory> found = probe.check(*fixed);
    // Handing over the same probe keeps the first check on the shared budget and lets the search
    // reuse its table readings.
    if (!found) found = search(image, probe);
    directory_offset_ = found->position;
    sections_ = found->sections;
    // The check read every table of this directory: each splits.
    for (std::uint32_t s = 0; s < kSectionCount; ++s) records_[s] = split_records(sections_, s);
}

const std::vector<ByteSpan>& AssetImage::records(std::uint32_t section) const {
    if (section >= kSectionCount) throw Error("Invalid asset section.");
    return records_[section];
}

// `index` often comes straight from image data, so a reference to a record that does not exist
// ends in an Error instead of a read out of range.
ByteSpan AssetImage::record(std::uint32_t section, std::uint32_t index) const {
    const std::vector<ByteSpan>& all = records(section);
    if (index >= all.size()) throw Error("Track references an absent asset record.");
    return all[index];
}

// ---- Patch analysis --------------------------------------------------------

namespace {

constexpr std::size_t kAssetInflateLimit = 4'194'304;
constexpr std::size_t kTrackHeapBytes = 535'040;
constexpr std::size_t kLevelHeaderBytes = 196;
constexpr std::size_t kCourseNameLimit = 160;
// Stands for "no map" in the two map fields of a level header.
constexpr std::uint16_t kNone = 0xFFFF;
constexpr std::uint32_t kUntexturedMaterial = 1400;

// The offset tables named in kTableSplits are absent, since moving records changes them without
// changing any content. The increasing order makes the list of changed records come out sorted by
// section, then record.
constexpr std::array<std::uint32_t, 27> kComparedSections{0,  2,  4,  6,  8,  10, 12, 15, 17, 18, 19, 21, 23, 25,
                                                          27, 29, 30, 32, 34, 35, 37, 39, 41, 43, 44, 47, 49};
// Indexed by racer, like kRacerPortrait. The value is the racer's first vehicle header; the other
// two follow 10 and 20 records later.
constexpr std::array<std::uint32_t, 10> kVehicleHeaderBase{2, 3, 4, 5, 6, 7, 8, 9, 1, 0};
constexpr std::array<std::uint32_t, 10> kRacerPortrait{122, 123, 125, 126, 124, 127, 129, 128, 130, 131};
// Indexed by the low four bits of a texture's byte 2. Formats above 6 have no entry and must be
// turned away before the lookup.
constexpr std::array<std::uint32_t, 7> kBitsPerPixel{32, 16, 8, 4, 16, 8, 4};

constexpr const char* kSynthesisedRacerNote =
    "Character dependencies require additive runtime preparation; original racers remain unchanged.";

using ChangedSet = std::set<RecordKey>;

std::string_view executable_note_text(ExecutableNote wording) {
    switch (wording) {
    case ExecutableNote::rebuilt:
        return "Rebuilt executable and relocated asset directory detected; only reviewed character dependencies "
               "may be extracted. Rebuilt code is never executed.";
    case ExecutableNote::unlock:
        return "Reviewed retail unlock conveniences detected; they must not be executed or applied globally.";
    case ExecutableNote::standard:
        break;
    }
    return "Executable/global-data changes are excluded. Extracted content inherits native game behaviour; custom "
           "code and unlock changes are not executed.";
}

// Anything below the asset directory but the header's two checksum words.
bool executable_changed(ByteSpan source, ByteSpan target, std::size_t end) {
    // Leaves out bytes 16 to 23, the checksum words, which change with nearly any edit. The `min`
    // keeps the first range within `end`, and a range that comes out empty is skipped.
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, std::min<std::size_t>(16, end)}, {24, end}};
    for (const auto& [from, to] : ranges) {
        if (to <= from) continue;
        // A target that ends before the range does is changed by definition, and slicing it would
        // throw.
        if (target.size() < to) return true;
        if (!same_bytes(slice(source, from, to - from), slice(target, from, to - from))) return true;
    }
    return false;
}

// Compressed sections count as changed only when their content differs;
// records too short to hold an asset never count.
std::vector<RecordKey> find_changed_records(const AssetImage& source, const AssetImage& target) {
    std::vector<RecordKey> changed;
    for (std::uint32_t section : kComparedSections) {
        const std::vector<ByteSpan>& before = source.records(section);
        const std::vector<ByteSpan>& after = target.records(section);
        // Walks the target's records, so one the source lacks counts as changed, while one that
        // exists only in the source is not reported.
        for (std::uint32_t r = 0; r < after.size(); ++r) {
            const bool in_source = r < before.size();
            if (in_source && same_bytes(before[r], after[r])) continue;
            if (is_compressed_section(section)) {
                if (after[r].size() < 24) continue;
                const Bytes inflated = inflate_asset(after[r], kAssetInflateLimit);
                // A record packed anew with the same content is not a change. An Error from
                // inflating is not caught here or in analyze, so a damaged changed record ends the
                // analysis.
                if (in_source && before[r].size() >= 24 && inflate_asset(before[r], kAssetInflateLimit) == inflated)
                    continue;
            }
            changed.push_back({section, r});
        }
    }
    return changed;
}

// A texture's pixels as the game sees them: the record itself, or the
// compressed frames from byte 32 on.
Bytes texture_content(ByteSpan record) {
    const ByteSpan header = slice(record, 0, 32);
    // A nonzero byte 29 marks compressed frames. What they inflate to again starts with a 32-byte
    // header, so the caller finds the pixels at byte 32 either way.
    if (header[29] != 0) return inflate_asset(slice(record, 32, record.size() - 32), kAssetInflateLimit);
    return Bytes(record.begin(), record.end());
}

bool texture_pixels_differ(ByteSpan source_record, ByteSpan target_record) {
    const Bytes before = texture_content(source_record);
    const Bytes after = texture_content(target_record);
    if (before.size() < 32 || after.size() < 32) return true;
    // Size and format must agree first, so that one pixel count computed from `after` holds for
    // both textures.
    if (before[0] != after[0] || before[1] != after[1] || before[2] != after[2]) return true;
    const std::uint32_t format = after[2] & 15;
    if (format > 6) return true;
    // Rounds up to whole bytes, which matters for 4-bit formats: 5 x 1 pixels take 20 bits, and
    // (20 + 7) / 8 gives 3. At 16 bits, 64 x 32 pixels take 4,096 bytes. Data after these pixels
    // is not compared.
    const std::size_t pixels = (std::size_t{after[0]} * after[1] * kBitsPerPixel[format] + 7) / 8;
    return !same_bytes(slice(before, 32, pixels), slice(after, 32, pixels));
}

// Changed textures whose pixels were found equal. Whether a texture's pixels
// differ depends on nothing but the two images, so each is decoded once per
// analysis: a model may name one texture in every one of its 65,535
// materials, and each texture can inflate to 4 MiB.
using SamePixels = std::set<std::uint32_t>;

// A racer carries new content when one of its vehicle headers is unchanged
// but points at a model whose vertices or changed textures differ.
bool racer_model_changed(const AssetImage& source, const AssetImage& target, const ChangedSet& changed,
                         SamePixels& same_pixels, std::uint32_t header_index) {
    const ByteSpan header = target.record(34, header_index);
    if (header.empty() || !same_bytes(header, source.record(34, header_index)) || header.size() < 120 ||
        header[83] != 0 || header[85] == 0)
        return false;
    // Two steps: the word at byte 16 is an offset within the header, and the word found there is
    // the model's record number in section 29.
    const std::uint32_t model = be32(header, be32(header, 16));
    const Bytes before = inflate_asset(source.record(29, model), kAssetInflateLimit);
    const Bytes after = inflate_asset(target.record(29, model), kAssetInflateLimit);
    const std::uint16_t vertices = be16(before, 36);
    // A different count settles the matter, and an equal one lets a single index walk both vertex
    // lists.
    if (vertices != be16(after, 36)) return true;
    const std::size_t before_vertices = be32(before, 4);
    const std::size_t after_vertices = be32(after, 4);
    for (std::size_t i = 0; i < vertices; ++i) {
        // A vertex takes 10 bytes, of which the first 6 are compared; a difference in the other 4
        // does not count as a new model.
        if (!same_bytes(slice(before, before_vertices + 10 * i, 6), slice(after, after_vertices + 10 * i, 6)))
            return true;
    }
    const std::size_t source_textures = source.records(2).size();
    const std::uint16_t materials = be16(after, 34);
    const std::size_t table = be32(after, 0);
    for (std::size_t j = 0; j < materials; ++j) {
        // Each material takes 8 bytes and begins with its texture number. The patched model's
        // materials decide, as its header and vertices already matched the original's.
        const std::uint32_t texture = be32(after, table + 8 * j);
        if (texture == kUntexturedMaterial || !changed.contains({2, texture}) || same_pixels.contains(texture))
            continue;
        // A texture number the source does not have means added content. The test must come before
        // the lookup, which would throw for it.
        if (texture >= source_textures) return true;
        if (texture_pixels_differ(source.record(2, texture), target.record(2, texture))) return true;
        same_pixels.insert(texture);
    }
    return false;
}

// The identity depends on the asset part of the image and the racer, so two patches that differ
// only in code give the same one. The leading text keeps it apart from course identities, which
// hash the same kind of values.
std::string character_id(const std::string& asset_sha256, std::uint32_t racer) {
    const std::string text = "zuv-character-review-v1:" + asset_sha256 + ":" + std::to_string(racer);
    return sha256(text_bytes(text));
}

// `racer` indexes both tables without a check and must be below 10. Racer 8, for example, gets
// headers 1, 11 and 21 and portrait 130.
CharacterRoot stock_racer_root(std::uint32_t racer, std::string name, const std::string& asset_sha256) {
    const std::uint32_t base = kVehicleHeaderBase[racer];
    return {std::move(name), character_id(asset_sha256, racer), racer, kRacerPortrait[racer],
            {base, base + 10, base + 20}, {}};
}

void find_racer_roots(const AssetImage& source, const AssetImage& target, const ChangedSet& changed,
                      const KnownModEntry* row, Analysis& analysis) {
    // For a known patch with such a racer, this entry replaces the comparison of models
    // altogether: one root is added and the search below does not run.
    if (row != nullptr && row->synthesised_racer) {
        const SynthesisedRacer& racer = *row->synthesised_racer;
        analysis.character_roots.push_back(stock_racer_root(racer.racer, racer.name, analysis.asset_sha256));
        analysis.characters.push_back(racer.name + racer.label_suffix);
        analysis.notes.emplace_back(kSynthesisedRacerNote);
        return;
    }
    // Shared by all racers and their three headers, so a texture found equal for one model is not
    // decoded again for the next.
    SamePixels same_pixels;
    for (std::uint32_t racer = 0; racer < kVehicleHeaderBase.size(); ++racer) {
        const std::uint32_t base = kVehicleHeaderBase[racer];
        if (!racer_model_changed(source, target, changed, same_pixels, base) &&
            !racer_model_changed(source, target, changed, same_pixels, base + 10) &&
            !racer_model_changed(source, target, changed, same_pixels, base + 20))
            continue;
        std::string name = "Custom Racer " + std::to_string(racer + 1);
        // The name is copied here before the next statement moves it away; swapping the two would
        // store an emptied name.
        analysis.characters.push_back(name);
        analysis.character_roots.push_back(stock_racer_root(racer, std::move(name), analysis.asset_sha256));
    }
}

std::string course_name(const std::vector<ByteSpan>& names, std::uint32_t carrier) {
    std::string name;
    if (carrier < names.size()) {
        for (std::uint8_t byte : names[carrier]) {
            if (byte == 0 || name.size() == kCourseNameLimit) break;
            // Bytes outside printable ASCII become '?', so a name from the image cannot break the
            // strict UTF-8 check in analysis_json.
            name.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?');
        }
    }
    // Covers a carrier without a name record as well as a name that starts with a zero byte;
    // carrier 7 becomes "Custom Track 7".
    return name.empty() ? "Custom Track " + std::to_string(carrier) : name;
}

// The first reason the game could not load the course, if any.
std::vector<std::string> course_blockers(const AssetImage& target, ByteSpan geometry, const Root& root) {
    // Only the first Error is reported, as the checks after it are skipped. It is caught here so
    // that one broken course neither disappears from the report nor ends the analysis.
    try {
        const Bytes decoded = inflate_asset(geometry, kTrackHeapBytes);
        validate_geometry(decoded, geometry.size());
        if (root.object_map != kNone) validate_map(target.record(21, root.object_map));
        if (root.collectables != kNone) validate_map(target.record(21, root.collectables));
    } catch (const Error& failure) {
        return {failure.what()};
    }
    return {};
}

void find_course_roots(const AssetImage& target, const ChangedSet& changed, const KnownModEntry* row,
                       Analysis& analysis) {
    const std::vector<ByteSpan>& headers = target.records(23);
    const std::vector<ByteSpan>& names = target.records(25);
    const std::vector<ByteSpan>& geometries = target.records(27);
    for (std::uint32_t carrier = 0; carrier < headers.size(); ++carrier) {
        // A level header shorter than 196 bytes throws and ends the analysis, even if its course
        // would have been skipped further down.
        const ByteSpan header = slice(headers[carrier], 0, kLevelHeaderBytes);
        Root root;
        root.carrier = carrier;
        root.geometry = be16(header, 52);
        root.collectables = be16(header, 54);
        root.object_map = be16(header, 186);
        root.race_type = header[76];
        root.vehicles = header[78] & 7;
        // Keeps race type 0 and types with bit 0x40 set: 0x41 stays, 0x05 is passed over.
        if (root.race_type != 0 && (root.race_type & 0x40) == 0) continue;
        if (root.geometry >= geometries.size() || geometries[root.geometry].size() < 24) continue;
        // One change among geometry, both maps and the level header is enough. An absent map needs
        // no test of its own, because no record of section 21 can have the number 0xFFFF.
        if (!changed.contains({27, root.geometry}) && !changed.contains({21, root.object_map}) &&
            !changed.contains({21, root.collectables}) && !changed.contains({23, carrier}))
            continue;
        root.name = course_name(names, carrier);
        if (row != nullptr) {
            for (const TrackOverride& override_entry : row->track_overrides) {
                if (override_entry.carrier != carrier) continue;
                root.name = override_entry.name;
                // Removes the listed vehicles and leaves the rest: 7 with 2 cleared gives 5. The
                // break below makes the first override for a carrier the one that counts.
                root.vehicles &= ~override_entry.clear_vehicles;
                break;
            }
        }
        root.blockers = course_blockers(target, geometries[root.geometry], root);
        const std::string id_text = "zuv-legacy-track-v1:" + analysis.asset_sha256 + ":" + std::to_string(carrier);
        root.id = sha256(text_bytes(id_text));
        analysis.tracks.push_back(std::move(root));
    }
}

void apply_adjustments(const KnownModEntry& row, Analysis& analysis) {
    using Kind = CatalogueAdjustment::Kind;
    // Steps run in the order of the table and work on what earlier steps left.
    for (const CatalogueAdjustment& step : row.adjustments) {
        switch (step.kind) {
        case Kind::restrict_racers:
            // Removes the other racers, then rebuilds the name list from the remaining roots so
            // that both lists keep matching. If no root fits, both end up empty.
            std::erase_if(analysis.character_roots,
                          [&](const CharacterRoot& root) { return root.base_character != step.racer; });
            analysis.characters.clear();
            for (CharacterRoot& root : analysis.character_roots) {
                root.name = step.text;
                analysis.characters.push_back(step.text);
            }
            break;
        case Kind::append_note:
            analysis.notes.push_back(step.text);
            break;
        case Kind::clear_vehicles:
            for (Root& root : analysis.tracks) root.vehicles &= ~step.vehicles;
            break;
        case Kind::keep_carriers:
            // Courses whose carrier is not listed are dropped, so an empty list would remove them
            // all.
            std::erase_if(analysis.tracks, [&](const Root& root) {
                return std::find(step.carriers.begin(), step.carriers.end(), root.carrier) == step.carriers.end();
            });
            break;
        }
    }
}

}  // namespace

const KnownModEntry* find_known_mod(std::string_view target_sha256) {
    for (const KnownModEntry& row : build_tables::known_mods)
        if (row.target_sha256 == target_sha256) return &row;
    return nullptr;
}

// The source is identified before either view is built, so an unsupported original fails before
// the patched image is looked at.
PatchViews::PatchViews(ByteSpan source_image, ByteSpan target_image)
    : PatchViews(verified_revision(source_image), source_image, target_image) {}

// Takes the revision as given, without hashing the source again. Both views use it, since the
// patched image has its directory where the original does unless the patch moved it. Members are
// initialised in the order of their declaration, so `revision`, `source` and `target` must be
// declared ahead of the views built from them.
PatchViews::PatchViews(std::string source_revision, ByteSpan source_image, ByteSpan target_image)
    : revision(std::move(source_revision)),
      source(source_image),
      target(target_image),
      source_view(source, revision),
      target_view(target, revision) {}

Analysis analyze(ByteSpan source, ByteSpan target, const std::string& patch_sha256) {
    return analyze(PatchViews(source, target), patch_sha256);
}

Analysis analyze(const PatchViews& views, const std::string& patch_sha256) {
    const ByteSpan source = views.source;
    const ByteSpan target = views.target;
    const AssetImage& source_view = views.source_view;
    const AssetImage& target_view = views.target_view;
    Analysis analysis;
    analysis.source_revision = views.revision;
    analysis.patch_sha256 = patch_sha256;
    analysis.target_sha256 = sha256(target);
    // Covers the target from its own directory to its end, leaving out the code below. It must be
    // set before the roots are searched, because their identities are derived from it.
    analysis.asset_sha256 =
        sha256(slice(target, target_view.directory_offset(), target.size() - target_view.directory_offset()));

    const KnownModEntry* row = find_known_mod(analysis.target_sha256);
    if (row != nullptr && row->profile) analysis.profile = *row->profile;
    if (executable_changed(source, target, source_view.directory_offset()))
        analysis.notes.emplace_back(
            executable_note_text(row != nullptr ? row->executable_note : ExecutableNote::standard));

    analysis.changed_records = find_changed_records(source_view, target_view);
    // The same keys as a set, for the many lookups during the root search; the vector stays as the
    // ordered list for the report.
    const ChangedSet changed(analysis.changed_records.begin(), analysis.changed_records.end());
    find_racer_roots(source_view, target_view, changed, row, analysis);
    if (analysis.profile.empty()) analysis.profile = kDefaultProfile;
    find_course_roots(target_view, changed, row, analysis);
    if (row != nullptr) apply_adjustments(*row, analysis);
    // Tested after the adjustments, which may have removed the last course or racer.
    if (analysis.tracks.empty() && analysis.character_roots.empty())
        analysis.blockers.emplace_back("No identifiable track or character asset roots were found.");
    return analysis;
}

std::string analysis_json(const Analysis& analysis) {
    using nlohmann::json;
    // The library's default object type sorts its keys, so the order written here does not show in
    // the text, and equal analyses give equal text.
    json package{
        {"schema", 1u},
        {"source_revision", analysis.source_revision},
        {"patch_sha256", analysis.patch_sha256},
        {"target_sha256", analysis.target_sha256},
        {"asset_sha256", analysis.asset_sha256},
        {"profile", analysis.profile},
        {"notes", analysis.notes},
        {"blockers", analysis.blockers},
        {"characters", analysis.characters},
        {"changed_records", json::array()},
        {"tracks", json::array()},
        {"character_roots", json::array()},
    };
    for (const RecordKey& key : analysis.changed_records)
        package["changed_records"].push_back(json::array({key.section, key.record}));
    for (const CharacterRoot& root : analysis.character_roots) {
        package["character_roots"].push_back({
            {"id", root.id},
            {"name", root.name},
            {"base_character", root.base_character},
            {"portrait", root.portrait},
            {"headers", root.headers},
            {"blockers", root.blockers},
            {"runtime_certified", false},
            {"behaviour", "Inherited from original racer"},
        });
    }
    for (const Root& root : analysis.tracks) {
        package["tracks"].push_back({
            {"id", root.id},
            {"name", root.name},
            {"carrier", root.carrier},
            {"geometry", root.geometry},
            {"object_map", root.object_map},
            {"collectables", root.collectables},
            {"race_type", root.race_type},
            {"vehicles", root.vehicles},
            {"blockers", root.blockers},
        });
    }
    // Strict handling makes text that is not valid UTF-8 throw the library's own exception, not an
    // Error, instead of being silently replaced.
    return package.dump(2, ' ', false, json::error_handler_t::strict);
}

}  // namespace zuv::mods

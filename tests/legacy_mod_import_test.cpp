/*
 * Each test turns a ZIP archive or patch file into a single string: the names of the patches read,
 * joined by bars, or the sentence of the Error thrown, which is then compared with the expected
 * text. Archives come from in-memory member descriptions, from byte edits at fixed offsets of a
 * finished archive, or from real writers run as child processes. They are written to a temporary
 * directory, because the reader under test takes a path. The replaced global allocation operators
 * serve the whole program, but record sizes only while the deflate bomb test has switched tracking
 * on.
 */
#include "mods/legacy_mod_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/raw_zip.h"
#include "tests/support/test_support.h"

// The largest single allocation made while `g_tracking` is set, to show that
// a member is never given more memory than it declares.
namespace {
// Constant-initialised, so an allocation made before main, during static initialisation, already
// reads a valid false.
std::atomic<bool> g_tracking{false};
// Keeps its value after tracking is switched off, so a test can read it later. It has to be set
// back to 0 before tracking starts, or an older maximum would remain.
std::atomic<std::size_t> g_largest{0};
// Out of line so that the compiler does not pair an inlined `new` with `free`.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

// Replaces the global operator for the whole test program. The default array form forwards to this
// one, and so does std::allocator for ordinary types, so vector and string buffers are measured as
// well.
void* operator new(std::size_t size) {
    if (g_tracking.load()) {
        std::size_t seen = g_largest.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into `seen`
        // and the condition is tested again: with size 300 and seen 100, if another thread stores
        // 500 first, `seen` becomes 500 and the loop ends with 500 kept.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like a failed allocation here, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so it has to go back through free. The
// compiler may call either the plain or the sized form, so both are replaced; the size is not
// needed.
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace zuv::mods {
namespace {

using test::deflated_member;
using test::stored_member;
using test::TempDir;
using test::to_bytes;
using test::write_zip;
using test::write_zip64;
using test::ZipMember;

// These sentences are compared whole with Error::what(), so a change of wording in the reader has
// to be made here too.
constexpr const char* kNoPatches = "No .xdelta patches were found in this ZIP. Nested archives are not unpacked.";
// Expected both when no end record is found and when the directory entries do not fit what the end
// record claims.
constexpr const char* kInvalidDirectory = "ZIP directory is invalid.";
// One sentence covers bad sizes, a wrong CRC, an unsupported method and a local header that
// disagrees, so a test expecting it cannot tell which check fired. Test members therefore carry
// one fault each, unless the point is that they are never read.
constexpr const char* kBadMember = "A ZIP member is truncated, corrupt or exceeds its declared length.";
constexpr const char* kUnsafeComponent = "Archive contains an unsafe path component.";
constexpr const char* kUnsafeFilename = "Archive contains an unsafe filename.";
constexpr const char* kReserved = "Archive contains a reserved device filename.";
constexpr const char* kOversizedName = "Archive contains an empty, absolute or oversized member name.";
constexpr const char* kStoredNameLength = "Archive member name is empty or too long.";
constexpr const char* kSpecial = "Links and special files are not accepted in mod archives.";
constexpr const char* kExpands = "Archive expands beyond the 256 MiB limit.";
// A 32-bit value, so products with it are 32-bit too: 300 * kMiB fits, while 4096 * kMiB would
// wrap to 0.
constexpr std::uint32_t kMiB = 1u << 20;

// The names of the patches read, joined by "|", or the sentence of the Error.
std::string outcome(const std::filesystem::path& source) {
    // Only Error becomes text. Another exception type leaves this function and fails the test
    // instead of passing as an outcome.
    try {
        std::string names;
        // The bar goes before each name but the first, so two patches give "a.xdelta|b.xdelta" and
        // a lone one gives just its name.
        for (const PatchInput& patch : read_patch_inputs(source)) names += (names.empty() ? "" : "|") + patch.name;
        return names;
    } catch (const Error& e) {
        return e.what();
    }
}

// The file name matters: the extension alone sends the file down the archive path, whatever its
// bytes are.
std::string outcome_of(const Bytes& archive) {
    TempDir dir;
    test::write_file(dir / "mod.zip", archive);
    return outcome(dir / "mod.zip");
}

std::string outcome_of(const std::vector<ZipMember>& members) { return outcome_of(write_zip(members)); }

// The default content is the same on each call, and patches with identical bytes are merged. A
// test that needs two patches in the result has to give them different contents. The name is free,
// so this also makes members that are not patches.
ZipMember patch(std::string name, std::string_view content = "patch") {
    return stored_member(std::move(name), content);
}

// A member that declares `size` bytes and stores none of them.
ZipMember declaring(std::string name, std::uint32_t size) {
    ZipMember member = stored_member(std::move(name), "");
    // Both sizes are set alike because a stored member whose sizes disagree is refused for that
    // alone. Only the headers carry the number, so a claim of hundreds of MiB costs no memory or
    // disk.
    member.compressed_size = member.uncompressed_size = size;
    return member;
}

ZipMember with_mode(ZipMember member, std::uint32_t mode) {
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0120777 is 0xA1FF
    // and becomes 0xA1FF0000. The lower half ends up zero, so the DOS directory bit 0x10 is
    // cleared.
    member.external_attributes = mode << 16;
    return member;
}

void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is made first and then extended.
    test::write_file(path, std::string_view());
    std::filesystem::resize_file(path, size);
}

TEST(PatchFile, ExtensionDecidesBeforeAnythingIsRead) {
    TempDir dir;
    // The explicit length is needed because of the embedded NUL: a view made from the literal
    // alone would end after 3 bytes, not 9.
    test::write_file(dir / "MOD.XDELTA", std::string_view("\xD6\xC3\xC4\x00 body", 9));
    const std::vector<PatchInput> read = read_patch_inputs(dir / "MOD.XDELTA");
    // ASSERT rather than EXPECT, since read[0] below must not be reached with an empty vector.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "MOD.XDELTA");  // case-insensitive extension, the name keeps its case
    EXPECT_EQ(read[0].bytes, to_bytes(std::string_view("\xD6\xC3\xC4\x00 body", 9)));
    // Nothing but the extension is judged: the decoder refuses bad bytes later.
    test::write_file(dir / "junk.xdelta", std::string_view("no"));
    EXPECT_EQ(outcome(dir / "junk.xdelta"), "junk.xdelta");

    const char* kSelect = "Select a .xdelta patch or a ZIP containing patches.";
    EXPECT_EQ(outcome(dir / "patch.bps"), kSelect);   // refused although it does not exist
    EXPECT_EQ(outcome(dir / ".xdelta"), kSelect);     // a leading dot is not an extension
    EXPECT_EQ(outcome(dir / "patch.xdelta.gz"), kSelect);
    EXPECT_EQ(outcome(dir / "missing.zip"), "The selected file could not be opened.");  // .zip is read

    // Files are size-checked before they are read (sparse: nothing is written).
    sparse_file(dir / "big.xdelta", 64ull * kMiB + 1);
    // One byte above the limit for a patch, 64 MiB.
    EXPECT_EQ(outcome(dir / "big.xdelta"), "The file exceeds the legacy import size limit.");
    // An archive may be twice as large as a patch, 128 MiB, yet the refusal has the same sentence.
    // The upper-case extension shows that .zip is matched without regard to case as well.
    sparse_file(dir / "big.ZIP", 128ull * kMiB + 1);
    EXPECT_EQ(outcome(dir / "big.ZIP"), "The file exceeds the legacy import size limit.");
}

TEST(Archive, MemberNames) {
    // Two such components, two slashes and "x.xdelta" make 200 + 1 + 200 + 1 + 8 = 410 bytes,
    // below the limit of 510, so a long component is no fault in itself.
    const std::string dirs(200, 'd');
    struct Case {
        // A std::string because one name holds a NUL byte. That case passes its length, 10, or the
        // name would end after the "a".
        std::string name;
        std::string expected;  // the accepted normalised name, or the sentence
    };
    // Expected sentences depend on the order of the reader's checks. A name of 512 bytes is also
    // above 510, but the check of the stored length comes first and gives its own sentence.
    const Case cases[] = {
        {"a.xdelta", "a.xdelta"},
        {"Sub\\A.XDELTA", "Sub/A.XDELTA"},    // backslashes become slashes, case is kept
        {".xdelta", ".xdelta"},               // the extension alone is a patch name
        {"console.xdelta", "console.xdelta"},  // only the exact device stems are reserved
        {"com10.xdelta", "com10.xdelta"},      // com/lpt take one digit only
        {"\xC3\xA9.xdelta", "\xC3\xA9.xdelta"},  // bytes 0x80 and above are allowed
        {std::string(503, 'a') + ".xdelta", std::string(503, 'a') + ".xdelta"},  // 510 bytes accepted
        {std::string(504, 'a') + ".xdelta", kOversizedName},   // 511 stored bytes, above 510
        {std::string(505, 'a') + ".xdelta", kStoredNameLength},  // 512 stored bytes
        {"", kStoredNameLength},                                // an empty stored name
        {std::string("a\0b.xdelta", 10), "Archive member name is ambiguous or contains an embedded NUL."},
        {"/a.xdelta", kOversizedName},   // absolute
        {"\\a.xdelta", kOversizedName},  // absolute, Windows style
        {"../a.xdelta", kUnsafeComponent},
        {"./a.xdelta", kUnsafeComponent},
        {"dir//a.xdelta", kUnsafeComponent},  // empty component
        {"dir\\\\a.xdelta", kUnsafeComponent},  // empty once backslashes are slashes
        {"a./b.xdelta", kUnsafeComponent},  // trailing dot
        {"a /b.xdelta", kUnsafeComponent},  // trailing space
        {"b.xdelta.", kUnsafeComponent},    // in the last component too
        {"a:b.xdelta", kUnsafeFilename},
        {"a?.xdelta", kUnsafeFilename},
        {"a\x01" "b.xdelta", kUnsafeFilename},  // control byte
        {"x/a*b|c.xdelta", kUnsafeFilename},
        {"con.xdelta", kReserved},
        {"Aux.xdelta", kReserved},      // compared lower-cased
        {"lpt0/a.xdelta", kReserved},   // in a directory component
        {"com9.xdelta", kReserved},
        {"NUL.tar.xdelta", kReserved},  // the stem ends at the first dot
        {"prn", kReserved},             // ignored members are checked too
        {dirs + "/" + dirs + "/x.xdelta", dirs + "/" + dirs + "/x.xdelta"},
    };
    for (const Case& c : cases) {
        // The length is printed because long names are cut to 40 characters, where the 510, 511
        // and 512 byte cases look the same.
        SCOPED_TRACE(testing::Message() << "name of " << c.name.size() << " bytes: " << c.name.substr(0, 40));
        EXPECT_EQ(outcome_of({patch(c.name)}), c.expected);
    }
}

TEST(Archive, FileTypesAndFlags) {
    struct Case {
        const char* what;
        ZipMember member;
        std::string expected;
    };
    ZipMember dos = patch("a.xdelta");
    // The upper byte of this field names the system and is 0 here, so the upper half of the
    // attributes must not be read as a Unix mode.
    dos.made_by = 0x0014;  // made on a system that records no Unix mode
    // Leaves bit 0x10 clear, so the member is not taken for a directory.
    dos.external_attributes = 0x20;
    ZipMember encrypted = patch("a.xdelta");
    // Only the flag is set and the content stays plain, so the refusal comes from the header and
    // not from a failed extraction.
    encrypted.flags = 1;
    ZipMember utf8_flag = patch("a.xdelta");
    utf8_flag.flags = 0x0800;
    // The type is in the mode bits 0170000: 0020644 has type 0020000, a character device, and
    // 0100600 has 0100000, a regular file. Type 0, as in plain 0644, says nothing about the kind
    // of file and is accepted. The notes.txt row shows that the type is checked on members that
    // would otherwise be ignored.
    const Case cases[] = {
        {"symbolic link, not even a patch", with_mode(patch("notes.txt"), 0120777), kSpecial},
        {"symbolic link patch", with_mode(patch("a.xdelta"), 0120777), kSpecial},
        {"character device", with_mode(patch("a.xdelta"), 0020644), kSpecial},
        {"pipe", with_mode(patch("a.xdelta"), 0010644), kSpecial},
        {"socket", with_mode(patch("a.xdelta"), 0140644), kSpecial},
        {"block device", with_mode(patch("a.xdelta"), 0060644), kSpecial},
        {"unknown type 0xE000", with_mode(patch("a.xdelta"), 0160644), kSpecial},
        {"regular file", with_mode(patch("a.xdelta"), 0100600), "a.xdelta"},
        {"no Unix type bits, only permissions", with_mode(patch("a.xdelta"), 0644), "a.xdelta"},
        {"no Unix mode at all", dos, "a.xdelta"},
        {"encrypted", encrypted, "Encrypted mod archives are not supported."},
        {"flags other than encryption", utf8_flag, "a.xdelta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome_of({c.member}), c.expected);
    }
}

TEST(Archive, Extraction) {
    const std::string text(5000, 'x');
    ZipMember short_stored = stored_member("a.xdelta", "0123456789");
    // Ten bytes are stored and 100 claimed. Both sizes agree, so the reader can notice only by
    // seeing that the data would overlap what follows the member.
    short_stored.compressed_size = short_stored.uncompressed_size = 100;  // runs into the directory
    ZipMember long_deflated = deflated_member("a.xdelta", text);
    long_deflated.uncompressed_size = 6000;  // the stream ends at 5000
    ZipMember short_deflated = deflated_member("a.xdelta", text);
    short_deflated.uncompressed_size = 4000;  // the stream wants more room
    ZipMember size_mismatch = stored_member("a.xdelta", text);
    // A stored member is copied as it is, so its two sizes have to be equal; here they are 5000
    // and 4000.
    size_mismatch.uncompressed_size = 4000;
    ZipMember bad_crc = stored_member("a.xdelta", text);
    // Flips the lowest bit of the CRC, while the deflated member below has its highest bit
    // flipped, so a comparison of only part of the 32 bits would fail one of the two cases.
    bad_crc.crc ^= 1;
    ZipMember bad_crc_deflated = deflated_member("a.xdelta", text);
    bad_crc_deflated.crc ^= 0x80000000u;
    ZipMember bzip2 = stored_member("a.xdelta", text);
    // The content stays plain and its CRC stays right, so a reader that treated each method but
    // deflate as stored would accept this member.
    bzip2.method = 12;
    ZipMember garbage = stored_member("a.xdelta", "not a deflate stream");
    garbage.method = 8;
    garbage.uncompressed_size = 100;
    ZipMember beyond_archive = deflated_member("a.xdelta", text);
    // Far past the end of the file, though the value still fits a signed 32-bit integer.
    beyond_archive.compressed_size = 0x7FFFFFFF;
    // Has an unsupported method and a wrong CRC, so any attempt to extract it would fail. The name
    // is not that of a patch, and the archive is still accepted.
    ZipMember unreadable = bzip2;
    unreadable.name = "notes.txt";
    unreadable.crc ^= 1;
    ZipMember local_differs = stored_member("a.xdelta", text);
    Bytes local_differs_zip = write_zip({local_differs});
    // Bytes 8 and 9 of a local header hold the method. The first member's local header starts the
    // archive, so index 8 is its low byte, while the directory still says stored.
    local_differs_zip[8] = 8;  // the local header says deflate

    struct Case {
        const char* what;
        Bytes archive;
        std::string expected;
    };
    // The two 64 MiB rows fix the limit from both sides: one byte more gets the sentence about
    // size, and the limit itself passes that check and fails only because no data is stored.
    const Case cases[] = {
        {"stored", write_zip({stored_member("a.xdelta", text)}), "a.xdelta"},
        {"deflated", write_zip({deflated_member("a.xdelta", text)}), "a.xdelta"},
        {"empty member", write_zip({stored_member("a.xdelta", "")}), "a.xdelta"},
        {"declares more than its stored data", write_zip({short_stored}), kBadMember},
        {"declares more than the stream gives", write_zip({long_deflated}), kBadMember},
        {"stream gives more than declared", write_zip({short_deflated}), kBadMember},
        {"stored sizes disagree", write_zip({size_mismatch}), kBadMember},
        {"stored CRC mismatch", write_zip({bad_crc}), kBadMember},
        {"deflated CRC mismatch", write_zip({bad_crc_deflated}), kBadMember},
        {"bzip2 is not extracted as raw bytes", write_zip({bzip2}), kBadMember},
        {"corrupt deflate stream", write_zip({garbage}), kBadMember},
        {"compressed size beyond the archive", write_zip({beyond_archive}), kBadMember},
        {"local header disagrees with the directory", local_differs_zip, kBadMember},
        {"above 64 MiB", write_zip({declaring("a.xdelta", 64 * kMiB + 1)}), "A patch exceeds the 64 MiB limit."},
        {"exactly 64 MiB is extracted (and found short)", write_zip({declaring("a.xdelta", 64 * kMiB)}),
         kBadMember},
        {"ignored members are never read", write_zip({patch("a.xdelta"), unreadable}), "a.xdelta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome_of(c.archive), c.expected);
    }
}

// Gives the patches themselves where the contents or the number matter. An Error is not caught
// here and fails the calling test. The result is used after `dir` has gone out of scope.
std::vector<PatchInput> read_of(const Bytes& archive) {
    TempDir dir;
    test::write_file(dir / "mod.zip", archive);
    return read_patch_inputs(dir / "mod.zip");
}

TEST(Archive, ExtractedBytesAreTheMembersContent) {
    // The long run of one letter makes the deflated data much shorter than the content, so raw
    // member bytes could not pass for the result.
    const std::string text = "deflate me " + std::string(3000, 'z') + " end";
    const std::vector<PatchInput> read =
        read_of(write_zip({stored_member("s.xdelta", "stored bytes"), deflated_member("d.xdelta", text)}));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].bytes, to_bytes("stored bytes"));
    EXPECT_EQ(read[1].bytes, to_bytes(text));
}

TEST(Archive, ListOrderDirectoriesCollisionsAndDuplicates) {
    ZipMember directory = with_mode(stored_member("dir/", ""), 040755);
    // Declares 5 bytes and stores none under a patch name, so kNoPatches can come out only if the
    // member is taken for a directory and left unread.
    ZipMember dos_directory = declaring("folder.xdelta", 5);  // would fail to extract if it were read
    dos_directory.made_by = 0x0014;
    dos_directory.external_attributes = 0x10;
    // The same member with only a Unix directory mode and no trailing slash. kBadMember is the
    // wanted result: it shows that the reader treated it as a patch and tried to extract it.
    ZipMember unix_directory_bits_only = with_mode(declaring("folder.xdelta", 5), 040755);
    struct Case {
        const char* what;
        std::vector<ZipMember> members;
        std::string expected;
    };
    // Collisions are judged on the normalised name in one case: "Mods\track.xdelta" and
    // "mods/Track.XDELTA" both come down to "mods/track.xdelta", and "dir/" meets "DIR" once its
    // slash is dropped. The colliding patches have different contents, so merging duplicates
    // cannot hide the clash.
    const Case cases[] = {
        {"a directory entry and a patch inside it", {directory, patch("dir/a.xdelta")}, "dir/a.xdelta"},
        {"the DOS directory bit makes a directory", {dos_directory}, kNoPatches},
        {"a Unix directory mode alone does not", {unix_directory_bits_only}, kBadMember},
        {"central directory order is kept",
         {patch("b.xdelta", "1"), patch("a.xdelta", "2"), patch("c.XDelta", "3")},
         "b.xdelta|a.xdelta|c.XDelta"},
        {"identical bytes are kept once, at the first place with the first name",
         {patch("a.xdelta", "same"), patch("b.xdelta", "other"), patch("c.xdelta", "same")},
         "a.xdelta|b.xdelta"},
        {"names equal apart from case collide",
         {patch("Mods\\track.xdelta", "1"), patch("mods/Track.XDELTA", "2")},
         "Archive contains colliding member names."},
        {"the first of them alone is named with slashes", {patch("Mods\\track.xdelta")}, "Mods/track.xdelta"},
        {"ignored members and directories collide too", {directory, patch("DIR", "x")},
         "Archive contains colliding member names."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome_of(c.members), c.expected);
    }
}

TEST(Archive, DeclaredSizesAreBudgetedBeforeExtraction) {
    // The limit itself is allowed: 5 bytes plus kBudget - 5 is exactly the budget and passes, and
    // kBudget - 4 makes it one byte too many.
    constexpr std::uint32_t kBudget = 256 * kMiB;
    ZipMember big_directory = with_mode(declaring("videos/", 300 * kMiB), 040755);
    struct Case {
        const char* what;
        std::vector<ZipMember> members;
        std::string expected;
    };
    // Ignored members and directories count towards the sum although they are not extracted. In
    // the second row a.xdelta declares 100 bytes and stores none, so extracting it would give
    // kBadMember; getting kExpands shows that the sum was checked first.
    const Case cases[] = {
        {"a 300 MiB video beside a small patch", {patch("a.xdelta", "12345"), declaring("intro.mp4", 300 * kMiB)},
         kExpands},
        {"the video first: nothing is extracted before the budget fails",
         {declaring("intro.mp4", 300 * kMiB), declaring("a.xdelta", 100)}, kExpands},
        {"exactly 256 MiB in total", {patch("a.xdelta", "12345"), declaring("intro.mp4", kBudget - 5)}, "a.xdelta"},
        {"one byte more", {patch("a.xdelta", "12345"), declaring("intro.mp4", kBudget - 4)}, kExpands},
        {"directories count", {big_directory, patch("a.xdelta")}, kExpands},
        {"the sum cannot wrap around",
         {declaring("a.bin", 0xFFFFFFF0u), declaring("b.bin", 0xFFFFFFF0u), patch("a.xdelta")}, kExpands},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome_of(c.members), c.expected);
    }
}

// The index keeps the names from colliding, and the empty contents add nothing to the size budget,
// so only the number of entries grows.
std::vector<ZipMember> padding(std::size_t count) {
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < count; ++i) members.push_back(stored_member("f" + std::to_string(i) + ".txt", ""));
    return members;
}

// The index goes into the content as well as the name, since patches with equal bytes would be
// merged and not counted.
std::vector<ZipMember> distinct_patches(std::size_t count) {
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < count; ++i)
        members.push_back(patch(std::string("p").append(std::to_string(i)).append(".xdelta"),
                                std::string("patch ").append(std::to_string(i))));
    return members;
}

TEST(Archive, CountLimits) {
    // 1,023 fillers and one patch make exactly the 1,024 entries allowed.
    std::vector<ZipMember> entries_1024 = padding(1023);
    entries_1024.push_back(patch("a.xdelta"));
    std::vector<ZipMember> entries_1025 = padding(1024);
    entries_1025.push_back(patch("a.xdelta"));
    // An unsafe name in the first entry: had names been checked before the count, the result would
    // be kUnsafeComponent.
    entries_1025.front().name = "../f0.txt";
    std::vector<ZipMember> with_duplicate = distinct_patches(32);
    // Repeats the content of p0.xdelta under a new name, which makes 33 patch members but only 32
    // distinct patches.
    with_duplicate.push_back(patch("again.xdelta", "patch 0"));
    struct Case {
        const char* what;
        std::vector<ZipMember> members;
        std::string expected;
    };
    const Case cases[] = {
        {"1,024 entries", entries_1024, "a.xdelta"},
        {"1,025 entries, refused before any entry is checked", entries_1025, "Archive has more than 1,024 entries."},
        {"33 distinct patches", distinct_patches(33), "Import up to 32 distinct patches per archive."},
        {"a duplicate is not a 33rd patch", with_duplicate, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string result = outcome_of(c.members);
        // An empty expectation stands for success with 32 patches, not for an empty result. 32
        // joined names have 31 bars between them.
        if (c.expected.empty()) {
            EXPECT_EQ(std::count(result.begin(), result.end(), '|'), 31);  // 32 names
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
    EXPECT_EQ(read_of(write_zip(distinct_patches(32))).size(), 32u);
}

// `archive` whose end record (its last 22 bytes) is given `comment`.
Bytes commented(Bytes archive, std::string_view comment) {
    // The comment length is a 16-bit field in the last two bytes of the end record. Only its low
    // byte is set, so a comment has to be shorter than 256 bytes: "made by hand" sets 12. This has
    // to come before the insert, which moves the end of the archive.
    archive[archive.size() - 2] = static_cast<std::uint8_t>(comment.size());
    archive.insert(archive.end(), comment.begin(), comment.end());
    return archive;
}

// The end record of an archive with no entries, then `comment`.
Bytes empty_archive(std::string_view comment = {}) { return commented(write_zip({}), comment); }

Bytes after_stub(const Bytes& archive) {
    // The four bytes shift the whole archive, but the offsets recorded in it stay as they were and
    // are now 4 too small as file positions.
    Bytes prefixed = to_bytes("stub");
    prefixed.insert(prefixed.end(), archive.begin(), archive.end());
    return prefixed;
}

// Sets both entry counts of a plain end record, or of a ZIP64 one at `record`.
Bytes claiming(Bytes archive, std::uint16_t entries, std::size_t record, bool zip64 = false) {
    // The plain record has 16-bit counts at 8 and 10, the ZIP64 record 64-bit ones at 24 and 32.
    // Two bytes are written in either, low byte first, so 2,000 becomes 0xD0, 0x07. The upper
    // bytes of a ZIP64 count stay zero for the small archive used here.
    for (std::size_t at : zip64 ? std::array{record + 24, record + 32} : std::array{record + 8, record + 10}) {
        archive.at(at) = static_cast<std::uint8_t>(entries);
        archive.at(at + 1) = static_cast<std::uint8_t>(entries >> 8);
    }
    return archive;
}

TEST(Archive, EmptyAndBrokenDirectories) {
    const Bytes good = write_zip({patch("a.xdelta"), patch("b.xdelta", "2")});
    // Counted back from the end: 22 bytes of end record, then the last directory header with 46
    // fixed bytes and the 8 of "b.xdelta". A name of another length would move this offset.
    const std::size_t second_header = good.size() - 22 - (46 + 8);
    Bytes bad_signature = good;
    bad_signature[second_header] ^= 0xFF;
    // Has both an unsafe name in the first entry and a broken second header, so the sentence shows
    // which of the two is judged first.
    Bytes unsafe_then_broken = write_zip({patch("../a.xdelta"), patch("b.xdelta", "2")});
    unsafe_then_broken[unsafe_then_broken.size() - 22 - (46 + 8)] ^= 0xFF;
    Bytes cut = good;
    // Removes everything from 10 bytes into the second header up to the end record, which stays
    // whole and still records the full directory.
    cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(second_header + 10), cut.end() - 22);
    const Bytes one = write_zip({patch("a.xdelta")});
    const std::size_t one_end = one.size() - 22;
    Bytes name_past_end = one;
    // Offset 28 of a directory header is the low byte of the name length. After the 46 fixed bytes
    // only the name's 8 and the end record's 22 are left, so 100 goes past the file.
    name_past_end[one_end - (46 + 8) + 28] = 100;  // 30 bytes are left after it
    Bytes name_into_end_record = one;
    // A length of 18 still lies within the file but takes in 10 bytes of the end record, so a
    // check against the file size alone would not catch it.
    name_into_end_record[one_end - (46 + 8) + 28] = 8 + 10;
    Bytes byte_after_last_entry = one;
    byte_after_last_entry.insert(byte_after_last_entry.begin() + static_cast<std::ptrdiff_t>(one_end), 0);
    // The inserted byte moved the end record by one, hence the + 1; its directory size is at
    // offset 12. Raising it from 54 to 55 makes the extra byte part of the directory, so the fault
    // is a leftover byte and not a gap.
    ++byte_after_last_entry[one_end + 1 + 12];  // the directory's size
    Bytes empty_with_entries = empty_archive();
    empty_with_entries[12] = 46;  // a directory size with no entries
    const Bytes zip64 = write_zip64({patch("a.xdelta")});
    // A ZIP64 archive ends with a 56-byte end record, a 20-byte locator and the plain 22-byte end
    // record.
    const std::size_t zip64_record = zip64.size() - 22 - 20 - 56;
    // A locator in the end record's comment, of disk 0 of 1, pointing at byte
    // 4 of the archive, where no ZIP64 end record is.
    const Bytes stray_locator =
        commented(one, std::string_view("PK\x06\x07\0\0\0\0\x04\0\0\0\0\0\0\0\x01\0\0\0", 20));
    struct Case {
        const char* what;
        Bytes archive;
        std::string expected;
    };
    // kNoPatches in these rows means that the directory was accepted and read to its end, and
    // kInvalidDirectory that it was refused.
    const Case cases[] = {
        {"an empty archive is only its end record", empty_archive(), kNoPatches},
        {"an empty archive with a comment", empty_archive("made by hand"), kNoPatches},
        {"an empty archive after other bytes", after_stub(empty_archive()), kNoPatches},
        {"an archive after other bytes, its offsets counted from its own start", after_stub(one), "a.xdelta"},
        {"only ignored members", {write_zip({patch("readme.txt"), patch("inner.zip")})}, kNoPatches},
        {"a ZIP64 end record is read before the plain one", zip64, "a.xdelta"},
        {"a locator that leads to no ZIP64 end record is passed over", stray_locator, "a.xdelta"},
        {"not an archive", to_bytes("just some text that is no zip file"), kInvalidDirectory},
        {"nothing at all", Bytes{}, kInvalidDirectory},
        {"a broken second directory header", bad_signature, kInvalidDirectory},
        {"the whole directory is read before any entry is judged", unsafe_then_broken, kInvalidDirectory},
        {"more entries recorded than present", claiming(good, 3, good.size() - 22), kInvalidDirectory},
        // Counts above the limit too: the directory is judged before its entries are counted.
        {"one entry, 1,025 recorded", claiming(one, 1'025, one_end), kInvalidDirectory},
        {"one entry, 2,000 recorded", claiming(one, 2'000, one_end), kInvalidDirectory},
        {"one entry, 65,535 recorded (the ZIP64 marker)", claiming(one, 65'535, one_end), kInvalidDirectory},
        {"one entry, 2,000 recorded by the ZIP64 end record", claiming(zip64, 2'000, zip64_record, true),
         kInvalidDirectory},
        {"a directory cut short", cut, kInvalidDirectory},
        {"a byte left in the directory after its last entry", byte_after_last_entry, kInvalidDirectory},
        {"no entries but a directory size", empty_with_entries, kInvalidDirectory},
        {"a name running on into the end record", name_into_end_record, kInvalidDirectory},
        {"a name running past the end of the archive", name_past_end, kInvalidDirectory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome_of(c.archive), c.expected);
    }
}

TEST(Archive, ZipBombNeverGetsMoreThanItsDeclaredSize) {
    // 64 MiB of zeros in about 64 KiB of deflate, declared as 1,000 bytes.
    ZipMember bomb = deflated_member("bomb.xdelta", std::string(1000, '\0'));
    // Replaces only the data: the declared size and the CRC remain those of the 1,000 zeros.
    bomb.data = test::deflate_raw(Bytes(kMiB), 64);
    // Has to follow the new data, or the reader would be given just the first bytes of the stream.
    bomb.compressed_size = static_cast<std::uint32_t>(bomb.data.size());
    TempDir dir;
    test::write_file(dir / "bomb.zip", write_zip({bomb}));
    // Reset after the archive has been built and written, so that only the reader's own
    // allocations are measured.
    g_largest = 0;
    g_tracking = true;
    const std::string result = outcome(dir / "bomb.zip");
    // Switched off before the checks, so that allocations made by the test framework are not
    // recorded.
    g_tracking = false;
    EXPECT_EQ(result, kBadMember);
    // With a stream of about 64 KiB the bound is near 192 KiB, more than 300 times below the 64
    // MiB that inflating it all would need.
    EXPECT_LT(g_largest.load(), 2 * bomb.data.size() + 64 * 1024);  // the archive and its copy, not 64 MiB
}

// Archives made by real writers: the zip tool and Python's zipfile.
// Runs `zip -q OPTIONS... ARCHIVE FILES...` in `dir` and reads the archive.
std::string zip_tool(const std::filesystem::path& dir, std::vector<std::string> options, const std::string& archive,
                     const std::vector<std::string>& files) {
    std::vector<std::string> argv{"/usr/bin/zip", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(archive);
    argv.insert(argv.end(), files.begin(), files.end());
    // Run inside `dir` so that the given relative names are found there and end up as the member
    // names.
    const test::ProgramResult run = test::run_program(argv, dir);
    // EXPECT because ASSERT returns without a value and so cannot be used in a function that
    // returns a string.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return outcome(dir / archive);
}

TEST(RealWriters, ZipTool) {
    TempDir dir;
    std::string deflatable;
    // 2,000 lines of 7 bytes make 14,000 bytes of repetitive text, so the check on the archive
    // size below has a bound of 3,500.
    for (int i = 0; i < 2000; ++i) deflatable += "line " + std::to_string(i % 7) + "\n";
    std::filesystem::create_directory(dir / "dir");
    test::write_file(dir / "dir" / "a.xdelta", deflatable);
    test::write_file(dir / "b.xdelta", std::string_view("stored"));
    test::write_file(dir / "readme.txt", std::string_view("read me"));
    test::write_file(dir / "inner.zip", std::string_view("not opened"));
    std::filesystem::create_symlink("readme.txt", dir / "link");

    // A stored member, then a directory, a deflated member inside it and a text.
    EXPECT_EQ(zip_tool(dir.path(), {"-0"}, "mod.zip", {"b.xdelta"}), "b.xdelta");
    // The zip tool adds to an archive that exists, so b.xdelta from the call above stays in it and
    // comes first.
    EXPECT_EQ(zip_tool(dir.path(), {"-r"}, "mod.zip", {"dir", "readme.txt"}), "b.xdelta|dir/a.xdelta");
    EXPECT_LT(std::filesystem::file_size(dir / "mod.zip"), deflatable.size() / 4);  // it was deflated
    const std::vector<PatchInput> read = read_patch_inputs(dir / "mod.zip");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].bytes, to_bytes("stored"));
    EXPECT_EQ(read[1].bytes, to_bytes(deflatable));

    // With -y the tool stores the link itself and not the file it points to. The sound patch
    // beside it does not save the archive.
    EXPECT_EQ(zip_tool(dir.path(), {"-y"}, "link.zip", {"b.xdelta", "link"}), kSpecial);  // stored as a link
    EXPECT_EQ(zip_tool(dir.path(), {"-P", "secret"}, "secret.zip", {"b.xdelta"}),
              "Encrypted mod archives are not supported.");
    // inner.zip holds plain text, so an attempt to open it as an archive would find no directory
    // in it.
    EXPECT_EQ(zip_tool(dir.path(), {}, "nested.zip", {"readme.txt", "inner.zip"}), kNoPatches);
}

TEST(RealWriters, PythonZipfile) {
    struct Case {
        const char* what;
        // Flat groups of four, passed on as arguments. The mode is octal and includes the file
        // type, or is "none" for a member without a Unix mode.
        std::vector<std::string> members;  // NAME METHOD MODE TEXT ...
        std::string expected;
    };
    const Case cases[] = {
        {"stored and deflated members",
         {"s.xdelta", "stored", "100644", "one", "d.xdelta", "deflated", "100644", std::string(4000, 'd')},
         "s.xdelta|d.xdelta"},
        {"a bzip2 member fails to extract", {"b.xdelta", "bzip2", "100644", "bz"}, kBadMember},
        {"a bzip2 member that is not a patch is ignored",
         {"notes.txt", "bzip2", "100644", "bz", "a.xdelta", "stored", "100644", "x"}, "a.xdelta"},
        {"symbolic link that is not a patch", {"notes.txt", "stored", "120777", "target"}, kSpecial},
        {"character device", {"a.xdelta", "stored", "020644", "x"}, kSpecial},
        {"pipe", {"a.xdelta", "stored", "010644", "x"}, kSpecial},
        {"socket", {"a.xdelta", "stored", "140644", "x"}, kSpecial},
        {"made where no Unix mode is recorded", {"a.xdelta", "deflated", "none", "x"}, "a.xdelta"},
        {"a UTF-8 name", {"\xC3\xA9.xdelta", "stored", "100644", "x"}, "\xC3\xA9.xdelta"},
        {"a directory and a patch in it", {"dir/", "stored", "040755", "", "dir/a.xdelta", "stored", "100644", "x"},
         "dir/a.xdelta"},
        {"names equal apart from case",
         {"Mods\\track.xdelta", "stored", "100644", "1", "mods/Track.XDELTA", "stored", "100644", "2"},
         "Archive contains colliding member names."},
        {"backslashes become slashes", {"Mods\\track.xdelta", "stored", "100644", "1"}, "Mods/track.xdelta"},
        {"only a text and a nested archive",
         {"readme.txt", "deflated", "100644", "r", "inner.zip", "stored", "100644", "PK"}, kNoPatches},
        {"an empty archive", {}, kNoPatches},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> argv{"/usr/bin/python3", ZUV_MAKE_ZIP, (dir / "mod.zip").string()};
        argv.insert(argv.end(), c.members.begin(), c.members.end());
        const test::ProgramResult run = test::run_program(argv);
        // ASSERT leaves the whole test, not just this case: without an archive from the writer
        // there is nothing to judge.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(outcome(dir / "mod.zip"), c.expected);
    }
}

// Every count above the limit gets the count's sentence, also where the plain
// end record can no longer hold the count (65,535 is its ZIP64 marker) and
// where the writer adds ZIP64 records (above 65,535).
TEST(RealWriters, EntryCountsAboveTheLimit) {
    // The signature is looked for in the finished file to learn whether the writer added ZIP64
    // records.
    const Bytes locator{0x50, 0x4B, 0x06, 0x07};  // ZIP64 end record locator
    struct Case {
        const char* what;
        int entries;  // the last one is a patch
        std::string expected;
    };
    const Case cases[] = {
        {"1,024 entries are read", 1'024, "a.xdelta"},
        {"1,025", 1'025, "Archive has more than 1,024 entries."},
        {"65,534: the largest plain count", 65'534, "Archive has more than 1,024 entries."},
        {"65,535: the ZIP64 marker as a plain count", 65'535, "Archive has more than 1,024 entries."},
        {"65,536 with ZIP64 records", 65'536, "Archive has more than 1,024 entries."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Asks for one filler entry fewer than the total, since the patch named at the end is the
        // last entry.
        const test::ProgramResult run =
            test::run_program({"/usr/bin/python3", ZUV_MAKE_ZIP, (dir / "mod.zip").string(), "--fill",
                               std::to_string(c.entries - 1), "a.xdelta", "stored", "100644", "x"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Bytes archive = test::read_bytes(dir / "mod.zip");
        const bool zip64 = std::search(archive.begin(), archive.end(), locator.begin(), locator.end()) != archive.end();
        // Makes sure that the writer produced the form the case is about. At 65,535 there must be
        // no ZIP64 records, so that the reader meets the marker value as a true plain count.
        EXPECT_EQ(zip64, c.entries > 65'535);
        EXPECT_EQ(outcome(dir / "mod.zip"), c.expected);
    }
}

}  // namespace
}  // namespace zuv::mods

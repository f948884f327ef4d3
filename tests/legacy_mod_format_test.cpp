/*
 * Checks the low-level helpers that the mod code builds on: bounded reads from byte spans,
 * hashing, path and text handling, and creating, reading, removing and syncing files. Failures are
 * compared by their exact sentence, which error_of takes from the call it is given, so rewording a
 * message in the helpers breaks these tests. Tests that touch the disk each work in their own
 * TempDir and then look at the directory itself, because a refused call must also leave nothing
 * behind.
 */
#include "mods/legacy_mod_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <set>
#include <string>

#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

using test::bytes_of;
using test::error_of;
using test::TempDir;

// Shared by slice, be16 and be32: a read past the end reports the same sentence whichever helper
// was called.
constexpr const char* kOutside = "Asset offset or size is outside its containing record.";

// The cases sit on both sides of each limit of a 10-byte span. For offset 4 the longest valid
// length is 6, so 7 fails. With offset 1 and the largest size_t, an unchecked sum would wrap to 0
// and look as if it were in range.
TEST(Slice, BoundsAreExact) {
    const Bytes ten(10);
    struct Case {
        std::size_t offset, length;
        bool ok;
    };
    const Case cases[] = {
        {10, 0, true},                                        // an empty span at the very end is inside
        {0, 10, true},                                        // the whole span
        {11, 0, false},                                       // an offset past the end fails even for no bytes
        {4, 7, false},                                        // one byte too many
        {0, std::numeric_limits<std::size_t>::max(), false},  // no length means "the rest"
        {1, std::numeric_limits<std::size_t>::max(), false},  // offset + length must not wrap around
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        if (c.ok) {
            EXPECT_EQ(slice(ten, c.offset, c.length).size(), c.length);
        } else {
            EXPECT_EQ(error_of([&] { slice(ten, c.offset, c.length); }), kOutside);
        }
    }
}

// With five bytes the last valid offset is 3 for be16 and 1 for be32. One step further, each would
// need a byte at index 5, which does not exist.
TEST(BigEndian, ReadsMostSignificantFirstAndChecksTheEnd) {
    const Bytes bytes{0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(be16(bytes, 3), 0x789A);  // size - 2 is the last place a u16 fits
    EXPECT_EQ(be32(bytes, 1), 0x3456789Au);
    EXPECT_EQ(error_of([&] { be16(bytes, 4); }), kOutside);
    EXPECT_EQ(error_of([&] { be32(bytes, 2); }), kOutside);
    // Here offset + 2 would wrap around to 1, so a check written as a plain sum would let the read
    // through.
    EXPECT_EQ(error_of([&] { be16(bytes, std::numeric_limits<std::size_t>::max()); }), kOutside);
}

TEST(Sha256, PublishedVectorsInLowercase) {
    EXPECT_EQ(sha256(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Utf8Path, KeepsBytesAndRefusesNul) {
    EXPECT_TRUE(utf8_path("").empty());
    EXPECT_EQ(utf8_path("d\xC3\xA9j\xC3\xA0/x").native(), "d\xC3\xA9j\xC3\xA0/x");
    // The explicit length 3 keeps the NUL and the "b" in the view. Built from the literal alone,
    // the view would end at "a" and there would be nothing to refuse.
    EXPECT_EQ(error_of([] { utf8_path(std::string_view("a\0b", 3)); }), "A file path contains a NUL byte.");
}

// The limit counts bytes, not characters. For "abc" plus a two-byte character and limit 4, a plain
// cut would keep the lead byte 0xC3 without its continuation byte, so the result falls back to 3
// bytes. In the last case the character fills bytes 1 to 4, and only "a" remains.
TEST(Utf8Prefix, CutsBeforeACharacterRatherThanThroughIt) {
    struct Case {
        const char* why;
        std::string text;
        std::size_t limit;
        std::string kept;
    };
    const Case cases[] = {
        {"short text is whole", "abc", 3, "abc"},
        {"ASCII is cut at the limit", "abcdef", 4, "abcd"},
        {"a two-byte character across the limit goes", "abc\xC3\xA9", 4, "abc"},
        {"a character ending at the limit stays", "ab\xC3\xA9z", 4, "ab\xC3\xA9"},
        {"a four-byte character goes whole", "a\xF0\x9F\x98\x80", 4, "a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.limit), c.kept) << c.why;
    }
}

TEST(PrivateStoragePath, AbsoluteAndNormalWithoutTouchingDisk) {
    // The "." and ".." parts are resolved by text alone: "dir/.." cancels out although none of
    // these directories need exist.
    EXPECT_EQ(private_storage_path("/no/such/./dir/../file"), "/no/such/file");
    EXPECT_TRUE(private_storage_path("relative/x").is_absolute());
    EXPECT_EQ(error_of([] { private_storage_path({}); }), "A private storage path is required.");
}

// A 10-byte file passes with limit 10 and fails with limit 9. Limit 0 still accepts an empty file,
// so empty content is a valid result and not an error.
TEST(ReadFile, LimitIsInclusive) {
    TempDir dir;
    test::write_file(dir / "ten", std::string(10, 'x'));
    test::write_file(dir / "empty", std::string());
    EXPECT_EQ(read_file(dir / "ten", 10).size(), 10u);
    EXPECT_EQ(error_of([&] { read_file(dir / "ten", 9); }), "The file exceeds the legacy import size limit.");
    EXPECT_TRUE(read_file(dir / "empty", 0).empty());
    EXPECT_EQ(error_of([&] { read_file(dir / "missing", 10); }), "The selected file could not be opened.");
    EXPECT_EQ(error_of([&] { read_file({}, 10); }), "A private storage path is required.");
    // A NUL would cut the name short and open "ten" instead.
    const std::filesystem::path cut = (dir / "ten").native() + std::string("\0x", 2);
    EXPECT_EQ(error_of([&] { read_file(cut, 10); }), "A file path contains a NUL byte.");
}

// Only a regular file is read, and the open never waits: a FIFO would wait
// for a writer. A link is followed unless the caller refuses links.
TEST(ReadFile, ReadsOnlyRegularFilesAndFollowsLinksOnlyWhenAsked) {
    constexpr const char* kNotOpened = "The selected file could not be opened.";
    TempDir dir;
    test::write_file(dir / "file", "bytes");
    // Nothing ever opens this FIFO for writing, so a blocking open would hang the test instead of
    // failing it.
    test::make_fifo(dir / "fifo");
    std::filesystem::create_directory(dir / "directory");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    struct Case {
        const char* why;
        std::filesystem::path path;
        Links links;
        const char* sentence;  // nullptr: the file's bytes are read
    };
    const Case cases[] = {
        {"a FIFO", dir / "fifo", Links::follow, kNotOpened},
        {"a directory", dir / "directory", Links::follow, kNotOpened},
        {"a device", "/dev/null", Links::follow, kNotOpened},
        {"a link, followed", dir / "link", Links::follow, nullptr},
        {"a link, refused", dir / "link", Links::refuse, kNotOpened},
        {"a file, links refused", dir / "file", Links::refuse, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.sentence == nullptr) {
            // The limit of 10 is above the five bytes in the file, so the size check cannot be
            // what decides these cases.
            EXPECT_EQ(read_file(c.path, 10, c.links), test::to_bytes("bytes"));
        } else {
            EXPECT_EQ(error_of([&] { read_file(c.path, 10, c.links); }), c.sentence);
        }
    }
}

TEST(WriteNewFile, CreatesPrivateFilesAndNeverReplacesOrFollows) {
    TempDir dir;
    write_new_file(dir / "new", bytes_of("payload"));
    EXPECT_EQ(test::read_text(dir / "new"), "payload");
    struct stat info{};
    ASSERT_EQ(::stat((dir / "new").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    write_new_file(dir / "empty", {});
    EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);

    constexpr const char* kCreate = "Could not create a new private import file.";
    EXPECT_EQ(error_of([&] { write_new_file(dir / "new", bytes_of("other")); }), kCreate);
    EXPECT_EQ(test::read_text(dir / "new"), "payload");  // the existing file is untouched

    // The link's target does not exist, so an open that followed the link would create "target"
    // and appear to succeed.
    std::filesystem::create_symlink(dir / "target", dir / "dangling");
    EXPECT_EQ(error_of([&] { write_new_file(dir / "dangling", bytes_of("x")); }), kCreate);
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));  // the link was not followed
    EXPECT_EQ(error_of([&] { write_new_file(dir / "no-dir" / "x", {}); }), kCreate);
    // Cut at the NUL, this name would be "short" in a directory that exists, and the file would be
    // created. The check after it shows that no such file appeared.
    const std::filesystem::path cut = (dir / "short").native() + std::string("\0x", 2);
    EXPECT_EQ(error_of([&] { write_new_file(cut, {}); }), "A file path contains a NUL byte.");
    EXPECT_FALSE(std::filesystem::exists(dir / "short"));
}

TEST(CommitNewFile, TheNameAppearsOnlyWithTheWholeFileAndNeverReplaces) {
    constexpr const char* kCreate = "Could not create a new private import file.";
    TempDir dir;
    commit_new_file(dir / "review.json", bytes_of("{}"));
    EXPECT_EQ(test::read_text(dir / "review.json"), "{}");
    struct stat info{};
    ASSERT_EQ(::stat((dir / "review.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Listing the whole directory also catches a leftover under some other name, which a check of
    // review.json alone would miss.
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"review.json"});  // nothing left beside it

    std::filesystem::create_symlink(dir / "target", dir / "dangling");
    struct Case {
        const char* why;
        std::filesystem::path path;
    };
    const Case refused[] = {
        {"an existing file keeps its bytes", dir / "review.json"},
        {"a link is not followed", dir / "dangling"},
        {"the directory must exist", dir / "no-dir" / "x"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of([&] { commit_new_file(c.path, bytes_of("other")); }), kCreate);
    }
    EXPECT_EQ(test::read_text(dir / "review.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
    // The refused commits left no extra entry either, and the dangling link is still there under
    // its own name.
    EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"dangling", "review.json"}));
}

// A removal never reaches through a link: a link inside the tree, or the
// tree's own name as a link, goes itself and what it names stays.
TEST(RemoveDirectoryTree, RemovesEverythingBelowButNothingALinkNames) {
    TempDir dir;
    std::filesystem::create_directories(dir / "outside");
    test::write_file(dir / "outside" / "kept", "x");
    std::filesystem::create_directories(dir / "tree" / "blobs");
    test::write_file(dir / "tree" / "manifest.json", "{}");
    test::write_file(dir / "tree" / "blobs" / "a", "a");
    // Two links lead to the same outside directory, one within the tree and one as the name to
    // remove. If either were followed, "kept" would be gone and the last check would fail.
    std::filesystem::create_directory_symlink(dir / "outside", dir / "tree" / "linked");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "named-by-a-link");
    remove_directory_tree(dir / "tree");
    remove_directory_tree(dir / "named-by-a-link");
    // Removing a path that does not exist is not an error: an exception here would fail the test.
    remove_directory_tree(dir / "missing");
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"outside"});
    EXPECT_EQ(test::read_text(dir / "outside" / "kept"), "x");
}

TEST(SyncDirectory, OnlyADirectoryItselfIsSynced) {
    constexpr const char* kNotSynced = "The private import directory could not be written completely.";
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    test::write_file(dir / "file", "x");
    std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
    // error_of returns "(no error)" when the call does not throw, so this is the success case.
    EXPECT_EQ(error_of([&] { sync_directory(dir / "sub"); }), "(no error)");
    struct Case {
        const char* why;
        std::filesystem::path path;
    };
    const Case refused[] = {
        {"a missing directory", dir / "missing"},
        {"a regular file", dir / "file"},
        {"a link to a directory is not followed", dir / "link"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of([&] { sync_directory(c.path); }), kNotSynced);
    }
    // The part before the NUL names a real directory that syncs without error, so only an explicit
    // check for the NUL can produce this refusal.
    const std::filesystem::path cut = (dir / "sub").native() + std::string("\0x", 2);
    EXPECT_EQ(error_of([&] { sync_directory(cut); }), "A file path contains a NUL byte.");
}

}  // namespace
}  // namespace zuv::mods

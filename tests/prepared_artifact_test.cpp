// The conventions both artifact kinds share, under a made-up kind: which
// directories count as ordinary, that nothing existing is ever replaced, the
// manifest's exact form and size limit, and everything a reader refuses
// (links, changed bytes, loose JSON, deep nesting, bad text, bad blobs).
#include "mods/prepared_artifact.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::names_in;
using test::TempDir;

// The fields are filled by position, so this order must follow ArtifactKind's. No two sentences
// are alike, which lets a test that compares the text also tell which check refused.
const ArtifactKind kKind{"thing.json",
                         "Thing storage is not ordinary.",
                         "Thing exists already.",
                         "Thing text is invalid.",
                         "Thing nests too deeply.",
                         "Thing manifest is too large.",
                         "Thing manifest is a link.",
                         "Thing manifest is not the one asked for."};
// Expected from error_of when the call throws nothing, so passing and failing cases can share one
// table and one comparison.
constexpr const char* kPassed = "(no error)";
// These three sentences do not come from kKind. A file that cannot be opened, a read past its cap
// and a file that is already there are reported in fixed words.
constexpr const char* kCannotOpen = "The selected file could not be opened.";
constexpr const char* kTooLarge = "The file exceeds the legacy import size limit.";
constexpr const char* kNotNew = "Could not create a new private import file.";
// load_blob takes its two sentences as arguments instead of a kind, so the test hands these in
// itself.
constexpr const char* kBlobLink = "Thing blob is a link.";
constexpr const char* kBlobIntegrity = "Thing blob is not the one asked for.";

// ---------------------------------------------------------------------------
// Directories

TEST(OrdinaryDirectory, OnlyARealDirectoryPasses) {
    struct Case {
        const char* property;
        // Builds the scene under an empty root and returns the path to judge, which need not
        // exist.
        std::function<fs::path(const fs::path&)> make;
        const char* sentence;
    };
    const Case cases[] = {
        {"a directory passes", [](const fs::path& root) { fs::create_directory(root / "d"); return root / "d"; },
         kPassed},
        {"a link to a directory is judged without following it",
         [](const fs::path& root) {
             // The target is a real directory, so a check that followed the link would let it
             // pass.
             fs::create_directory(root / "d");
             fs::create_directory_symlink(root / "d", root / "link");
             return root / "link";
         },
         kKind.directory},
        {"a regular file is not a directory",
         [](const fs::path& root) { test::write_file(root / "f", "x"); return root / "f"; }, kKind.directory},
        {"a missing path fails too", [](const fs::path& root) { return root / "missing"; }, kKind.directory},
        {"a path below a regular file counts as missing",
         [](const fs::path& root) { test::write_file(root / "f", "x"); return root / "f" / "d"; },
         kKind.directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // A new root for each case lets the cases reuse names such as "d" and "f" without meeting
        // each other's leftovers.
        const TempDir root;
        const fs::path path = c.make(root.path());
        EXPECT_EQ(error_of([&] { require_ordinary_directory(path, kKind); }), c.sentence);
    }
}

// Only "not found" becomes the kind's sentence; the library says the rest.
TEST(OrdinaryDirectory, OtherFileSystemErrorsPassThrough) {
    const TempDir root;
    // A single name of 300 bytes is over the 255 that common file systems allow, so the lookup
    // fails with "name too long" instead of "not found", and that error must come through
    // unchanged.
    EXPECT_THROW(require_ordinary_directory(root / std::string(300, 'n'), kKind), fs::filesystem_error);
}

// The checks a writer makes (the parent) and a reader makes (the artifact,
// then its "blobs") each refuse a link at their own level.
TEST(OrdinaryDirectory, LinksAreRefusedAtEveryLevelChecked) {
    const TempDir root;
    const fs::path content = root / "content";
    fs::create_directory(content);
    // The loop below first proves that the unlinked directories pass. Otherwise a refusal further
    // down could have another cause than the link.
    create_artifact_directory(content / "real", kKind);
    for (const fs::path& ordinary : {content, content / "real", content / "real" / "blobs"}) {
        SCOPED_TRACE(ordinary);
        EXPECT_EQ(error_of([&] { require_ordinary_directory(ordinary, kKind); }), kPassed);
    }

    fs::create_directory_symlink(content, root / "linked-parent");
    fs::create_directory_symlink(content / "real", content / "linked-artifact");
    // This artifact directory is a real one and only its "blobs" is swapped for a link. fs::remove
    // deletes a directory only when it is empty, so the swap works because no blob has been
    // stored.
    create_artifact_directory(content / "linked-blobs", kKind);
    fs::remove(content / "linked-blobs" / "blobs");
    fs::create_directory_symlink(content / "real" / "blobs", content / "linked-blobs" / "blobs");
    // Each link leads to a directory that passed in the loop above, so only its being a link can
    // explain the refusal.
    for (const fs::path& link :
         {root / "linked-parent", content / "linked-artifact", content / "linked-blobs" / "blobs"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(error_of([&] { require_ordinary_directory(link, kKind); }), kKind.directory);
    }
}

TEST(ArtifactDirectory, CreatesTheDirectoryAndItsBlobs) {
    const TempDir root;
    create_artifact_directory(root / "a", kKind);
    // Comparing the whole set of names also rules out extras: there is no manifest until
    // write_manifest is called.
    EXPECT_EQ(names_in(root / "a"), std::set<std::string>{"blobs"});
    EXPECT_TRUE(names_in(root / "a" / "blobs").empty());
}

TEST(ArtifactDirectory, ExistingDirectoryIsRefusedAndLeftAsItWas) {
    const TempDir root;
    fs::create_directory(root / "a");
    test::write_file(root / "a" / "keep", "kept");
    // The refusal must leave nothing new inside: an added "blobs" would show up in the set of
    // names below.
    EXPECT_EQ(error_of([&] { create_artifact_directory(root / "a", kKind); }), kKind.overwrite);
    EXPECT_EQ(names_in(root / "a"), std::set<std::string>{"keep"});
    EXPECT_EQ(test::read_text(root / "a" / "keep"), "kept");
}

TEST(ArtifactDirectory, FileInTheWayFailsInTheLibrarysWords) {
    const TempDir root;
    test::write_file(root / "a", "file");
    // The overwrite sentence is for a directory that is already there. A regular file at the path
    // raises filesystem_error instead, and the file must keep its content.
    EXPECT_THROW(create_artifact_directory(root / "a", kKind), fs::filesystem_error);
    EXPECT_EQ(test::read_text(root / "a"), "file");
}

// ---------------------------------------------------------------------------
// Blobs

TEST(BlobWriter, EachContentIsWrittenOnceUnderItsDigest) {
    const TempDir root;
    create_artifact_directory(root / "a", kKind);
    BlobWriter blobs(root / "a");
    const std::string first = blobs.store(test::bytes_of("first"));
    // Had the second store tried to create the file again it would have thrown, as the writer
    // `again` does further down. Returning the digest shows that the repeat is skipped.
    EXPECT_EQ(blobs.store(test::bytes_of("first")), first);
    const std::string second = blobs.store(test::bytes_of("second"));
    EXPECT_EQ(first, sha256(test::bytes_of("first")));
    EXPECT_TRUE(blobs.written(first));
    EXPECT_FALSE(blobs.written(sha256(test::bytes_of("third"))));
    // Known digests are skipped, whatever bytes come with them.
    blobs.write(first, test::bytes_of("other"));

    EXPECT_EQ(names_in(root / "a" / "blobs"), (std::set<std::string>{first, second}));
    EXPECT_EQ(test::read_text(root / "a" / "blobs" / first), "first");
    EXPECT_EQ(test::read_text(root / "a" / "blobs" / second), "second");

    // Another writer over the same directory cannot replace an existing blob.
    BlobWriter again(root / "a");
    // What has been written is remembered per BlobWriter, not looked up on disk. This new writer
    // does not know the digest, tries to create the file and is refused, even though the content
    // is identical.
    EXPECT_EQ(error_of([&] { again.store(test::bytes_of("first")); }), kNotNew);
    EXPECT_EQ(test::read_text(root / "a" / "blobs" / first), "first");
}

// ---------------------------------------------------------------------------
// Writing the manifest

TEST(WriteManifest, CompactSortedUnescapedAndIdentifiedByItsBytes) {
    const TempDir root;
    create_artifact_directory(root / "a", kKind);
    // Keys are sorted by their bytes: "Z" (0x5A) comes before "a" (0x61) and "b" (0x62), and "é",
    // which starts with 0xC3, comes last. The nested object is sorted too, while the array keeps
    // its order.
    const json manifest = json::parse(R"({"é": 0, "b": 1, "Z": [1, {"y": "Zoë", "x": null}], "a": {}})");
    const std::string digest = write_manifest(root / "a", manifest, kKind);
    const std::string text = test::read_text(root / "a" / "thing.json");
    EXPECT_EQ(text, R"({"Z":[1,{"x":null,"y":"Zoë"}],"a":{},"b":1,"é":0})");
    // The digest is taken over the exact bytes in the file, so a change to spacing, key order or
    // escaping would give the same data another identity.
    EXPECT_EQ(digest, sha256(test::bytes_of(text)));
}

TEST(WriteManifest, OneMebibyteIsWrittenAndReadOneByteMoreIsRefused) {
    // The frame {"pad":""} is 10 bytes, so a value of kManifestLimit - 10 letters makes a file of
    // exactly kManifestLimit bytes. An "x" needs no escaping, so one letter is one byte.
    const std::size_t frame = std::string(R"({"pad":""})").size();
    const TempDir root;
    create_artifact_directory(root / "full", kKind);
    const json full{{"pad", std::string(kManifestLimit - frame, 'x')}};
    const std::string digest = write_manifest(root / "full", full, kKind);
    EXPECT_EQ(fs::file_size(root / "full" / "thing.json"), kManifestLimit);
    // The reader must accept the same largest size as the writer. If its cap were one byte lower,
    // a manifest could be written that could not be read back.
    EXPECT_EQ(read_manifest(root / "full", digest, kKind), full);

    create_artifact_directory(root / "over", kKind);
    // A blob is stored first to show what a refused manifest leaves behind: the blob stays, and no
    // partial "thing.json" appears beside "blobs".
    const std::string blob = BlobWriter(root / "over").store(test::bytes_of("blob"));
    const json over{{"pad", std::string(kManifestLimit - frame + 1, 'x')}};
    EXPECT_EQ(error_of([&] { write_manifest(root / "over", over, kKind); }), kKind.manifest_too_large);
    EXPECT_EQ(names_in(root / "over"), std::set<std::string>{"blobs"});
    EXPECT_EQ(names_in(root / "over" / "blobs"), std::set<std::string>{blob});
}

TEST(WriteManifest, InvalidUtf8IsRefusedByTheSerialiser) {
    const TempDir root;
    create_artifact_directory(root / "a", kKind);
    // The byte 0xFF never occurs in UTF-8, and nlohmann's dump throws type_error on it by default.
    // The failure must not leave an empty or partial manifest, which would block a later write.
    EXPECT_THROW(write_manifest(root / "a", json{{"name", "\xff"}}, kKind), json::type_error);
    EXPECT_FALSE(fs::exists(root / "a" / "thing.json"));
}

TEST(WriteManifest, AnExistingManifestIsNotReplaced) {
    const TempDir root;
    create_artifact_directory(root / "a", kKind);
    write_manifest(root / "a", json{{"n", 1}}, kKind);
    // The refusal is kNotNew, not kKind.overwrite: the manifest is created as a new file, as blobs
    // are, while the overwrite sentence belongs to the artifact directory.
    EXPECT_EQ(error_of([&] { write_manifest(root / "a", json{{"n", 2}}, kKind); }), kNotNew);
    EXPECT_EQ(test::read_text(root / "a" / "thing.json"), R"({"n":1})");
}

// ---------------------------------------------------------------------------
// Reading the manifest

// An artifact directory whose manifest holds exactly `text`.
struct RawManifest {
    // The digest is computed from the same text that is written, so the integrity check passes and
    // the text reaches the parser. With any other digest, malformed or deeply nested text would be
    // refused for its bytes and prove nothing about parsing.
    explicit RawManifest(std::string_view text) : digest(sha256(test::bytes_of(text))) {
        create_artifact_directory(dir(), kKind);
        test::write_file(dir() / "thing.json", text);
    }
    fs::path dir() const { return root / "a"; }
    std::string read_error() const {
        return error_of([&] { read_manifest(dir(), digest, kKind); });
    }

    TempDir root;
    std::string digest;
};

TEST(ReadManifest, RefusesAnythingButTheBytesAskedFor) {
    const std::string text = R"({"k":"v"})";
    struct Case {
        const char* property;
        // Changes the artifact and returns the digest the reader is given.
        std::function<std::string(const fs::path& dir, const std::string& digest)> tamper;
        const char* sentence;
    };
    const Case cases[] = {
        {"the written manifest reads", [](const fs::path&, const std::string& d) { return d; }, kPassed},
        {"one changed byte fails the digest",
         [](const fs::path& dir, const std::string& d) {
             // The replacement has the same length, so only the digest can tell the two texts
             // apart.
             test::replace_file(dir / "thing.json", R"({"k":"w"})");
             return d;
         },
         kKind.manifest_integrity},
        {"another digest than the manifest's",
         [](const fs::path&, const std::string&) { return sha256(test::bytes_of("other")); },
         kKind.manifest_integrity},
        {"a link to an identical file is refused",
         [&text](const fs::path& dir, const std::string& d) {
             // The copy lies beside the artifact directory with the same bytes and hence the same
             // digest, so only the link can be the reason for refusing.
             test::write_file(dir.parent_path() / "copy.json", text);
             fs::remove(dir / "thing.json");
             fs::create_symlink(dir.parent_path() / "copy.json", dir / "thing.json");
             return d;
         },
         kKind.manifest_link},
        {"a missing manifest is an unfinished artifact",
         [](const fs::path& dir, const std::string& d) {
             // The missing file is reported as one that cannot be opened, so the link check has to
             // let a path that does not exist through.
             fs::remove(dir / "thing.json");
             return d;
         },
         kCannotOpen},
        {"more than 1 MiB is not read, whatever its digest",
         [](const fs::path& dir, const std::string&) {
             // The digest returned matches the oversized file, so the size alone decides. The
             // sentence is the capped read's; kKind.manifest_too_large is what the writer reports.
             const std::string big(kManifestLimit + 1, ' ');
             test::replace_file(dir / "thing.json", big);
             return sha256(test::bytes_of(big));
         },
         kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const RawManifest artifact(text);
        const std::string digest = c.tamper(artifact.dir(), artifact.digest);
        EXPECT_EQ(error_of([&] { read_manifest(artifact.dir(), digest, kKind); }), c.sentence);
    }
}

TEST(ReadManifest, ParsesExactlyOneValue) {
    struct Case {
        const char* property;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"white space after the value", "{\"k\":1}\n \t", true},
        {"a comment", "/* note */{\"k\":1}", false},
        {"content after the value", "{\"k\":1} x", false},
        {"a second value", "{}{}", false},
        {"invalid UTF-8 in a string", "{\"k\":\"\xff\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const RawManifest artifact(c.text);
        if (c.accepted) {
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(read_manifest(artifact.dir(), artifact.digest, kKind), (json{{"k", 1}}));
        } else {
            // A syntax error reaches the caller as the library's own parse_error, unlike excessive
            // nesting, which has a sentence in the kind.
            EXPECT_THROW(read_manifest(artifact.dir(), artifact.digest, kKind), json::parse_error);
        }
    }
}

// `opens` from the outside in: '[' an array, '{' an object holding key "k".
std::string nested(std::string_view opens, std::string_view inner) {
    // For example, nested("[{", "1") gives [{"k":1}]: the opens go in from left to right, then the
    // inner text, then the closes from right to left.
    std::string text;
    for (const char open : opens) text += open == '[' ? "[" : "{\"k\":";
    text += inner;
    for (auto close = opens.rbegin(); close != opens.rend(); ++close) text += *close == '[' ? ']' : '}';
    return text;
}

// What counts is how many containers are open around a key, a value or an opening bracket, and 8
// is the last depth allowed. An empty container opening inside 8 others therefore passes although
// it is the ninth, while a key or value within a ninth container is at depth 9 and is refused.
TEST(ReadManifest, NestsAtMostEightContainersDeep) {
    struct Case {
        const char* property;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"a value inside 8 arrays", nested("[[[[[[[[", "1"), true},
        {"a value inside 9 arrays", nested("[[[[[[[[[", "1"), false},
        {"a key and its value inside 8 objects", nested("{{{{{{{{", "\"v\""), true},
        {"a key inside 9 objects", nested("{{{{{{{{{", "1"), false},
        {"8 mixed containers", nested("{[{[{[{[", "true"), true},
        {"9 mixed containers ending in an object", nested("[{[{[{[{{", "null"), false},
        {"9 mixed containers ending in an array", nested("{[{[{[{[[", "0"), false},
        {"an empty array opening inside 8 containers", nested("[[[[{[[[", "[]"), true},
        {"an empty object opening inside 8 containers", nested("{{{{[[[[", "{}"), true},
        {"an empty array opening inside 9 containers", nested("[[[[[[[[[", "[]"), false},
        {"an empty object opening inside 9 containers", nested("{{{{{{{{{", "{}"), false},
        // Deeper input is never read: no syntax error for the missing ends.
        {"the first event too deep stops the parse", std::string(100'000, '['), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const RawManifest artifact(c.text);
        if (c.accepted) {
            // The plain parse applies no depth limit, so the comparison shows that watching the
            // depth leaves the parsed value unchanged.
            EXPECT_EQ(read_manifest(artifact.dir(), artifact.digest, kKind), json::parse(c.text));
        } else {
            EXPECT_EQ(artifact.read_error(), kKind.nesting);
        }
    }
}

// ---------------------------------------------------------------------------
// Text fields

TEST(ManifestText, OneTo256BytesNoneBelowSpace) {
    struct Case {
        const char* property;
        std::string text;
        bool accepted;
    };
    // The length counts bytes, not letters: 128 letters of two bytes make 256 and just fit. Among
    // byte values, 0x1F is the highest refused and 0x20, the space, the lowest accepted; 0x7F and
    // above pass.
    const Case cases[] = {
        {"256 bytes", std::string(256, 'a'), true},
        {"257 bytes", std::string(257, 'a'), false},
        {"256 bytes of two-byte letters", [] { std::string s; for (int i = 0; i < 128; ++i) s += "é"; return s; }(),
         true},
        {"empty", "", false},
        {"a tab", "a\tb", false},
        {"a line feed at the end", "name\n", false},
        {"byte 0x1f", "\x1f", false},
        {"a space alone", " ", true},
        {"UTF-8 letters", "Zoë Ångström", true},
        {"bytes above 0x7f without a UTF-8 check", "\x7f\x80\xff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // nlohmann checks UTF-8 when it parses or dumps, not when a string is put in, so the case
        // with stray high bytes can be built here.
        const json object{{"name", c.text}, {"other", "x"}};
        if (c.accepted) {
            EXPECT_EQ(manifest_text(object, "name", kKind), c.text);
        } else {
            EXPECT_EQ(error_of([&] { manifest_text(object, "name", kKind); }), kKind.text);
        }
    }
}

TEST(ManifestText, AMissingKeyOrAnotherTypeFailsInTheLibrarysWords) {
    const json object{{"number", 7}, {"list", json::array({"a"})}};
    // The kind's text sentence is for a string with bad content. An absent key gives out_of_range
    // and a value that is not a string gives type_error; a list holding one string is not
    // unwrapped.
    EXPECT_THROW(manifest_text(object, "name", kKind), json::out_of_range);
    EXPECT_THROW(manifest_text(object, "number", kKind), json::type_error);
    EXPECT_THROW(manifest_text(object, "list", kKind), json::type_error);
}

// Numbers: the library's own conversion would cut a fraction, wrap a
// negative or too large integer round, and convert a float out of range with
// undefined behaviour; only whole numbers the integer holds are read.
TEST(ManifestNumbers, OnlyWholeNumbersTheIntegerHolds) {
    struct Case {
        const char* property;
        // json::parse("7"), json(std::int64_t{7}) and json::parse("7.0") are stored as an
        // unsigned, a signed and a floating-point number, so the conversion has to handle three
        // representations of the same 7.
        json value;
        std::optional<std::uint64_t> as_u32;  // nullopt: refused as an overflow
        std::optional<std::uint64_t> as_u64;
    };
    // The 2^64 case guards the upper bound. The largest u64, 18446744073709551615, becomes 2^64
    // when converted to double, so a floating-point test for "not greater than the maximum" would
    // let 2^64 through.
    const Case cases[] = {
        {"a parsed whole number", json::parse("7"), 7, 7},
        {"a whole number built in code", json(std::int64_t{7}), 7, 7},
        {"a whole float", json::parse("7.0"), 7, 7},
        {"the largest u32", json::parse("4294967295"), 4'294'967'295, 4'294'967'295},
        {"one past the largest u32 (would wrap to 0)", json::parse("4294967296"), std::nullopt, 4'294'967'296},
        {"the largest u64", json::parse("18446744073709551615"), std::nullopt, 18'446'744'073'709'551'615u},
        {"a float of 2^64 (undefined to convert)", json::parse("18446744073709551616.0"), std::nullopt, std::nullopt},
        {"a fraction (would be cut)", json::parse("2.5"), std::nullopt, std::nullopt},
        {"a negative integer (would wrap)", json::parse("-1"), std::nullopt, std::nullopt},
        {"a negative float", json::parse("-1.0"), std::nullopt, std::nullopt},
        {"a float far out of range", json::parse("7.8e81"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        if (c.as_u32) {
            EXPECT_EQ(manifest_u32(c.value), *c.as_u32);
        } else {
            EXPECT_THROW(manifest_u32(c.value), json::out_of_range);
        }
        if (c.as_u64) {
            EXPECT_EQ(manifest_u64(c.value), *c.as_u64);
        } else {
            EXPECT_THROW(manifest_u64(c.value), json::out_of_range);
        }
    }
    // json("7") is a JSON string, unlike json::parse("7"), and is not read as a number. The wrong
    // type gives type_error, where a number that does not fit gives out_of_range.
    EXPECT_THROW(manifest_u32(json("7")), json::type_error);
    EXPECT_THROW(manifest_u64(json::array()), json::type_error);
}

// ---------------------------------------------------------------------------
// Loading blobs

TEST(LoadBlob, ExactlyTheDeclaredBytesUnderTheirDigest) {
    const std::string content = "blob content";
    const std::string digest = sha256(test::bytes_of(content));
    struct Case {
        const char* property;
        // Lays out "blobs/" and returns the declared size.
        std::function<std::uint64_t(const fs::path& blobs)> make;
        const char* sentence;
    };
    // The content is 12 bytes. Declared as 13, it comes out short and fails the integrity check;
    // declared as 11, it runs into the read's cap and gives kTooLarge. The file's digest is right
    // in both cases, so the digest alone is not enough to pass.
    const Case cases[] = {
        {"the stored blob loads",
         [&](const fs::path& blobs) { test::write_file(blobs / digest, content); return content.size(); }, kPassed},
        {"a link to an identical file is refused",
         [&](const fs::path& blobs) {
             // `blobs` is root/a/blobs, so the copy lands in the root, outside the artifact.
             test::write_file(blobs.parent_path().parent_path() / "copy", content);
             fs::create_symlink(blobs.parent_path().parent_path() / "copy", blobs / digest);
             return content.size();
         },
         kBlobLink},
        {"a file shorter than declared",
         [&](const fs::path& blobs) { test::write_file(blobs / digest, content); return content.size() + 1; },
         kBlobIntegrity},
        {"a file longer than declared fails inside the capped read",
         [&](const fs::path& blobs) { test::write_file(blobs / digest, content); return content.size() - 1; },
         kTooLarge},
        {"other bytes of the declared size",
         [&](const fs::path& blobs) {
             // Twelve "x" bytes have the declared size, so the digest has to catch them.
             test::write_file(blobs / digest, std::string(content.size(), 'x'));
             return content.size();
         },
         kBlobIntegrity},
        {"a missing blob", [&](const fs::path&) { return content.size(); }, kCannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const TempDir root;
        create_artifact_directory(root / "a", kKind);
        const std::uint64_t size = c.make(root / "a" / "blobs");
        Bytes loaded;
        EXPECT_EQ(error_of([&] { loaded = load_blob(root / "a", digest, size, kBlobLink, kBlobIntegrity); }),
                  c.sentence);
        // The string_view compares characters, where == on two const char* would compare
        // addresses. `loaded` is filled only if load_blob returns, so its content is checked for
        // the passing case alone.
        if (std::string_view(c.sentence) == kPassed) {
            EXPECT_EQ(std::string(loaded.begin(), loaded.end()), content);
        }
    }
}

}  // namespace
}  // namespace zuv::mods

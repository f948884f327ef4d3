// The character artifact on disk: what a prepared character becomes when it
// is written, that it reads back as the same character, and every way the
// reader refuses an artifact that was tampered with.
#include "mods/legacy_character_artifact.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "tests/gamepak/synthetic_racers.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
namespace gp = test::gamepak;
using nlohmann::json;
using test::error_of;

// One mebibyte, the manifest's size limit; sixteen of them are the limit on the summed record
// sizes.
constexpr std::size_t kMiB = 1'048'576;
// Expected sentences that more than one case uses; rarer ones are written out beside their case.
// They are compared whole, so a changed wording in the reader or writer has to be changed here
// too.
constexpr const char* kDirectory = "Character storage must use ordinary directories.";
constexpr const char* kText = "Invalid character metadata text.";
constexpr const char* kDescriptor = "Invalid character dependency descriptor.";
constexpr const char* kAudioDescriptor = "Invalid selection audio blob descriptor.";
constexpr const char* kRecordIntegrity = "A character dependency failed its integrity check.";
constexpr const char* kAudioIntegrity = "Selection audio blob failed integrity validation.";
constexpr const char* kVersion = "Prepare this character for the selected Game Pak and adapter version first.";
constexpr const char* kNesting = "Character metadata is nested too deeply.";
constexpr const char* kHash = "Invalid character artifact hash.";

using test::stock_bank;

// Prepared once from the stock image and a variant with changed vertices for racer 3, then shared.
// It is returned as const: a test that needs another character must copy it and edit the copy.
const PreparedCharacter& character() {
    static const PreparedCharacter prepared = prepare_character(
        test::stock_image("us.v77"), gp::build(gp::racer_variant("us.v77", 3, gp::RacerChange::vertices)), "patch",
        3);
    return prepared;
}

// An artifact written into a fresh directory of its own.
struct Artifact {
    // Writing happens while digest is initialised. Members are initialised in declaration order,
    // so root and dir must stay declared above digest, or the writer would receive a path that
    // does not exist yet.
    explicit Artifact(const PreparedCharacter& c = character())
        : digest(write_character_artifact(dir, c, *stock_bank("us.v77"))) {}

    fs::path manifest() const { return dir / "character.json"; }
    // Blobs are filed under the sha256 of their content, so a test can find the file for any
    // record by hashing its bytes.
    fs::path blob(const std::string& digest_text) const { return dir / "blobs" / digest_text; }
    json parsed() const { return json::parse(test::read_text(manifest())); }

    // The manifest replaced by `text`; returns the digest of the new bytes.
    std::string rewrite(const std::string& text) const {
        // Returning the new digest lets a test read the edited manifest under a matching hash. The
        // integrity check on the manifest then passes and the edit itself is judged.
        test::replace_file(manifest(), text);
        return sha256(text_bytes(text));
    }

    // Takes the digest as an argument instead of using the member, because tampered manifests are
    // read with the digest from rewrite.
    PreparedCharacter read(const std::string& manifest_sha256) const {
        return read_character_artifact(dir, manifest_sha256, *stock_bank("us.v77"));
    }

    test::TempDir root;
    // One level below root, for two reasons: the writer demands a directory that does not exist
    // yet, and tests need room beside the artifact to move files to.
    fs::path dir = root / "character";
    std::string digest;
};

// The array grown to `size` entries with copies of its first.
void repeat_first(json& array, std::size_t size) {
    // A copy, not a reference: push_back may move the array's elements while the loop is still
    // inserting this one.
    const json first = array.at(0);
    while (array.size() < size) array.push_back(first);
}

// ---------------------------------------------------------------- round trip

TEST(CharacterArtifact, ReadsBackTheCharacterItWrote) {
    const PreparedCharacter& c = character();
    const Artifact artifact;
    // The returned digest is the hash of the manifest file exactly as it lies on disk. The caller
    // has to keep it, as the artifact cannot be read without it.
    EXPECT_EQ(artifact.digest, sha256(text_bytes(test::read_text(artifact.manifest()))));

    const PreparedCharacter back = artifact.read(artifact.digest);
    EXPECT_EQ(back.id, c.id);
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.behaviour, c.behaviour);
    EXPECT_EQ(back.portrait, c.portrait);
    EXPECT_EQ(back.headers, c.headers);
    EXPECT_EQ(back.revision, c.revision);
    EXPECT_EQ(back.base, c.base);
    EXPECT_EQ(back.records, c.records);
    EXPECT_EQ(back.animations, c.animations);
    EXPECT_EQ(back.stage_header, c.stage_header);
    EXPECT_EQ(back.audio.control, c.audio.control);
    EXPECT_EQ(back.audio.samples, c.audio.samples);
    EXPECT_EQ(back.audio.cues, c.audio.cues);
    // What is not stored comes back empty.
    EXPECT_TRUE(back.blockers.empty());
    // Race audio is not part of the artifact, so a character read back has the default cues here.
    // Among those defaults param4 is 100, not 0, which a zero-filled structure would get wrong.
    EXPECT_TRUE(back.race_audio.control.empty());
    EXPECT_TRUE(back.race_audio.samples.empty());
    EXPECT_EQ(back.race_audio.cues, CharacterRaceAudio{}.cues);
    EXPECT_EQ(back.race_audio.cues[0].param4, 100u);

    // Compact, keys sorted: the manifest is its own compact serialisation.
    const std::string text = test::read_text(artifact.manifest());
    // Parsing and dumping again must give the same bytes. With no optional spacing and a fixed key
    // order, the same character leads to the same text and so to the same digest.
    EXPECT_EQ(json::parse(text).dump(), text);
    // Pins the start of the text: "adapter" sorts before "animations", and "ids" comes first
    // inside a list entry.
    EXPECT_TRUE(text.starts_with(R"({"adapter":2,"animations":[{"ids":[])")) << text.substr(0, 80);
}

// Each content is one blob however many entries name it: the racer's first
// and third vehicle textures are the same bytes, and so are the selection
// model's first and fifth.
TEST(CharacterArtifact, StoresEachContentOnce) {
    const PreparedCharacter& c = character();
    const auto [w, w10, w20] = gp::racer_headers(3);
    // The test depends on these duplicates. If the synthetic racer lost them, storing each content
    // once could no longer be told from storing each record, so the test stops here.
    ASSERT_EQ(c.records.at({2, w}), c.records.at({2, w20}));
    ASSERT_EQ(c.records.at({2, 30}), c.records.at({2, 34}));
    const Artifact artifact;

    // A set, so equal contents collapse to one name just as they should on disk. The two audio
    // blobs are counted along with the records.
    std::set<std::string> expected{sha256(c.audio.control), sha256(c.audio.samples)};
    for (const auto& [key, bytes] : c.records) expected.insert(sha256(bytes));
    // Records plus two audio blobs would be the number of files without sharing. The set must be
    // strictly smaller, or no sharing took place.
    ASSERT_LT(expected.size(), c.records.size() + 2);
    EXPECT_EQ(test::names_in(artifact.dir / "blobs"), expected);
    // The listing has to match exactly, so a temporary file left behind by the writer would fail
    // here.
    EXPECT_EQ(test::names_in(artifact.dir), (std::set<std::string>{"blobs", "character.json"}));

    // Entries name their blob by digest, shared ones included.
    const json manifest = artifact.parsed();
    // Counts the records whose bytes equal the first vehicle texture, then the manifest entries
    // that carry its hash. Equal numbers mean that sharing a blob did not drop or merge any entry.
    std::size_t sharing = 0, named = 0;
    for (const auto& [key, bytes] : c.records) sharing += bytes == c.records.at({2, w}) ? 1 : 0;
    for (const json& entry : manifest["records"]) named += entry["hash"] == sha256(c.records.at({2, w})) ? 1 : 0;
    EXPECT_GE(sharing, 2u);
    EXPECT_EQ(named, sharing);
}

// ---------------------------------------------------------------- reader

TEST(CharacterArtifact, ReaderRefusesEveryTamperedManifestField) {
    // One artifact serves the whole table. Only the manifest is replaced, and each case starts
    // again from the original JSON, so edits do not pile up.
    const Artifact artifact;
    const json original = artifact.parsed();
    const PreparedCharacter& c = character();
    // The sum of the record sizes except the last. Setting the last size to the limit minus this
    // sum lands exactly on 16 MiB whatever the real sizes are.
    std::uint64_t total_without_last = 0;
    for (std::size_t i = 0; i + 1 < original["records"].size(); ++i)
        total_without_last += original["records"][i]["size"].get<std::uint64_t>();
    // Puts inner inside depth arrays. The manifest object is itself a container, so nested(7, 1)
    // leaves the number inside eight of them: seven arrays and the object.
    const auto nested = [](std::size_t depth, json inner) {
        for (std::size_t i = 0; i < depth; ++i) inner = json::array({inner});
        return inner;
    };
    struct Case {
        const char* property;
        std::function<void(json&)> edit;
        std::string sentence;  // empty: read
    };
    // Cases at an inclusive limit often still fail, but at a later check, which proves that the
    // limit let them pass. A control_size of 262,144 gets as far as the blob and fails its
    // integrity check, while 262,145 is refused as a descriptor. Likewise 1,024 copied records
    // pass the count and fail because the second repeats the first.
    const Case cases[] = {
        // Versions and provenance.
        {"\"schema\" 2", [](json& m) { m["schema"] = 2; }, kVersion},
        {"\"adapter\" 1", [](json& m) { m["adapter"] = 1; }, kVersion},
        {"\"adapter\" as text", [](json& m) { m["adapter"] = "2"; }, kVersion},
        {"\"adapter\" 2.0 is 2", [](json& m) { m["adapter"] = 2.0; }, ""},
        {"a \"base\" other than the revision's", [](json& m) { m["base"] = sha256(text_bytes("another image")); },
         "Character source provenance is invalid."},
        {"an unknown revision", [](json& m) { m["revision"] = "us.v99"; },
         "No native asset adapter exists for this Game Pak revision."},
        // Text fields.
        {"a name of 256 bytes", [](json& m) { m["name"] = std::string(256, 'n'); }, ""},
        {"a name of 257 bytes", [](json& m) { m["name"] = std::string(257, 'n'); }, kText},
        {"an empty name", [](json& m) { m["name"] = ""; }, kText},
        {"a name holding a tab", [](json& m) { m["name"] = "Racer\tThree"; }, kText},
        {"a name in UTF-8 letters", [](json& m) { m["name"] = "Rac\xC3\xA9r Tr\xC3\xA8s"; }, ""},
        // Nesting, in a key the reader ignores.
        {"a value inside eight containers", [&](json& m) { m["extra"] = nested(7, 1); }, ""},
        {"an empty container opening at depth 8", [&](json& m) { m["extra"] = nested(7, json::array()); }, ""},
        {"a value inside nine containers", [&](json& m) { m["extra"] = nested(8, 1); }, kNesting},
        {"a container opening at depth 9", [&](json& m) { m["extra"] = nested(8, json::object()); }, kNesting},
        // Roots and cues.
        {"two vehicle headers", [](json& m) { m["headers"].erase(2); }, "Invalid vehicle roots."},
        {"four vehicle headers", [](json& m) { m["headers"].push_back(0); }, "Invalid vehicle roots."},
        {"two cues", [](json& m) { m["audio"]["cues"].erase(2); }, "Missing character selection audio actions."},
        {"four cues", [](json& m) { m["audio"]["cues"].push_back(json::array({0, 0, 100, 0})); },
         "Missing character selection audio actions."},
        {"a cue of five numbers is read from its first four", [](json& m) { m["audio"]["cues"][1].push_back(7); }, ""},
        // Audio blob descriptors: within the limit, the blob itself decides.
        {"control_size 0", [](json& m) { m["audio"]["control_size"] = 0; }, kAudioDescriptor},
        {"control_size 262,144", [](json& m) { m["audio"]["control_size"] = 262'144; }, kAudioIntegrity},
        {"control_size 262,145", [](json& m) { m["audio"]["control_size"] = 262'145; }, kAudioDescriptor},
        {"sample_size 4,194,304", [](json& m) { m["audio"]["sample_size"] = 4'194'304; }, kAudioIntegrity},
        {"sample_size 4,194,305", [](json& m) { m["audio"]["sample_size"] = 4'194'305; }, kAudioDescriptor},
        {"a control digest in capitals", [](json& m) {
             // Capitalises the real digest, so the value still names the right content and the
             // spelling alone is at fault.
             std::string digest = m["audio"]["control"];
             // toupper is undefined for negative values other than EOF, and char may be signed,
             // hence the cast through unsigned char.
             for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             m["audio"]["control"] = digest;
         }, kAudioDescriptor},
        // Record descriptors and their count.
        {"no records", [](json& m) { m["records"] = json::array(); }, "Invalid character dependency count."},
        {"1,025 records", [](json& m) { repeat_first(m["records"], 1'025); }, "Invalid character dependency count."},
        {"1,024 records pass the count: the repeat fails", [](json& m) { repeat_first(m["records"], 1'024); },
         kDescriptor},
        {"a record of size 0", [](json& m) { m["records"][3]["size"] = 0; }, kDescriptor},
        {"a repeated record", [](json& m) { m["records"][3]["record"] = m["records"][2]["record"]; }, kDescriptor},
        {"a hash that is no digest", [](json& m) { m["records"][3]["hash"] = "not a digest"; }, kDescriptor},
        {"a hash of 257 bytes", [](json& m) { m["records"][3]["hash"] = std::string(257, 'a'); }, kText},
        {"sizes summing to 16,777,216 pass: the blob is shorter",
         [&](json& m) { m["records"].back()["size"] = 16 * kMiB - total_without_last; }, kRecordIntegrity},
        {"sizes summing to 16,777,217",
         [&](json& m) { m["records"].back()["size"] = 16 * kMiB + 1 - total_without_last; }, kDescriptor},
        // Animation lists.
        {"129 animation lists",
         [](json& m) {
             // Model numbers count up from 1,000 so that the added lists do not repeat one
             // another. A repeated model has an error of its own, which would hide the one about
             // the count.
             for (std::uint32_t model = 1'000; m["animations"].size() < 129; ++model)
                 m["animations"].push_back({{"ids", json::array()}, {"model", model}});
         },
         "Invalid character model animation count."},
        {"an animation list of 129 ids", [](json& m) { m["animations"][0]["ids"] = std::vector<int>(129, 0); },
         "Invalid model animation range."},
        {"a model listed twice", [](json& m) { repeat_first(m["animations"], m["animations"].size() + 1); },
         "Invalid model animation range."},
        // The content after it was read.
        {"another id", [](json& m) { m["id"] = sha256(text_bytes("another character")); },
         "Character content identity does not match its validated resources."},
        {"another behaviour", [](json& m) { m["behaviour"] = 4; },
         "Character vehicle root does not match its inherited behaviour."},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.property);
        json manifest = original;
        test_case.edit(manifest);
        // The edited manifest is read under its own new digest. With the old digest, all cases
        // would stop at the manifest integrity check.
        const std::string digest = artifact.rewrite(manifest.dump());
        PreparedCharacter back;
        EXPECT_EQ(error_of([&] { back = artifact.read(digest); }),
                  test_case.sentence.empty() ? "(no error)" : test_case.sentence);
        if (test_case.sentence.empty()) {
            // The name is taken from the edited manifest while the id stays that of the original
            // character. A name can therefore change without changing the content identity.
            EXPECT_EQ(back.name, manifest["name"].get<std::string>());
            EXPECT_EQ(back.id, c.id);
        }
    }
}

TEST(CharacterArtifact, ReaderFailuresOfTheJsonLibraryPassThrough) {
    const Artifact artifact;
    const json written = artifact.parsed();
    json manifest = written;
    manifest["animations"][0].erase("ids");
    // These errors come from the JSON library, so the test checks their type and not a sentence. A
    // caller must expect both kinds: the reader's own refusals and the library's exceptions.
    EXPECT_THROW(artifact.read(artifact.rewrite(manifest.dump())), json::out_of_range);
    manifest = written;
    manifest["headers"][0] = "2";
    EXPECT_THROW(artifact.read(artifact.rewrite(manifest.dump())), json::type_error);
    manifest = written;
    manifest["audio"]["cues"][0] = 5;
    EXPECT_THROW(artifact.read(artifact.rewrite(manifest.dump())), json::type_error);
    // The text starts with a complete, valid manifest. The parser must still refuse it for what
    // follows, so nothing can be appended to a manifest unnoticed.
    EXPECT_THROW(artifact.read(artifact.rewrite(written.dump() + "{}")), json::parse_error);
    // A number a u32 field cannot hold, which the library would cut, wrap
    // round or convert with undefined behaviour.
    for (const double number : {1e20, -1.0, 4294967296.0, 3.5}) {
        SCOPED_TRACE(number);
        manifest = written;
        manifest["behaviour"] = number;
        EXPECT_THROW(artifact.read(artifact.rewrite(manifest.dump())), json::out_of_range);
    }
    manifest = written;
    // This double is 2 to the 64th, one more than the largest 64-bit size. It has to be refused
    // before conversion, since the limit check on sizes would otherwise see a meaningless number.
    manifest["records"][0]["size"] = 1.8446744073709552e19;
    EXPECT_THROW(artifact.read(artifact.rewrite(manifest.dump())), json::out_of_range);
}

TEST(CharacterArtifact, ReaderRefusesTamperedFiles) {
    struct Case {
        const char* property;
        std::function<std::string(const Artifact&)> tamper;  // returns the digest to read with
        std::string sentence;
    };
    const PreparedCharacter& c = character();
    // The first record in key order and the audio control data stand for the two kinds of blob,
    // which the reader refuses with different sentences.
    const std::string record = sha256(c.records.begin()->second);
    const std::string control = sha256(c.audio.control);
    // The file keeps its digest as its name while its content changes, so name and content no
    // longer agree.
    const auto replace_blob = [](const Artifact& a, const std::string& digest, Bytes bytes) {
        test::replace_file(a.blob(digest), bytes);
    };
    // Moves the blob out of the artifact and links back to it. The bytes reached through the link
    // are still correct, so the link as such is what must be refused.
    const auto link_blob = [](const Artifact& a, const std::string& digest) {
        fs::rename(a.blob(digest), a.root / "moved");
        fs::create_symlink(a.root / "moved", a.blob(digest));
    };
    const Case cases[] = {
        {"a digest of 63 characters", [](const Artifact& a) { return a.digest.substr(1); }, kHash},
        {"a digest in capitals", [](const Artifact&) { return std::string(64, 'A'); }, kHash},
        {"a changed manifest byte",
         [](const Artifact& a) {
             // Returns the digest from before the change and ignores the one from rewrite. This is
             // the case in which the manifest's own hash check has to fail.
             std::string text = test::read_text(a.manifest());
             text[text.find("Custom")] = 'K';
             a.rewrite(text);
             return a.digest;
         },
         "Character manifest integrity check failed."},
        {"the manifest a link to an identical file",
         [](const Artifact& a) {
             // Content and digest still match through the link, so a reader that checked the hash
             // alone would accept it.
             fs::rename(a.manifest(), a.root / "character.json");
             fs::create_symlink(a.root / "character.json", a.manifest());
             return a.digest;
         },
         "Character manifest cannot be a link."},
        {"no manifest: an interrupted write",
         [](const Artifact& a) {
             // The blobs are complete here. Without a manifest they do not count as a character,
             // so a write that stopped before the manifest cannot be read as a finished one.
             fs::remove(a.manifest());
             return a.digest;
         },
         "The selected file could not be opened."},
        {"the artifact a link to the real one",
         [](const Artifact& a) {
             // The real directory remains intact at its new place; being reached through a link is
             // enough for refusal.
             fs::rename(a.dir, a.root / "real");
             fs::create_symlink(a.root / "real", a.dir);
             return a.digest;
         },
         kDirectory},
        {"\"blobs\" a link to the real ones",
         [](const Artifact& a) {
             fs::rename(a.dir / "blobs", a.root / "blobs");
             fs::create_symlink(a.root / "blobs", a.dir / "blobs");
             return a.digest;
         },
         kDirectory},
        {"no artifact", [](const Artifact& a) {
             fs::remove_all(a.dir);
             return a.digest;
         }, kDirectory},
        {"a record blob a link", [&](const Artifact& a) {
             link_blob(a, record);
             return a.digest;
         }, "Character dependencies cannot be links."},
        {"an audio blob a link", [&](const Artifact& a) {
             link_blob(a, control);
             return a.digest;
         }, "Audio blob cannot be a link."},
        {"a record blob of other content", [&](const Artifact& a) {
             Bytes bytes = c.records.begin()->second;
             bytes[0] ^= 1;
             replace_blob(a, record, bytes);
             return a.digest;
         }, kRecordIntegrity},
        {"a record blob one byte short", [&](const Artifact& a) {
             // The descriptor still states the full size, so the short file fails the integrity
             // check.
             Bytes bytes = c.records.begin()->second;
             bytes.pop_back();
             replace_blob(a, record, bytes);
             return a.digest;
         }, kRecordIntegrity},
        {"a record blob one byte long", [&](const Artifact& a) {
             // Sentence differs from the short blob's: reading is capped at the size the
             // descriptor states, so a longer file is refused by the cap and its hash is never
             // compared.
             Bytes bytes = c.records.begin()->second;
             bytes.push_back(0);
             replace_blob(a, record, bytes);
             return a.digest;
         }, "The file exceeds the legacy import size limit."},
        {"an audio blob of other content", [&](const Artifact& a) {
             Bytes bytes = c.audio.control;
             bytes[0] ^= 1;
             replace_blob(a, control, bytes);
             return a.digest;
         }, kAudioIntegrity},
        {"a missing blob", [&](const Artifact& a) {
             fs::remove(a.blob(record));
             return a.digest;
         }, "The selected file could not be opened."},
        // Special files, which are never waited on.
        {"the manifest a FIFO", [](const Artifact& a) {
             fs::remove(a.manifest());
             // An ordinary open for reading on a FIFO waits until a writer appears. No writer ever
             // does here, so a reader that waited would hang the test instead of failing it.
             test::make_fifo(a.manifest());
             return a.digest;
         }, "The selected file could not be opened."},
        {"a record blob a FIFO", [&](const Artifact& a) {
             fs::remove(a.blob(record));
             test::make_fifo(a.blob(record));
             return a.digest;
         }, "The selected file could not be opened."},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.property);
        // A new artifact for each case, because tampering moves or removes files and cannot be
        // undone by rewriting the manifest.
        const Artifact artifact;
        const std::string digest = test_case.tamper(artifact);
        EXPECT_EQ(error_of([&] { artifact.read(digest); }), test_case.sentence);
    }
}

// The artifact is judged and read where its name leads, whatever the kernel
// makes of "link/..": reached that way, an artifact of links is refused as
// it is when named directly, though the link leads to a clean copy.
TEST(CharacterArtifact, ReaderJudgesTheDirectoryItReads) {
    const Artifact artifact;
    fs::create_directories(artifact.root / "elsewhere" / "sub");
    test::link_to_copy(artifact.dir, artifact.root / "elsewhere" / "character");
    // For the kernel, "link/.." is the parent of the link's target, so link/../character leads to
    // elsewhere/character. Taken as text, "link/.." cancels out and the path means the artifact's
    // own directory. Checking one of these places and reading the other would judge the wrong
    // files.
    fs::create_directory_symlink(artifact.root / "elsewhere" / "sub", artifact.root / "link");
    for (const fs::path& path : {artifact.dir, artifact.root / "link" / ".." / "character"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of([&] { read_character_artifact(path, artifact.digest, *stock_bank("us.v77")); }),
                  "Character manifest cannot be a link.");
    }
}

// The manifest cap is 1 MiB exactly: keys the reader ignores may fill it.
TEST(CharacterArtifact, ReaderTakesAManifestOfOneMebibyte) {
    const Artifact artifact;
    json manifest = artifact.parsed();
    // Adding the key with an empty value first makes its name, quotes and separators part of the
    // measured size. Each 'p' then adds exactly one byte, as it needs no escaping.
    manifest["padding"] = "";
    const std::size_t bare = manifest.dump().size();
    manifest["padding"] = std::string(kMiB - bare, 'p');
    ASSERT_EQ(manifest.dump().size(), kMiB);
    EXPECT_EQ(artifact.read(artifact.rewrite(manifest.dump())).id, character().id);
    // One letter more makes 1,048,577 bytes, which the file reader refuses because of its size
    // cap.
    manifest["padding"] = std::string(kMiB - bare + 1, 'p');
    EXPECT_EQ(error_of([&] { artifact.read(artifact.rewrite(manifest.dump())); }),
              "The file exceeds the legacy import size limit.");
}

// ---------------------------------------------------------------- writer

TEST(CharacterArtifact, WriterRefusesBeforeTouchingTheDisk) {
    struct Case {
        const char* property;
        std::function<void(PreparedCharacter&)> change;
        std::string sentence;
    };
    // The first case keeps valid content under a wrong id. The second adds a record that does not
    // belong to the character.
    const Case cases[] = {
        {"an id that is not the content's", [](PreparedCharacter& c) { c.id = sha256(text_bytes("other")); },
         "Character identity changed before persistence."},
        {"a character that fails validation", [](PreparedCharacter& c) { c.records[{4, 0}] = {1}; },
         "Prepared character contains unrelated resources or animation ranges."},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.property);
        const test::TempDir root;
        // character() is shared between tests, so the change is made on a copy.
        PreparedCharacter c = character();
        test_case.change(c);
        EXPECT_EQ(error_of([&] { write_character_artifact(root / "character", c, *stock_bank("us.v77")); }),
                  test_case.sentence);
        // Both checks must run before the directory is created; otherwise a refused write would
        // leave something behind for the caller to clear up.
        EXPECT_TRUE(fs::is_empty(root.path()));
    }
}

TEST(CharacterArtifact, WriterNeedsANewDirectoryInAnOrdinaryOne) {
    const test::TempDir root;
    fs::create_directory(root / "existing");
    // An existing directory is refused even when it is empty, so a write cannot mix its blobs with
    // those of another artifact.
    EXPECT_EQ(error_of([&] { write_character_artifact(root / "existing", character(), *stock_bank("us.v77")); }),
              "Refusing to overwrite prepared character assets.");
    EXPECT_TRUE(fs::is_empty(root / "existing"));
    EXPECT_EQ(
        error_of([&] { write_character_artifact(root / "missing" / "character", character(), *stock_bank("us.v77")); }),
        kDirectory);
    fs::create_directory(root / "real");
    // The link leads to an ordinary directory, but the parent has to be ordinary itself. The check
    // that "real" is still empty shows that nothing was written through the link.
    fs::create_directory_symlink(root / "real", root / "linked");
    EXPECT_EQ(
        error_of([&] { write_character_artifact(root / "linked" / "character", character(), *stock_bank("us.v77")); }),
        kDirectory);
    EXPECT_TRUE(fs::is_empty(root / "real"));
    // A missing parent is reported and not created on the way.
    EXPECT_FALSE(fs::exists(root / "missing"));
}

// A bare name is an artifact in the working directory, and a trailing
// separator names the directory before it.
TEST(CharacterArtifact, WriterTakesABareNameAndATrailingSeparator) {
    const test::TempDir root;
    // Makes the relative names below resolve inside root, so the test does not write into the
    // directory it was started from.
    const test::WorkingDirectory in_root(root.path());
    const std::pair<const char*, const char*> names[] = {{"bare", "bare"}, {"dir/", "dir"}};
    for (const auto& [name, directory] : names) {
        SCOPED_TRACE(name);
        const std::string digest = write_character_artifact(name, character(), *stock_bank("us.v77"));
        // Reads through the full path, which proves that the relative name landed where it was
        // expected. For "dir/" the path is given without the separator, so the artifact must lie
        // in dir itself and not in a nameless child of it.
        EXPECT_EQ(read_character_artifact(root / directory, digest, *stock_bank("us.v77")).id, character().id);
    }
    EXPECT_EQ(test::names_in(root.path()), (std::set<std::string>{"bare", "dir"}));
}

// The only unbounded field is the name; a manifest of 1 MiB is written, one
// byte more is refused after the blobs, which stay for the caller to remove.
TEST(CharacterArtifact, WriterCapsTheManifestAtOneMebibyte) {
    PreparedCharacter c = character();
    c.name = "n";
    // Measures the manifest with a one-letter name and takes that letter off, which leaves the
    // bytes around the name. If the file had 50,000 bytes, bare would be 49,999 and a name of
    // 998,577 letters would fill 1,048,576 exactly.
    const std::size_t bare = [&] {
        const test::TempDir root;
        write_character_artifact(root / "character", c, *stock_bank("us.v77"));
        return fs::file_size(root / "character" / "character.json") - 1;
    }();

    c.name = std::string(kMiB - bare, 'n');
    const test::TempDir fits;
    const std::string digest = write_character_artifact(fits / "character", c, *stock_bank("us.v77"));
    EXPECT_EQ(fs::file_size(fits / "character" / "character.json"), kMiB);
    // Read up to the name, which breaks the text rule.
    EXPECT_EQ(error_of([&] { read_character_artifact(fits / "character", digest, *stock_bank("us.v77")); }), kText);

    c.name.push_back('n');
    const test::TempDir over;
    EXPECT_EQ(error_of([&] { write_character_artifact(over / "character", c, *stock_bank("us.v77")); }),
              "Character manifest is too large.");
    // The missing manifest is what marks the directory as unfinished. A retry under the same path
    // needs it removed first, since the writer refuses an existing directory.
    EXPECT_FALSE(fs::exists(over / "character" / "character.json"));
    EXPECT_FALSE(fs::is_empty(over / "character" / "blobs"));
}

}  // namespace
}  // namespace zuv::mods

// The track artifact: what the writer stores and refuses, and every check of
// the reader, reached by tampering with one thing of a written artifact at a
// time. The conventions shared with the character artifact are tested in
// prepared_artifact_test; a few are reached here through the track reader.
#include "mods/legacy_track_artifact.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "mods/known_mod_catalogue.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
namespace gp = test::gamepak;
using nlohmann::json;
using test::error_of;
using test::names_in;

constexpr const char* kV77 = "us.v77";
constexpr const char* kV80 = "us.v80";
// What error_of gives when the call throws nothing, so a case that is expected to succeed can
// stand in the same table as the refusals.
constexpr const char* kPassed = "(no error)";
// Has the shape of a digest the writer and reader accept: 64 lowercase hexadecimal characters. The
// same length in uppercase, or 63 characters, is refused.
const std::string kPatch(64, 'a');

constexpr const char* kRefused = "Only a reviewed, internally consistent track can be prepared.";
constexpr const char* kNotOrdinary = "Prepared content must be stored in an ordinary directory.";
constexpr const char* kNeedsBase = "Prepared content requires a verified base and manifest digest.";
// Reported for a wrong schema, adapter, base or revision alike, so a case that expects it must
// change only one of these to show which check it reached.
constexpr const char* kRegenerate = "Prepared content needs regeneration for this Game Pak or adapter version.";
constexpr const char* kNoAdapter = "Prepared content has no reviewed adapter.";
constexpr const char* kText = "Invalid prepared-content text field.";
constexpr const char* kOutOfRange = "Prepared course metadata is out of range.";
constexpr const char* kCount = "Invalid prepared record count.";
constexpr const char* kDescriptor = "Prepared record descriptor is invalid or exceeds its budget.";
constexpr const char* kBlobIntegrity = "A prepared asset failed its integrity check.";
// "Owned" means stored in the artifact itself. The level header that the base bank holds for the
// same course does not count.
constexpr const char* kNoHeader = "Prepared course is missing its owned level header.";
constexpr const char* kHeaderDisagrees = "Prepared course header disagrees with its catalogue metadata.";
constexpr const char* kUnallocated = "Prepared content uses an unallocated asset section.";
// 64 MiB, the largest size a single record descriptor may state: 64 * 1024 * 1024 = 67,108,864.
// One byte more is refused as a bad descriptor.
constexpr std::uint64_t kRecordBytes = 67'108'864;

using test::stock_bank;

// A course of a synthetic mod, prepared for its own revision.
const TrackMaterialization& prepared() {
    // Built once, on first use, and then shared by the tests as a const object. A test that needs
    // a variation copies the track or tampers with a written artifact, so no test sees the changes
    // of another.
    static const TrackMaterialization track = [] {
        const Bytes patched = gp::build(gp::named_variant("course-geometry-textures", kV77).value());
        return prepare_track_bank(test::stock_image(kV77), patched, kPatch, 2, {});
    }();
    return track;
}

// Bank records are handed out as spans over bytes the bank holds. A test that wants to edit or
// keep a record needs a vector of its own.
Bytes copy(ByteSpan bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Section 23 holds the level headers, with the course number as the record number.
Bytes stock_header(std::uint32_t course) { return copy(stock_bank(kV77)->record(23, course)); }

// Stock course 2 of "us.v77" as a track replacing exactly `records`.
TrackMaterialization course_2(RecordMap records) {
    // The metadata comes from the same stock header that the reader later compares it with, so a
    // track made here agrees with an unedited header until a test changes one side.
    const gp::LevelHeader header = gp::stock_level_header(kV77, 2);
    TrackMaterialization track;
    track.carrier = 2;
    track.geometry = header.geometry;
    track.object_map = header.object_map;
    track.collectables = header.collectables;
    track.race_type = header.race_type;
    track.vehicles = header.vehicles;
    track.name = "Stock Course 02";
    track.id = std::string(64, 'c');
    // The keys are collected before the map is moved into the bank on the next line; afterwards
    // its contents can no longer be relied on.
    for (const auto& entry : records) track.records.push_back(entry.first);
    // The bank is derived under the track's own id. The writer refuses a track whose id differs
    // from the one its bank is scoped to, so the id has to be set before this.
    track.bank = AssetBank::derive(stock_bank(kV77), track.id, std::move(records));
    track.asset_directory = AssetDirectory::build(track.bank);
    return track;
}

// One written artifact in a directory of its own.
class Written {
public:
    // Writing happens in the initialiser of digest, which calls dir() and so reads root_. A writer
    // that throws makes the constructor throw, hence an existing Written always has a complete
    // artifact behind it.
    explicit Written(const TrackMaterialization& track, const std::string& profile = std::string(kDefaultProfile))
        : digest(write_track_artifact(dir(), track, kPatch, profile)) {}

    // A child of the temporary directory and not the directory itself, because the writer refuses
    // a directory that already exists. It also leaves the parent free for links and copies placed
    // beside the artifact.
    fs::path dir() const { return root_ / "course"; }
    // Blobs are named by the SHA-256 of their content, so a name is the "digest" value of a
    // manifest entry.
    fs::path blob(const std::string& name) const { return dir() / "blobs" / name; }
    json manifest() const { return json::parse(test::read_text(dir() / "track.json")); }

    // Replaces the manifest; returns the new one's digest.
    std::string rewrite(const json& manifest) const {
        // The digest is taken over exactly the text that is stored. A reader given the returned
        // digest passes the manifest's integrity check and gets as far as the edited value.
        const std::string text = manifest.dump();
        test::replace_file(dir() / "track.json", text);
        return sha256(text_bytes(text));
    }

private:
    // Must stay declared before digest: members are initialised in declaration order, and the
    // initialiser of digest already uses root_ through dir(). This is why the class returns to
    // public below instead of listing its public members together.
    test::TempDir root_;

public:
    std::string digest;
};

TEST(KnownProfile, AcceptsExactlyTheThreeCourseProfiles) {
    EXPECT_TRUE(known_profile("native-asset-graph-v1"));
    EXPECT_TRUE(known_profile(kCoursePackWithExtrasProfile));
    EXPECT_TRUE(known_profile(kCoursePackProfile));
    // The near misses show that the comparison is exact: a different first letter, a trailing
    // space and a missing last character are each refused, as is the empty string.
    for (const char* other : {"reviewed-racer-pack-v1", "", "Native-asset-graph-v1", "native-asset-graph-v1 ",
                              "native-asset-graph-v"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(known_profile(other));
    }
}

TEST(ValidateRecord, ChecksEachSectionAsTheGameLoadsIt) {
    const AssetBank& bank = *stock_bank(kV77);
    // Byte 18 of a texture record holds its frame count. The record is otherwise a stock one that
    // passes, so the refusal can come only from the zero written here.
    Bytes no_frames = copy(bank.record(4, 0));
    no_frames[18] = 0;
    // The first four bytes are the decoded size in little-endian order: 01 00 40 00 is 0x00400001,
    // or 4,194,305. The two bytes after them could never yield that much, but the size alone is
    // enough for the refusal.
    const Bytes huge_geometry{0x01, 0x00, 0x40, 0x00, 0x00, 0x00};  // decodes to 4 MiB + 1
    const Bytes no_sequences = copy(bank.record(39, 2));             // an instrument bank, not "S1"
    struct Case {
        std::uint32_t section;
        Bytes bytes;
        const char* sentence;
    };
    // The empty check comes before the section check: section 25 without bytes is reported as
    // empty, while the same section with a real stock record is reported as unallocated.
    const Case cases[] = {
        {4, {}, "Prepared content contains an empty record."},
        {25, {}, "Prepared content contains an empty record."},
        {2, copy(bank.record(2, 0)), kPassed},
        {4, copy(bank.record(4, 0)), kPassed},
        {4, no_frames, "Texture has no frames."},
        {12, copy(bank.record(12, 0)), kPassed},
        {12, copy(bank.record(4, 0)), "Sprite has an invalid frame count."},
        {21, Bytes{1}, kPassed},  // object maps, level headers and animations are checked where they are read
        {23, Bytes{1}, kPassed},
        {32, Bytes{1}, kPassed},
        {27, copy(bank.record(27, 0)), kPassed},
        {27, huge_geometry, "Compressed asset exceeds its engine allocation limit."},
        {29, copy(bank.record(29, 0)), kPassed},
        {39, copy(bank.record(39, 5)), kPassed},
        {39, no_sequences, "Unsupported or oversized audio sequence bank."},
        {25, copy(bank.record(25, 0)), kUnallocated},
        {30, copy(bank.record(30, 0)), kUnallocated},
        {34, copy(bank.record(34, 0)), kUnallocated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.section) + " of " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(error_of([&] { validate_record(c.section, c.bytes); }), c.sentence);
    }
}

TEST(TrackArtifact, ReadsBackTheTrackItsWriterStored) {
    const TrackMaterialization& track = prepared();
    // A profile other than the default is used, so that reading it back proves it was carried by
    // the manifest and not filled in by the reader.
    const Written written(track, std::string(kCoursePackProfile));
    const PreparedTrack read = read_track_artifact(written.dir(), written.digest, stock_bank(kV77));
    EXPECT_EQ(read.bank->digest, track.bank->digest);
    EXPECT_EQ(read.bank->parent, stock_bank(kV77));
    EXPECT_EQ(read.patch, kPatch);
    EXPECT_EQ(read.profile, kCoursePackProfile);
    EXPECT_EQ(read.manifest_sha256, written.digest);
    // Ties the metadata fields into tuples so that one comparison covers them all; a new metadata
    // field has to be added on both sides to be checked.
    EXPECT_EQ(std::tie(read.carrier, read.geometry, read.object_map, read.collectables, read.race_type,
                       read.vehicles, read.name, read.id),
              std::tie(track.carrier, track.geometry, track.object_map, track.collectables, track.race_type,
                       track.vehicles, track.name, track.id));
    EXPECT_TRUE(read.blockers.empty());

    // Only the replaced records are stored, one blob per content, under a
    // compact manifest naming its base and revision.
    const json manifest = written.manifest();
    // Dumping the parsed manifest without indentation must give the file's text byte for byte,
    // which proves that no whitespace is stored and that the keys are in the JSON library's order.
    EXPECT_EQ(test::read_text(written.dir() / "track.json"), manifest.dump());
    std::vector<std::string> keys;
    for (const auto& item : manifest.items()) keys.push_back(item.key());
    // The library's default object type sorts its keys, so the list is alphabetical and not in the
    // order of writing. It is also complete: a key added to or dropped from the manifest fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"adapter", "bank", "base", "carrier", "collectables", "geometry", "id",
                                              "name", "objects", "patch", "profile", "race_type", "records",
                                              "revision", "schema", "vehicles"}));
    EXPECT_EQ(manifest["schema"], 1);
    EXPECT_EQ(manifest["adapter"], 1);
    EXPECT_EQ(manifest["objects"], track.object_map);
    EXPECT_EQ(manifest["base"], revision_fingerprint(kV77));
    EXPECT_EQ(manifest["revision"], kV77);
    EXPECT_EQ(manifest["bank"], track.bank->digest);
    // An ASSERT and not an EXPECT, because the loop below indexes the manifest's records by the
    // track's count.
    ASSERT_EQ(manifest["records"].size(), track.records.size());
    std::set<std::string> digests;
    for (std::size_t i = 0; i < track.records.size(); ++i) {
        const json& entry = manifest["records"][i];
        const ByteSpan bytes = track.bank->record(track.records[i].section, track.records[i].record);
        // The descriptor is compared as a whole object, so an additional key in it fails as well
        // as a wrong value. Entries must also follow the order of track.records.
        EXPECT_EQ(entry, (json{{"section", track.records[i].section}, {"record", track.records[i].record},
                               {"digest", sha256(bytes)}, {"size", bytes.size()}}));
        digests.insert(sha256(bytes));
    }
    EXPECT_EQ(names_in(written.dir()), (std::set<std::string>{"blobs", "track.json"}));
    // Equal sets mean that no blob is missing and no stray file, such as a temporary one, is left
    // behind. Records with equal content fold into one digest here just as they share one blob on
    // disk.
    EXPECT_EQ(names_in(written.dir() / "blobs"), digests);

    // The artifact and its digest are intact; only the base differs. The manifest names the
    // fingerprint of "us.v77", so handing it a "us.v80" bank must be refused.
    EXPECT_EQ(error_of([&] { read_track_artifact(written.dir(), written.digest, stock_bank(kV80)); }), kRegenerate);
}

TEST(TrackArtifact, WriterRefusesBeforeCreatingAnything) {
    struct Case {
        const char* property;
        // An edit receives a valid track, patch digest and profile by reference and spoils one of
        // them. As the writer words these refusals alike, a second invalid value would hide which
        // one was caught.
        std::function<void(TrackMaterialization&, std::string& patch, std::string& profile)> edit;
    };
    const Case cases[] = {
        {"a course with a blocker", [](auto& t, auto&, auto&) { t.blockers = {"Geometry BSP axis is invalid."}; }},
        {"a bank scoped to another course", [](auto& t, auto&, auto&) { t.id = std::string(64, 'd'); }},
        {"an uppercase patch digest", [](auto&, auto& patch, auto&) { patch = std::string(64, 'A'); }},
        {"a patch digest of 63 characters", [](auto&, auto& patch, auto&) { patch.pop_back(); }},
        {"a profile no course is prepared under", [](auto&, auto&, auto& profile) { profile = "reviewed-racer-pack-v1"; }},
        {"no bank", [](auto& t, auto&, auto&) { t.bank.reset(); }},
        {"no asset directory", [](auto& t, auto&, auto&) { t.asset_directory.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const test::TempDir root;
        // A copy of the shared track. Resetting its bank or asset directory drops only the copy's
        // pointer and leaves prepared() usable for later cases.
        TrackMaterialization track = prepared();
        std::string patch = kPatch;
        std::string profile(kDefaultProfile);
        c.edit(track, patch, profile);
        EXPECT_EQ(error_of([&] { write_track_artifact(root / "course", track, patch, profile); }), kRefused);
        // The writer must check its arguments before it touches the disk; otherwise an empty
        // "course" directory would be left here.
        EXPECT_TRUE(fs::is_empty(root.path()));
    }

    const test::TempDir root;
    const auto write = [&](const fs::path& dir) {
        return error_of([&] { write_track_artifact(dir, prepared(), kPatch, std::string(kDefaultProfile)); });
    };
    // The writer creates only the last component of the path. A missing parent is refused, not
    // created.
    EXPECT_EQ(write(root / "missing" / "course"), kNotOrdinary);
    fs::create_directory(root / "parent");
    // The link leads to a real, empty directory, so the write would succeed if links were
    // followed. The check on "parent" below shows that nothing was written through it.
    fs::create_directory_symlink(root / "parent", root / "link");
    EXPECT_EQ(write(root / "link" / "course"), kNotOrdinary);
    EXPECT_TRUE(fs::is_empty(root / "parent"));
    fs::create_directory(root / "parent" / "course");
    // The directory is given a file so that the test can tell a refusal from a replacement: after
    // the failed write the note must be the only entry.
    test::write_file(root / "parent" / "course" / "note", "kept");
    EXPECT_EQ(write(root / "parent" / "course"), "Prepared content must not overwrite an existing directory.");
    EXPECT_EQ(names_in(root / "parent" / "course"), std::set<std::string>{"note"});
}

TEST(TrackArtifact, WriterStoresEachContentOnceAndStopsAtABadRecord) {
    Bytes texture = copy(stock_bank(kV77)->record(4, 20));
    gp::repaint_texture(texture);
    // Two keys share the same texture bytes, and the level header is included because the reader
    // requires one. That gives three manifest entries but only two blobs.
    const TrackMaterialization twins = course_2({{{4, 20}, texture}, {{4, 21}, texture}, {{23, 2}, stock_header(2)}});
    const Written written(twins);
    const json records = written.manifest()["records"];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["digest"], records[1]["digest"]);
    EXPECT_EQ(names_in(written.dir() / "blobs"),
              (std::set<std::string>{sha256(texture), sha256(stock_header(2))}));
    EXPECT_EQ(error_of([&] { read_track_artifact(written.dir(), written.digest, stock_bank(kV77)); }), kPassed);

    // Records are validated while they are stored: what came before stays,
    // and no manifest is written.
    struct Case {
        const char* property;
        // Replaces the track's list of keys but not its bank. Both lists begin with the valid
        // level header, so that one blob is stored before the second key is refused.
        std::vector<RecordKey> keys;
        const char* sentence;
    };
    const Case cases[] = {
        {"a key listed twice", {{23, 2}, {23, 2}}, "Invalid prepared record set."},
        {"a section no course replaces", {{23, 2}, {25, 2}}, kUnallocated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        TrackMaterialization track = course_2({{{23, 2}, stock_header(2)}});
        // Set after course_2 has derived the bank, so the bank stays valid and the fault lies in
        // the list alone.
        track.records = c.keys;
        const test::TempDir root;
        EXPECT_EQ(error_of([&] { write_track_artifact(root / "course", track, kPatch, std::string(kDefaultProfile)); }),
                  c.sentence);
        // The absence of track.json is what marks the artifact as incomplete, since the manifest
        // is written after the records.
        EXPECT_EQ(names_in(root / "course"), std::set<std::string>{"blobs"});
        EXPECT_EQ(names_in(root / "course" / "blobs"), std::set<std::string>{sha256(stock_header(2))});
    }
}

// What a reader is handed besides the directory.
struct ReadArguments {
    // A tamper may change these as well as the files: a case can pass another path, a bad digest
    // or an unsuitable base while the artifact on disk stays whole.
    fs::path dir;
    std::string digest;
    std::shared_ptr<const AssetBank> base;
};

using Tamper = std::function<void(const Written&, ReadArguments&)>;

// Edits the manifest and passes the new manifest's digest.
Tamper manifest_edit(std::function<void(json&)> edit) {
    // The edit is captured by value because the returned function is called long after this one
    // has returned; a reference to the parameter would dangle by then.
    return [edit](const Written& written, ReadArguments& read) {
        json manifest = written.manifest();
        edit(manifest);
        // Without the new digest every manifest edit would stop at the integrity check and none of
        // the later checks would be reached.
        read.digest = written.rewrite(manifest);
    };
}

Tamper set_key(const char* key, json value) {
    // Replaces the key if the manifest has it and adds it otherwise, which is how the "extra" case
    // gets its nested arrays in.
    return manifest_edit([key, value](json& manifest) { manifest[key] = value; });
}

// Edits the descriptor of the stored record (section, record).
Tamper entry_edit(RecordKey key, std::function<void(json&)> edit) {
    return manifest_edit([key, edit](json& manifest) {
        // A key that no stored record has leaves the manifest as it was. The read then succeeds
        // and the case fails on its expected sentence, so a mistyped key does not go unnoticed.
        for (json& entry : manifest["records"])
            if (entry["section"] == key.section && entry["record"] == key.record) edit(entry);
    });
}

// A blob replaced by other bytes under the same name.
Tamper blob_edit(RecordKey key, std::function<void(Bytes&)> edit) {
    // Neither the manifest nor its digest is updated, so the reader gets past both and meets the
    // change only when it checks the blob against its descriptor.
    return [key, edit](const Written& written, ReadArguments&) {
        const json manifest = written.manifest();
        for (const json& entry : manifest["records"]) {
            if (entry["section"] != key.section || entry["record"] != key.record) continue;
            const fs::path blob = written.blob(entry["digest"].get<std::string>());
            Bytes bytes = read_file(blob, kRecordBytes);
            edit(bytes);
            test::replace_file(blob, bytes);
        }
    };
}

TEST(TrackArtifact, ReaderRefusesEveryTamperedPart) {
    // The number of object maps is also the first index past the last one, which makes it the
    // smallest value out of range. It serves both the object map and the collectables, as both are
    // records of section 21.
    const std::uint32_t map_count = static_cast<std::uint32_t>(stock_bank(kV77)->record_count(21));
    struct Case {
        const char* property;
        Tamper tamper;
        std::string sentence;
    };
    // Limits are tested from both sides. 4,097 copies of a record stop at the count, while 4,096
    // pass it and fail as repeated keys. A size of 64 MiB passes the descriptor and fails only
    // against the shorter blob. Numbers are converted by the JSON library: 2.0 is read as 2,
    // whereas 1e30 throws.
    const Case cases[] = {
        // What the reader is handed, before it opens anything.
        {"a manifest digest of 63 characters", [](auto&, auto& r) { r.digest.pop_back(); }, kNeedsBase},
        {"an uppercase manifest digest",
         [](auto&, auto& r) { r.digest = std::string(64, 'A'); }, kNeedsBase},
        {"no base", [](auto&, auto& r) { r.base.reset(); }, kNeedsBase},
        {"a derived base", [](auto&, auto& r) { r.base = prepared().bank; }, kNeedsBase},
        // Shared conventions, as the track reader words them.
        {"an artifact directory that is a link",
         [](auto& w, auto& r) {
             r.dir = w.dir().parent_path() / "link";
             fs::create_directory_symlink(w.dir(), r.dir);
         },
         kNotOrdinary},
        {"a blobs directory that is a link",
         [](auto& w, auto&) {
             // The real directory is only moved aside and linked back under its old name. The
             // blobs stay reachable and unchanged, so the link itself is the one thing to refuse.
             fs::rename(w.dir() / "blobs", w.dir() / "real");
             fs::create_directory_symlink(w.dir() / "real", w.dir() / "blobs");
         },
         kNotOrdinary},
        {"a manifest that is a link",
         [](auto& w, auto&) {
             fs::rename(w.dir() / "track.json", w.dir() / "real.json");
             fs::create_symlink(w.dir() / "real.json", w.dir() / "track.json");
         },
         "Prepared manifest must not be a link."},
        {"one manifest byte changed",
         [](auto& w, auto&) {
             std::string text = test::read_text(w.dir() / "track.json");
             // The search text is 8 characters long, so adding 8 lands on the first character of
             // the name. Flipping its lowest bit keeps the length, and the digest passed to the
             // reader remains that of the old text.
             text[text.find("\"name\":\"") + 8] ^= 0x01;
             test::replace_file(w.dir() / "track.json", text);
         },
         "Prepared content manifest failed its integrity check."},
        {"a manifest nested nine containers deep",
         set_key("extra", json::array({json::array({json::array({json::array({json::array({json::array(
                          {json::array({json::array({json::array()})})})})})})})})),
         "Prepared content nesting exceeds its limit."},
        // Provenance.
        {"schema 2", set_key("schema", 2), kRegenerate},
        {"adapter 2", set_key("adapter", 2), kRegenerate},
        {"adapter \"1\"", set_key("adapter", "1"), kRegenerate},
        {"adapter 1.0 is the number 1", set_key("adapter", 1.0), kPassed},
        {"no schema", manifest_edit([](json& m) { m.erase("schema"); }), kRegenerate},
        {"another base", set_key("base", std::string(64, 'b')), kRegenerate},
        {"another revision", set_key("revision", kV80), kRegenerate},
        {"a profile no course is prepared under", set_key("profile", "reviewed-racer-pack-v1"), kNoAdapter},
        {"an uppercase patch digest", set_key("patch", std::string(64, 'A')), kNoAdapter},
        {"an empty profile", set_key("profile", ""), kText},
        // Course metadata.
        {"a name of 257 bytes", set_key("name", std::string(257, 'n')), kText},
        {"an id that is no digest", set_key("id", std::string(63, 'c') + "C"), kOutOfRange},
        {"a carrier past the level headers", set_key("carrier", stock_bank(kV77)->record_count(23)), kOutOfRange},
        {"geometry past the course geometry", set_key("geometry", stock_bank(kV77)->record_count(27)), kOutOfRange},
        {"an object map past the maps", set_key("objects", map_count), kOutOfRange},
        {"collectables past the maps", set_key("collectables", map_count), kOutOfRange},
        {"no vehicle", set_key("vehicles", 0), kOutOfRange},
        {"vehicle bit 8", set_key("vehicles", 8), kOutOfRange},
        {"race type 256", set_key("race_type", 256), kOutOfRange},
        {"a vehicle mask that is a string fails in the JSON library", set_key("vehicles", "3"), "type"},
        {"a carrier of 2.0 is carrier 2", set_key("carrier", 2.0), kPassed},
        {"a carrier of 1e30 fails in the JSON library", set_key("carrier", 1e30), "out of range"},
        // Records.
        {"no records", set_key("records", json::array()), kCount},
        {"records that are no array", set_key("records", json::object()), kCount},
        {"4,097 records", manifest_edit([](json& m) { m["records"] = json(std::vector<json>(4'097, m["records"][0])); }),
         kCount},
        {"4,096 records pass the count, then repeat a key",
         manifest_edit([](json& m) { m["records"] = json(std::vector<json>(4'096, m["records"][0])); }), kDescriptor},
        {"a record of 0 bytes", entry_edit({23, 2}, [](json& e) { e["size"] = 0; }), kDescriptor},
        {"a record of 64 MiB + 1 byte", entry_edit({23, 2}, [](json& e) { e["size"] = kRecordBytes + 1; }),
         kDescriptor},
        {"64 MiB passes the descriptor check, not the blob's",
         entry_edit({23, 2}, [](json& e) { e["size"] = kRecordBytes; }), kBlobIntegrity},
        {"a record size of 1e30 fails in the JSON library", entry_edit({23, 2}, [](json& e) { e["size"] = 1e30; }),
         "out of range"},
        {"a digest that is no digest", entry_edit({23, 2}, [](json& e) { e["digest"] = "level-header"; }),
         kDescriptor},
        {"a key stored twice",
         manifest_edit([](json& m) { m["records"].push_back(m["records"][0]); }), kDescriptor},
        {"a blob that is a link",
         [](auto& w, auto&) {
             const std::string name = w.manifest()["records"][0]["digest"];
             // Moved out of the blobs directory but with its bytes unchanged: a reader that
             // followed the link would find the right content and accept it.
             fs::rename(w.blob(name), w.dir() / "elsewhere");
             fs::create_symlink(w.dir() / "elsewhere", w.blob(name));
         },
         "Prepared assets must not be links."},
        // Special files, which are never waited on, and a path the kernel
        // resolves elsewhere.
        {"a manifest that is a FIFO",
         [](auto& w, auto&) {
             fs::remove(w.dir() / "track.json");
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does here. A reader that waited would hang the test instead of failing it.
             test::make_fifo(w.dir() / "track.json");
         },
         "The selected file could not be opened."},
        {"a blob that is a FIFO",
         [](auto& w, auto&) {
             const std::string name = w.manifest()["records"][0]["digest"];
             fs::remove(w.blob(name));
             test::make_fifo(w.blob(name));
         },
         "The selected file could not be opened."},
        {"an artifact of links reached through link/.., which leads to a clean copy",
         [](auto& w, auto& r) {
             const fs::path root = w.dir().parent_path();
             fs::create_directories(root / "elsewhere" / "sub");
             test::link_to_copy(w.dir(), root / "elsewhere" / "course");
             fs::create_directory_symlink(root / "elsewhere" / "sub", root / "link");
             // The kernel follows link to elsewhere/sub before it applies "..", so this path names
             // elsewhere/course. Shortening the text first would give root/course, another
             // directory, and the check would look at files other than those opened.
             r.dir = root / "link" / ".." / "course";
         },
         "Prepared manifest must not be a link."},
        {"a blob with other bytes", blob_edit({23, 2}, [](Bytes& b) { b[100] ^= 0x01; }), kBlobIntegrity},
        {"a blob shorter than its size", blob_edit({23, 2}, [](Bytes& b) { b.pop_back(); }), kBlobIntegrity},
        {"a stored record of a section no course replaces", entry_edit({4, 12}, [](json& e) { e["section"] = 25; }),
         kUnallocated},
        {"a record the stock bank does not have", entry_edit({4, 12}, [](json& e) { e["record"] = 5'000; }),
         "Unallocated legacy record ID cannot be mounted."},
        {"no level header",
         manifest_edit([](json& m) {
             json kept = json::array();
             // Drops the stored header although the base bank still has one for course 2. The
             // refusal shows that an inherited header is not accepted in its place.
             for (const json& e : m["records"])
                 if (e["section"] != 23) kept.push_back(e);
             m["records"] = kept;
         }),
         kNoHeader},
        {"a level header of another course", set_key("carrier", 3), kNoHeader},
        // The bank and its level header.
        {"another bank digest", set_key("bank", std::string(64, 'e')), "Prepared course bank identity does not match its assets."},
        {"geometry other than the header's", set_key("geometry", 3), kHeaderDisagrees},
        {"no object map where the header names one", set_key("objects", 0xFFFF), kHeaderDisagrees},
        {"collectables other than the header's", set_key("collectables", 1), kHeaderDisagrees},
        {"race type other than the header's", set_key("race_type", 0x41), kHeaderDisagrees},
        {"a vehicle the header's mask lacks", set_key("vehicles", 7), kHeaderDisagrees},
        {"fewer vehicles than the header's mask", set_key("vehicles", 1), kPassed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // Written anew for each case, because tampers move, remove and replace files and their
        // effects must not add up.
        const Written written(prepared());
        ReadArguments read{written.dir(), written.digest, stock_bank(kV77)};
        c.tamper(written, read);
        std::string sentence;
        try {
            sentence = error_of([&] { read_track_artifact(read.dir, read.digest, read.base); });
        } catch (const json::type_error&) {
            sentence = "type";
        } catch (const json::out_of_range&) {
            sentence = "out of range";
        }
        EXPECT_EQ(sentence, c.sentence);
    }
}

// A bare name is an artifact in the working directory, and a trailing
// separator names the directory before it.
TEST(TrackArtifact, WriterTakesABareNameAndATrailingSeparator) {
    const test::TempDir root;
    // Declared after root and therefore destroyed before it, so the working directory is given up
    // before the temporary directory goes away.
    const test::WorkingDirectory in_root(root.path());
    const std::pair<const char*, const char*> names[] = {{"bare", "bare"}, {"dir/", "dir"}};
    for (const auto& [name, directory] : names) {
        SCOPED_TRACE(name);
        const std::string digest = write_track_artifact(name, prepared(), kPatch, std::string(kDefaultProfile));
        // Read back through the full path, which shows where the artifact really landed, not
        // merely that the writer and reader treat the relative name alike.
        EXPECT_EQ(read_track_artifact(root / directory, digest, stock_bank(kV77)).id, prepared().id);
    }
    EXPECT_EQ(test::names_in(root.path()), (std::set<std::string>{"bare", "dir"}));
}

// Written tracks whose level header is checked against their metadata.
TEST(TrackArtifact, ReaderChecksTheLevelHeaderAgainstTheCourse) {
    struct Case {
        const char* property;
        // Edits the header bytes and the course's metadata together, so that a case can make them
        // agree or differ. Byte 78 of the header is the vehicle mask, and bytes 186 and 187 are
        // the object map.
        std::function<void(Bytes& header, TrackMaterialization&)> edit;
        const char* sentence;
    };
    // The course's vehicles must be a subset of the header's mask. Vehicles 3 over mask 1 ask for
    // bit 2, which the mask lacks; vehicles 1 over mask 7 ask for nothing beyond it.
    const Case cases[] = {
        {"the stock header as it stands", [](Bytes&, auto&) {}, kPassed},
        {"a header of 195 bytes", [](Bytes& h, auto&) { h.resize(195); }, kHeaderDisagrees},
        {"a header of 196 bytes", [](Bytes& h, auto&) { h.resize(196); }, kPassed},
        {"vehicles 3 over a mask of 1", [](Bytes& h, auto& t) { h[78] = 1; t.vehicles = 3; }, kHeaderDisagrees},
        {"vehicles 1 over a mask of 7", [](Bytes& h, auto& t) { h[78] = 7; t.vehicles = 1; }, kPassed},
        // 65535 is no object map, however few maps the stock bank has.
        {"no object map", [](Bytes& h, auto& t) { h[186] = h[187] = 0xFF; t.object_map = 0xFFFF; }, kPassed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Bytes header = stock_header(2);
        // Holds only the two fields a case may change. The header has to be final before course_2
        // puts it into the bank, so the track itself does not exist yet when the edit runs.
        TrackMaterialization metadata;
        metadata.vehicles = gp::stock_level_header(kV77, 2).vehicles;
        metadata.object_map = gp::stock_level_header(kV77, 2).object_map;
        c.edit(header, metadata);
        TrackMaterialization track = course_2({{{23, 2}, header}});
        // course_2 filled in the stock values, so the edited ones are put in place before the
        // track is written.
        track.vehicles = metadata.vehicles;
        track.object_map = metadata.object_map;
        // The writer stores even the 195-byte header without complaint, so the refusals expected
        // below come from the reader.
        const Written written(track);
        EXPECT_EQ(error_of([&] { read_track_artifact(written.dir(), written.digest, stock_bank(kV77)); }), c.sentence);
    }
}

// All stored records together hold at most 256 MiB, counted per entry.
TEST(TrackArtifact, ReaderBoundsTheStoredBytes) {
    const Written written(prepared());
    json manifest = written.manifest();
    // Kept from the original manifest because the record list is about to be replaced; its blob
    // stays on disk and remains valid.
    json header_entry;
    for (const json& entry : manifest["records"])
        if (entry["section"] == 23) header_entry = entry;
    // One blob of the largest size allowed for a record. Four entries can share it, so the test
    // writes 64 MiB to reach a total of 256 MiB.
    const Bytes big(kRecordBytes, 0);
    const std::string name = sha256(big);
    test::write_file(written.blob(name), big);
    json four = json::array();
    // Section 21 is used because its content is not examined when the record is validated, so a
    // blob of zeros passes. Different record numbers keep the keys unique.
    for (std::uint32_t record = 0; record < 4; ++record)
        four.push_back({{"section", 21}, {"record", record}, {"digest", name}, {"size", kRecordBytes}});
    manifest["records"] = four;
    // 4 * 64 MiB is exactly 256 MiB and still allowed. The read therefore goes on to the next
    // thing wrong, the missing level header.
    EXPECT_EQ(error_of([&] { read_track_artifact(written.dir(), written.rewrite(manifest), stock_bank(kV77)); }),
              kNoHeader);
    // The header would cure the failure above, but its few bytes take the total past 256 MiB, so
    // the refusal now concerns the descriptor. Counting the shared blob only once would leave the
    // total far below the limit.
    manifest["records"].push_back(header_entry);
    EXPECT_EQ(error_of([&] { read_track_artifact(written.dir(), written.rewrite(manifest), stock_bank(kV77)); }),
              kDescriptor);
}

}  // namespace
}  // namespace zuv::mods

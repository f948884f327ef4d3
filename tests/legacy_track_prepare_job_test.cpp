// The prepare job end to end: reviews staged by the test build's worker from
// patches made with the xdelta3 tool, filed under the SHA-256 of their
// "review.json" as the game runtime files them, then prepared by the same
// worker in both modes, every artifact read back over a stock bank of its
// own; and, in-process where a test has to steer the run (cancelling, a
// receipt at its size limit), the promise that a failed run leaves no output
// directory behind.
#include "mods/legacy_track_prepare_job.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_artifact.h"
#include "mods/legacy_track_artifact.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_packages.h"
#include "tests/gamepak/synthetic_racers.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"
#include "tests/support/worker_job.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
namespace gp = test::gamepak;
using nlohmann::json;
using test::keys_of;
using test::names_in;
using test::no_vehicles;
using test::Pack;
using test::racers_changed;
using test::read_bytes;
using test::stock_bank;
using test::stock_game_pak_file;
using test::stock_image;
using test::TempDir;
using Job = test::WorkerJob;

// The same two names pick the source image of the fixtures and are compared with the "revision"
// values in the receipts.
constexpr const char* kV77 = "us.v77";
constexpr const char* kV80 = "us.v80";
// The operation given to the worker decides the receipt's shape: here courses give a "tracks" list
// under adapter 1, racers a "characters" list under adapter 2.
constexpr const char* kCourses = "prepare-tracks";
constexpr const char* kCharacters = "prepare-characters";
constexpr const char* kCourseStage = "Preparing scoped course assets";
constexpr const char* kCharacterStage = "Preparing additive character assets";
// Expected as the details of the first course and of the Night Rider racer; the catalogue pack's
// racer carries that pack's single note instead.
constexpr const char* kDefaultDetails = "Asset-only conversion; native game behaviour is retained.";
constexpr const char* kAdapter = "Character content requires the additive racer adapter.";
constexpr const char* kV11Only = "This mod uses a v 1.1-only 2D asset with no v 1.0 equivalent.";
constexpr const char* kOutOfRange = "Prepared course metadata is out of range.";
constexpr const char* kNoGamePak = "Track preparation needs its imported source Game Pak.";
constexpr const char* kNotOrdinary = "Track preparation requires ordinary private directories.";
constexpr const char* kIdentity = "Invalid saved import review identity.";
constexpr const char* kState = "Unsupported saved review state.";
constexpr const char* kPackageCount = "Invalid saved package count.";
constexpr const char* kCancelled = "Track preparation cancelled. No active content changed.";
constexpr const char* kReceiptBudget = "Prepared catalogue receipt exceeds its budget.";
// 1,024 times 1,024 bytes, and inclusive: a receipt of exactly this size is still written.
constexpr std::size_t kReceiptLimit = 1'048'576;

// ---------------------------------------------------------------------------
// Images, patches and reviews

// Course geometry grown by a segment of this many triangles.
constexpr std::uint32_t kNewSegment = 5;

// Unwraps with value(), so a name or revision without a variant throws here instead of handing an
// empty description to the tests.
gp::Description named(std::string_view name, std::string_view revision) {
    return gp::named_variant(name, revision).value();
}

// Racer 3 changed as "racer-3-vertices" changes it, in a package of its own
// assets: course 5 grown too.
gp::Description night_rider_again() {
    // The racer is the one "Night Rider" changes, but growing course 5 makes the whole patch
    // different. The job therefore has to recognise the repeated racer by its own id; the digest
    // of the patch would not reveal it.
    gp::Description d = racers_changed({3});
    gp::grow_course(d, 5, kNewSegment);
    return d;
}

// A review the import staged, filed under its digest as the game runtime
// files it.
struct Review {
    // The last component of this path is the digest of "review.json", and the receipt's "review"
    // field is compared with it, so a copy under another name is another review to the job.
    fs::path dir;
    // The parsed text of "review.json". Tests that need a different review edit a copy of this
    // value and file it again; the file on disk stays as it was staged.
    json document;

    // Counts from 0, while the lists in Reviews count from 1: package(2) of `two_revisions` is "No
    // Vehicles". An index past the end throws.
    const json& package(std::size_t i) const { return document.at("packages").at(i); }
};

// Imports the packs (one ZIP, in this order) against both Game Paks and
// files the review in `parent`.
Review stage_review(const std::vector<Pack>& packs, const fs::path& parent) {
    // The ZIP is needed for the import alone and goes with this directory at the end of the call.
    // The filed review lies in `parent`, which the caller has to keep for as long as it uses
    // `dir`.
    const TempDir inputs;
    Review review;
    review.dir = test::import_review(test::zip_packs(inputs.path(), packs), parent);
    review.document = json::parse(test::read_text(review.dir / "review.json"));
    return review;
}

// A copy of a filed review with its "review.json" replaced by `document`,
// filed anew in `parent` as the runtime would file it.
fs::path refiled(const Review& review, const json& document, const fs::path& parent) {
    // Callers pass a fresh directory for each call, because fs::copy without an overwrite option
    // throws if files of an earlier copy still lie under this fixed name.
    const fs::path copy = parent / "copy";
    fs::copy(review.dir, copy, fs::copy_options::recursive);
    // The new text has a new SHA-256, so the copy must be filed under a new name. Left under the
    // old one it would be refused as a changed review, before the job reached the check a case is
    // aimed at.
    test::replace_file(copy / "review.json", document.dump(2));
    return test::file_review(copy, parent);
}

// A stored patch is named by its own digest, so the package must belong to the review in
// `review_dir`; a package of another review names a file that need not be there.
fs::path stored_patch(const fs::path& review_dir, const json& package) {
    return review_dir / "patches" / (package.at("patch_sha256").get<std::string>() + ".xdelta");
}

// Every track entry's artifact, read back over a stock bank of its own
// revision, is the course the entry names, over the bank it names.
void expect_tracks_read_back(const fs::path& content, const json& tracks) {
    for (const json& entry : tracks) {
        SCOPED_TRACE(entry.dump());
        const std::string revision = entry.at("revision");
        // The directory comes from "storage" and not from "id": the two are equal in the course's
        // own revision and differ once the course is carried to the other one.
        const PreparedTrack back = read_track_artifact(content / entry.at("storage").get<std::string>(),
                                                       entry.at("artifact"), stock_bank(revision));
        EXPECT_EQ(back.id, entry.at("id"));
        EXPECT_EQ(back.name, entry.at("name"));
        // Ties the receipt to the bytes on disk: the bank rebuilt from the artifact must have the
        // digest the receipt promised.
        EXPECT_EQ(back.bank->digest, entry.at("bank"));
        EXPECT_EQ(back.carrier, entry.at("carrier"));
    }
}

// Unlike a course, a character entry has no "storage" key; its directory is named by the id
// itself. The stock bank is again the one of the entry's revision.
void expect_characters_read_back(const fs::path& content, const json& characters) {
    for (const json& entry : characters) {
        SCOPED_TRACE(entry.dump());
        const std::string revision = entry.at("revision");
        const PreparedCharacter back = read_character_artifact(content / entry.at("id").get<std::string>(),
                                                               entry.at("artifact"), *stock_bank(revision));
        EXPECT_EQ(back.id, entry.at("id"));
        EXPECT_EQ(back.name, entry.at("name"));
        EXPECT_EQ(back.behaviour, entry.at("behaviour"));
    }
}

// The directory name of a course carried to the revision it was not made for: the hash of the id,
// a colon and the revision, such as "<id>:us.v80". In its own revision the course lies under its
// bare id, so both preparations can stand side by side in one output directory.
std::string storage_for(const std::string& id, const std::string& revision) {
    return sha256(text_bytes(id + ":" + revision));
}

// ---------------------------------------------------------------------------
// Reviews shared by the whole file

struct Reviews {
    // Must stay the first member: members are initialised in the order of their declaration, and
    // each review below is staged into this directory. Destruction runs the other way round, so
    // the directory outlives the reviews.
    TempDir dir;
    // 1 "Pack": course 2 grown and racer 3 changed, against us.v77.
    Review course_and_racer = stage_review({{"Pack.xdelta", named("course-and-racer-pack", kV77)}}, dir.path());
    // 1 as above; 2 "Inserted": course 3 shows a texture only us.v80 has,
    // against us.v80; 3 "No Vehicles": course 4 allows no vehicle, against us.v77.
    Review two_revisions = stage_review({{"Pack.xdelta", named("course-and-racer-pack", kV77)},
                                         {"Inserted.xdelta", named("course-inserted-texture", kV80)},
                                         {"No Vehicles.xdelta", no_vehicles()}},
                                        dir.path());
    // Against us.v77:
    //   1 "Night Rider"        racer 3 changed
    //   2 "Twin Pack"          racers 0 and 6 changed
    //   3 "Night Rider Again"  racer 3 changed as in 1, and course 5 grown
    //   4 "Refused"            racer 3 changed, its third vehicle header too
    //   5 "Catalogue"          the catalogue's restricted pack: racer 5 named "Only Racer"
    Review characters = stage_review(
        {{"Night Rider.xdelta", racers_changed({3})},
         {"Twin Pack.xdelta", racers_changed({0, 6})},
         {"Night Rider Again.xdelta", night_rider_again()},
         {"Refused.xdelta", gp::racer_variant(kV77, 3, gp::RacerChange::header_byte)},
         {"Catalogue.xdelta", named("catalogue-restricted", kV77)}},
        dir.path());
};

// A function-local static, so the imports run once, at the first use, and a test run that needs
// none of these reviews does not stage them. The result is const and shared, so a test that wants
// a damaged review has to work on a copy.
const Reviews& reviews() {
    static const Reviews shared;
    return shared;
}

// ---------------------------------------------------------------------------
// Through the worker

TEST(PrepareTracksWorker, OneRevisionPreparesEachCourseUnderItsIdAndBlocksTheRacers) {
    const Review& review = reviews().course_and_racer;
    Job job;
    ASSERT_EQ(job.run(review.dir, {stock_game_pak_file(kV77)}, kCourses), 0);
    EXPECT_FALSE(fs::exists(job.dir() / "failure.json"));
    // Reports count packages, not what is in them: this package holds a course and a racer and
    // gives one line. "patch" counts from 1.
    EXPECT_EQ(job.progress(), (std::vector<json>{{{"count", 1}, {"patch", 1}, {"stage", kCourseStage}}}));

    const json receipt = job.receipt();
    const json& package = review.package(0);
    const json& course = package.at("tracks").at(0);
    const std::string id = course.at("id");
    // The key set is compared as a whole, so a key added to the receipt fails here just as a
    // missing one does.
    EXPECT_EQ(keys_of(receipt), (std::set<std::string>{"adapter", "blocked", "enabled", "review", "schema", "tracks"}));
    EXPECT_EQ(receipt.at("adapter"), 1);
    EXPECT_EQ(receipt.at("enabled"), false);
    EXPECT_EQ(receipt.at("schema"), 1);
    EXPECT_EQ(receipt.at("review"), review.dir.filename().string());
    ASSERT_EQ(receipt.at("tracks").size(), 1u);
    const json& entry = receipt.at("tracks").at(0);
    // The course's own values come from the job's analysis, which the review recorded too.
    EXPECT_EQ(entry.at("id"), id);
    EXPECT_EQ(entry.at("storage"), id);
    EXPECT_EQ(entry.at("revision"), kV77);
    EXPECT_EQ(entry.at("name"), course.at("name"));
    EXPECT_EQ(entry.at("carrier"), course.at("carrier"));
    EXPECT_EQ(entry.at("vehicles"), course.at("vehicles"));
    EXPECT_EQ(entry.at("race_type"), course.at("race_type"));
    EXPECT_EQ(entry.at("patch"), package.at("patch_sha256"));
    EXPECT_EQ(entry.at("details"), kDefaultDetails);
    // Nine of the eleven keys are checked above; the other two are "artifact" and "bank", which
    // the read-back at the end of this test uses.
    EXPECT_EQ(keys_of(entry).size(), 11u);
    // A racer met in courses mode is reported instead of ending the job. Its default name counts
    // from 1, so racer 3 is "Custom Racer 4".
    EXPECT_EQ(receipt.at("blocked"), json::array({{{"name", "Custom Racer 4"}, {"reason", kAdapter}}}));
    // Listing the output directory as a whole also catches working files or directories the job
    // failed to clear away.
    EXPECT_EQ(names_in(job.content()), (std::set<std::string>{id, "prepared.json"}));
    expect_tracks_read_back(job.content(), receipt.at("tracks"));
}

TEST(PrepareTracksWorker, BothRevisionsPrepareEveryCourseTwiceAndBlockWhatOneCannotCarry) {
    const Review& review = reviews().two_revisions;
    Job job;
    // Game Paks in either order: entries come in ascending revision order.
    ASSERT_EQ(job.run(review.dir, {stock_game_pak_file(kV80), stock_game_pak_file(kV77)}, kCourses), 0);
    const json receipt = job.receipt();
    const std::string grown = review.package(0).at("tracks").at(0).at("id");
    const std::string inserted = review.package(1).at("tracks").at(0).at("id");

    // Id, revision and storage name in the order the receipt must have: by package, then by
    // revision. "Inserted" has a single row because its course is prepared for us.v80 alone.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {grown, kV77, grown},  // its own revision: the course id
        {grown, kV80, storage_for(grown, kV80)},
        {inserted, kV80, inserted},
    };
    const json& tracks = receipt.at("tracks");
    // Asserted, not just expected, because the loop below indexes `tracks` by the positions of
    // `expected`.
    ASSERT_EQ(tracks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [id, revision, storage] = expected[i];
        // std::tie takes lvalues, so the strings are read by reference with get_ref;
        // get<std::string>() would yield temporaries that it cannot bind.
        EXPECT_EQ(std::tie(tracks[i].at("id").get_ref<const std::string&>(),
                           tracks[i].at("revision").get_ref<const std::string&>(),
                           tracks[i].at("storage").get_ref<const std::string&>()),
                  std::tie(id, revision, storage))
            << i;
    }
    // Course 3 cannot go to us.v77: blocked with that revision, after the
    // first package's racer, and no directory of its us.v77 storage name.
    // Course 4's artifacts were written for both revisions, refused when read
    // back, and removed.
    const json& refused = review.package(2).at("tracks").at(0);
    // A blocked course also names its id and revision, since the same course may be refused for
    // one revision and prepared for the other. A blocked racer has just a name and a reason.
    const auto blocked_course = [](const json& course, const char* revision, const char* reason) {
        return json{{"id", course.at("id")}, {"name", course.at("name")}, {"revision", revision}, {"reason", reason}};
    };
    // The order matters to the comparison: package order first, and for the course refused twice
    // us.v77 before us.v80.
    const json blocked = json::array({{{"name", "Custom Racer 4"}, {"reason", kAdapter}},
                                      blocked_course(review.package(1).at("tracks").at(0), kV77, kV11Only),
                                      blocked_course(refused, kV77, kOutOfRange),
                                      blocked_course(refused, kV80, kOutOfRange)});
    EXPECT_EQ(receipt.at("blocked"), blocked);
    // Three entries, three directories: neither storage name of course 4 may remain, nor the
    // us.v77 name of course 3.
    EXPECT_EQ(names_in(job.content()),
              (std::set<std::string>{grown, storage_for(grown, kV80), inserted, "prepared.json"}));
    expect_tracks_read_back(job.content(), tracks);
    // Three packages give three reports, although two Game Paks were handed over: carrying a
    // course to a second revision is not reported separately.
    EXPECT_EQ(job.progress().size(), 3u);
}

TEST(PrepareCharactersWorker, PreparesEachRacerOnceUnderItsDisplayName) {
    const Review& review = reviews().characters;
    Job job;
    ASSERT_EQ(job.run(review.dir, {stock_game_pak_file(kV77)}, kCharacters), 0);
    const json receipt = job.receipt();
    EXPECT_EQ(keys_of(receipt),
              (std::set<std::string>{"adapter", "blocked", "characters", "enabled", "review", "schema"}));
    EXPECT_EQ(receipt.at("adapter"), 2);
    const std::vector<json> lines = job.progress();
    // The refused package and the one that repeats a racer are reported too, so there are five
    // lines for four characters.
    ASSERT_EQ(lines.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i], (json{{"count", 5}, {"patch", i + 1}, {"stage", kCharacterStage}}));

    struct Expected {
        // Index into the review's packages, counted from 0, which gives the patch digest the entry
        // must carry.
        std::size_t package;
        std::string name;
        std::uint32_t behaviour;
    };
    // One racer takes the display name; two put it in front; a catalogue
    // name is no "Custom Racer"; package 3's racer is package 1's.
    const std::vector<Expected> expected = {
        {0, "Night Rider", 3}, {1, "Twin Pack - Custom Racer 1", 0}, {1, "Twin Pack - Custom Racer 7", 6},
        {4, "Only Racer", 5}};
    const json& characters = receipt.at("characters");
    ASSERT_EQ(characters.size(), expected.size());
    // Gathers the ids for the listing of the output directory below, where each racer must have
    // one directory of that name.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const json& entry = characters[i];
        const json& package = review.package(expected[i].package);
        // Compared whole, as for courses. There is no "storage", "carrier" or "bank" here.
        EXPECT_EQ(keys_of(entry), (std::set<std::string>{"artifact", "behaviour", "details", "id", "name", "patch",
                                                         "revision", "vehicles"}));
        EXPECT_EQ(entry.at("name"), expected[i].name);
        EXPECT_EQ(entry.at("behaviour"), expected[i].behaviour);
        EXPECT_EQ(entry.at("patch"), package.at("patch_sha256"));
        EXPECT_EQ(entry.at("revision"), kV77);
        EXPECT_EQ(entry.at("vehicles"), 7);
        ids.insert(entry.at("id"));
    }
    // The catalogue pack's only note (its changed executable) is its details.
    EXPECT_EQ(characters[0].at("details"), kDefaultDetails);
    ASSERT_EQ(review.package(4).at("notes").size(), 1u);
    EXPECT_EQ(characters[3].at("details"), review.package(4).at("notes").at(0));

    // Package 3 holds the very racer of package 1: no entry, nothing blocked.
    EXPECT_EQ(prepare_character(stock_image(kV77), gp::build(night_rider_again()), std::string(64, '0'), 3).id,
              characters[0].at("id"));

    // The expected reason is taken from a direct call with the same image, not spelled out here.
    // That checks that the job passes the refusal on word for word, and leaves its wording to
    // prepare_character.
    const std::string refusal = test::error_of([] {
        prepare_character(stock_image(kV77), gp::build(gp::racer_variant(kV77, 3, gp::RacerChange::header_byte)),
                          std::string(64, '0'), 3);
    });
    // One racer that is refused costs its own entry and nothing else: the packages before and
    // after it are still prepared.
    EXPECT_EQ(receipt.at("blocked"), (json::array({{{"name", "Custom Racer 4"}, {"reason", refusal}}})));
    // The receipt lies beside the racers' directories, so with its name added the set is the
    // complete expected listing.
    ids.insert("prepared.json");
    EXPECT_EQ(names_in(job.content()), ids);
    expect_characters_read_back(job.content(), characters);
}

TEST(PrepareCharactersWorker, TheDisplayNameRule) {
    // The first package of the characters review alone: one racer, Custom Racer 4.
    const Review& review = reviews().characters;
    // Editing the saved document is enough to vary the name, as the job reads it from there; the
    // patch need not be imported again for each case.
    json single = review.document;
    single["packages"] = json::array({review.package(0)});
    struct Case {
        const char* property;
        // An optional around the JSON value keeps "no such key" apart from any value the key might
        // hold.
        std::optional<json> display_name;  // none: the key is absent
        std::string name;                  // empty: the job ends
    };
    const std::string longest(120, 'x');
    // Lengths are in bytes: each accented letter of the UTF-8 case counts as two. The last "e" of
    // that text is a literal of its own, because directly after \xA9 it would be read as one more
    // hex digit of the escape.
    const Case cases[] = {
        {"a text of 1 to 120 bytes replaces the name", json("Night Rider"), "Night Rider"},
        {"120 bytes are the longest", json(longest), longest},
        {"bytes from 0x80 on pass", json("Nuit \xC3\xA9toil\xC3\xA9" "e"), "Nuit \xC3\xA9toil\xC3\xA9" "e"},
        {"121 bytes leave the name", json(longest + "x"), "Custom Racer 4"},
        {"a tab leaves the name", json("Night\tRider"), "Custom Racer 4"},
        {"an empty text leaves the name", json(""), "Custom Racer 4"},
        {"no display name leaves the name", std::nullopt, "Custom Racer 4"},
        {"a number ends the job", json(7), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        TempDir work;
        // Starts from the untouched single-package document, so no case sees the edit of the one
        // before it.
        json document = single;
        if (c.display_name) {
            document["packages"][0]["display_name"] = *c.display_name;
        } else {
            document["packages"][0].erase("display_name");
        }
        Job job;
        const fs::path source = refiled(review, document, work.path());
        const int exit_code = job.run(source, {stock_game_pak_file(kV77)}, kCharacters);
        if (c.name.empty()) {
            EXPECT_EQ(exit_code, 1);
            // The message is the JSON library's own and starts with a tag naming the exception, so
            // a part of it is searched for instead of comparing the whole text.
            EXPECT_NE(job.failure().find("type must be string, but is number"), std::string::npos) << job.failure();
            EXPECT_FALSE(fs::exists(job.content()));
            continue;
        }
        // The failure text is printed with the exit code, since without it a failing case would
        // not say which check stopped the job.
        ASSERT_EQ(exit_code, 0) << job.failure();
        const json characters = job.receipt().at("characters");
        ASSERT_EQ(characters.size(), 1u);
        EXPECT_EQ(characters[0].at("name"), c.name);
        expect_characters_read_back(job.content(), characters);  // the artifact carries it too
    }
}

// Every way the job ends before its receipt, through a request or a review
// directory the game runtime would never hand over; after each the failure
// report holds the sentence and no output directory is left behind.
TEST(PrepareWorker, RefusesWhatTheRuntimeWouldNeverHandOver) {
    const Review& review = reviews().course_and_racer;
    const json& package = review.package(0);
    struct Request {
        // A string, so that a trailing "/" or a "link/.." goes into the request exactly as the
        // case wrote it.
        std::string source;
        std::vector<fs::path> roms;
    };
    using Setup = std::function<Request(const fs::path& work)>;
    // Edits the document and files it under the digest of the new text. The review is then
    // consistent in itself, and the refusal must come from the edited value, not from the check of
    // the digest.
    const auto tampered = [&review](std::function<void(json&)> edit) -> Setup {
        // `edit` is captured by value because the returned setup runs long after this call has
        // ended. `review` may be a reference, as it belongs to the shared reviews.
        return [&review, edit](const fs::path& work) {
            json document = review.document;
            edit(document);
            return Request{refiled(review, document, work).string(), {stock_game_pak_file(kV77)}};
        };
    };
    // The opposite of `tampered`: the copy keeps the original directory name whatever `edit` does.
    // A change to "review.json" therefore contradicts the name, while a change to the patches
    // leaves the review itself intact.
    const auto copy_of = [](const Review& original, std::function<void(const fs::path& copy)> edit,
                            std::vector<fs::path> roms) -> Setup {
        // `original` is held by reference and read when the case runs, so it must outlive the
        // table; the callers pass shared reviews.
        return [&original, edit, roms](const fs::path& work) {
            const fs::path copy = work / original.dir.filename();
            fs::copy(original.dir, copy, fs::copy_options::recursive);
            edit(copy);
            return Request{copy.string(), roms};
        };
    };
    const auto in_copy = [&](std::function<void(const fs::path& copy)> edit) {
        return copy_of(review, std::move(edit), {stock_game_pak_file(kV77)});
    };
    // Flips the lowest bit of the last byte. The file keeps its name and length, so nothing but
    // its content can give it away.
    const auto alter_patch = [](const json& altered) {
        return [altered](const fs::path& copy) {
            Bytes bytes = read_bytes(stored_patch(copy, altered));
            bytes.back() ^= 0x01;
            test::replace_file(stored_patch(copy, altered), bytes);
        };
    };
    // For cases about the Game Paks alone: the filed review is used in place and the working
    // directory stays unused.
    const auto with_roms = [&review](std::vector<fs::path> roms) -> Setup {
        return [&review, roms](const fs::path&) { return Request{review.dir.string(), roms}; };
    };
    // Gives `depth` arrays inside one another: nested(1) is [] and nested(3) is [[[]]], the loop
    // running depth - 1 times. Set under a key of the document, the outermost array is one level
    // below the top and the innermost `depth` levels below. That puts 24 on the limit and 25 past
    // it.
    const auto nested = [](int depth) {
        json value = json::array();
        for (int level = 1; level < depth; ++level) value = json::array({value});
        return value;
    };
    // Built once by a lambda called on the spot. The directory is static so that the image is
    // still there when the case at the end of the table runs; a plain local would go when the
    // lambda returns.
    const fs::path not_retail = [] {
        static const TempDir dir;
        test::write_file(dir / "patched.z64", gp::build(named("course-and-racer-pack", kV77)));
        return dir / "patched.z64";
    }();
    // The same path nine times is enough, because the list is refused for its length.
    const std::vector<fs::path> nine(9, stock_game_pak_file(kV77));

    struct Case {
        const char* property;
        // Called from the loop with the case's own working directory. Building the table therefore
        // touches no files for the cases.
        Setup setup;
        const char* sentence;  // nullptr: the job commits
    };
    const Case cases[] = {
        {"no Game Pak", with_roms({}), kNoGamePak},
        {"nine Game Paks: the request check comes first", with_roms(nine), "Invalid Game Pak list."},
        {"a trailing separator: the last component is empty",
         [&review](const fs::path&) { return Request{review.dir.string() + "/", {stock_game_pak_file(kV77)}}; },
         kIdentity},
        {"a directory named by uppercase hex",
         [&review](const fs::path& work) {
             std::string name = review.dir.filename().string();
             // The cast to unsigned char comes first because std::toupper is undefined for
             // negative values other than EOF, and plain char may be signed.
             for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             fs::copy(review.dir, work / name, fs::copy_options::recursive);
             return Request{(work / name).string(), {stock_game_pak_file(kV77)}};
         },
         kIdentity},
        {"the review directory a link to the filed one",
         [&review](const fs::path& work) {
             // The link has the right digest as its name and leads to a valid review, so being a
             // link is the one thing to refuse.
             fs::create_directory_symlink(review.dir, work / review.dir.filename());
             return Request{(work / review.dir.filename()).string(), {stock_game_pak_file(kV77)}};
         },
         kNotOrdinary},
        {"no patches directory", in_copy([](const fs::path& copy) { fs::remove_all(copy / "patches"); }),
         kNotOrdinary},
        {"one byte of review.json changed",
         in_copy([](const fs::path& copy) {
             std::string text = test::read_text(copy / "review.json");
             // Swaps a letter for its capital, so the text is still valid JSON of the same length,
             // and the digest in the directory name is what no longer fits. The text must occur in
             // the file: npos as an index would be out of range.
             text[text.find("awaiting-review")] = 'A';
             test::replace_file(copy / "review.json", text);
         }),
         "The saved import review has changed."},
        {"review.json a link to an identical file",
         in_copy([](const fs::path& copy) {
             // The file moves out of the review and a link takes its place. Its content and digest
             // are unchanged, so a check that merely hashed what it read would let this pass.
             fs::rename(copy / "review.json", copy.parent_path() / "review.json");
             fs::create_symlink(copy.parent_path() / "review.json", copy / "review.json");
         }),
         kIdentity},
        {"a value 25 levels below the top", tampered([&](json& d) { d["nesting"] = nested(25); }),
         "Import review nesting exceeds its limit."},
        {"an empty array 24 levels below passes", tampered([&](json& d) { d["nesting"] = nested(24); }), nullptr},
        {"\"schema\" 1.0 passes", tampered([](json& d) { d["schema"] = 1.0; }), nullptr},
        {"\"schema\" \"1\"", tampered([](json& d) { d["schema"] = "1"; }), kState},
        {"another state", tampered([](json& d) { d["state"] = "reviewed"; }), kState},
        {"\"runtime_activated\" 0", tampered([](json& d) { d["runtime_activated"] = 0; }), kState},
        {"no packages", tampered([](json& d) { d["packages"] = json::array(); }), kPackageCount},
        {"33 packages",
         tampered([&package](json& d) { d["packages"] = std::vector<json>(33, package); }),
         kPackageCount},
        {"an uppercase patch identity",
         tampered([](json& d) {
             // get_ref gives access to the stored string, so the loop changes the document in
             // place; a copy from get<std::string>() would leave the document as it was.
             std::string& digest = d["packages"][0]["patch_sha256"].get_ref<std::string&>();
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }),
         "Invalid saved patch identity."},
        {"the stored patch a link to an identical file",
         in_copy([&package](const fs::path& copy) {
             const fs::path patch = stored_patch(copy, package);
             // As with "review.json", the bytes behind the link still match the digest in its
             // name; what must be refused is the link.
             fs::rename(patch, copy.parent_path() / "patch.xdelta");
             fs::create_symlink(copy.parent_path() / "patch.xdelta", patch);
         }),
         "Saved patches must not be links."},
        {"the stored patch a FIFO, which is never waited on",
         in_copy([&package](const fs::path& copy) {
             fs::remove(stored_patch(copy, package));
             // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a
             // job that opened it that way would hang instead of failing.
             test::make_fifo(stored_patch(copy, package));
         }),
         "The selected file could not be opened."},
        {"a FIFO as the Game Pak",
         [&review](const fs::path& work) {
             test::make_fifo(work / "game.z64");
             return Request{review.dir.string(), {work / "game.z64"}};
         },
         "The selected file could not be opened."},
        {"the review reached through link/..: judged and read where its name leads, at its links",
         [&review](const fs::path& work) {
             // "link/.." leads to "elsewhere" for the kernel, which holds a
             // copy of the review; the name itself leads to "filed", whose
             // review.json and patches are links to that copy.
             const fs::path filed = work / "filed" / review.dir.filename();
             // "sub" exists to give the link a target whose parent is "elsewhere": for the kernel
             // "filed/link/.." is then "elsewhere", while by name it is "filed".
             fs::create_directories(work / "elsewhere" / "sub");
             fs::create_directory(work / "filed");
             fs::copy(review.dir, filed, fs::copy_options::recursive);
             // Makes the two readings tell apart: through the kernel's route the job would find
             // ordinary files and succeed, by name it meets the links. The refusal below thus
             // shows which directory was judged.
             test::link_to_copy(filed, work / "elsewhere" / review.dir.filename());
             fs::create_directory_symlink(work / "elsewhere" / "sub", work / "filed" / "link");
             // operator/ of a path does not resolve "..", so the component is still in the text
             // the request carries.
             return Request{(work / "filed" / "link" / ".." / review.dir.filename()).string(),
                            {stock_game_pak_file(kV77)}};
         },
         kIdentity},
        {"the stored patch altered", in_copy(alter_patch(package)), "The saved patch failed its integrity check."},
        {"the second package's patch altered, after the first package's courses were written",
         copy_of(reviews().two_revisions, alter_patch(reviews().two_revisions.package(1)),
                 {stock_game_pak_file(kV77), stock_game_pak_file(kV80)}),
         "The saved patch failed its integrity check."},
        {"no Game Pak of the package's revision", with_roms({stock_game_pak_file(kV80)}),
         "Import the exact source revision before preparing this content."},
        {"a patch that no longer decodes against its revision",
         [&](const fs::path& work) {
             // The patch was made against us.v77. Both Game Paks are handed over, so the named
             // revision is available and the job gets as far as decoding the patch against the
             // wrong image.
             json document = review.document;
             document["packages"][0]["source_revision"] = kV80;
             return Request{refiled(review, document, work).string(),
                            {stock_game_pak_file(kV77), stock_game_pak_file(kV80)}};
         },
         "This patch no longer matches the verified source Game Pak."},
        {"a third Game Pak that is not retail, both revisions known",
         with_roms({stock_game_pak_file(kV77), stock_game_pak_file(kV80), not_retail}),
         "The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first."},
        {"an altered asset identity",
         tampered([](json& d) { d["packages"][0]["asset_sha256"] = std::string(64, 'a'); }),
         "Reconstructed content no longer matches the saved review."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        TempDir work;
        const Request request = c.setup(work.path());
        // A fresh job for each case, so an output directory or failure report left by one cannot
        // be mistaken for the result of the next.
        Job job;
        const int exit_code = job.run(request.source, request.roms, kCourses);
        // The accepted cases sit right beside a refused one and must prepare the review's single
        // course as usual, which shows that the limit is not set too tight.
        if (c.sentence == nullptr) {
            EXPECT_EQ(exit_code, 0) << job.failure();
            EXPECT_EQ(job.receipt().at("tracks").size(), 1u);
            continue;
        }
        EXPECT_EQ(exit_code, 1);
        EXPECT_EQ(job.failure(), c.sentence);
        // The promise common to these failures, whether the job stopped at the request or after it
        // had already written courses.
        EXPECT_FALSE(fs::exists(job.content()));
    }
}

// A request reached through "link/.." is read, and its outputs are made,
// checked and read back, where its name leads: the run is the run of the
// request named directly, and nothing appears where the link leads.
TEST(PrepareWorker, ARequestPathThroughALinkAndDotDotIsOneDirectory) {
    const Review& review = reviews().course_and_racer;
    // The reference run: the same review and Game Pak under a request path without links.
    Job direct;
    ASSERT_EQ(direct.run(review.dir, {stock_game_pak_file(kV77)}, kCourses), 0) << direct.failure();

    TempDir work;
    fs::create_directories(work / "named" / "job");
    fs::create_directories(work / "elsewhere" / "sub");
    // Must exist though it stays empty: if the worker followed the kernel's route, its outputs
    // could be created here and would be seen by the last check.
    fs::create_directories(work / "elsewhere" / "job");
    fs::create_directory_symlink(work / "elsewhere" / "sub", work / "named" / "link");
    // The request lies in "named/job" alone, so a worker that opened the path as the kernel
    // resolves it would not find it.
    test::write_request(work / "named" / "job" / "request.json", review.dir, {stock_game_pak_file(kV77)}, kCourses);
    // The worker is started directly because its argument has to contain the "link/.." that is
    // under test.
    const test::ProgramResult run = test::run_program(
        {ZUV_SYNTHETIC_WORKER, (work / "named" / "link" / ".." / "job" / "request.json").native()}, work.path());
    EXPECT_EQ(run.exit_code, 0);
    // Joined so that one check covers both streams: a successful worker prints nothing.
    EXPECT_EQ(run.out + run.err, "");
    const fs::path content = work / "named" / "job" / "content";
    // Equal as text, so the receipt must not depend on where the job's directory lies.
    EXPECT_EQ(test::read_text(content / "prepared.json"), test::read_text(direct.content() / "prepared.json"));
    // The absence of "failure.json" from this listing is part of the check.
    EXPECT_EQ(names_in(work / "named" / "job"), (std::set<std::string>{"content", "progress.jsonl", "request.json"}));
    EXPECT_TRUE(fs::is_empty(work / "elsewhere" / "job"));
}

TEST(PrepareWorker, LeavesAnExistingOutputDirectoryAsItWas) {
    Job job;
    // Made before the run, so this directory is not the job's own. The removal of outputs after a
    // failure must not reach it.
    fs::create_directory(job.content());
    test::write_file(job.content() / "earlier.json", "{}");
    EXPECT_EQ(job.run(reviews().course_and_racer.dir, {stock_game_pak_file(kV77)}, kCharacters), 1);
    EXPECT_EQ(job.failure(), "Refusing to overwrite prepared content.");
    // The listing shows that nothing was added, the text below that the earlier file was not
    // rewritten.
    EXPECT_EQ(names_in(job.content()), std::set<std::string>{"earlier.json"});
    EXPECT_EQ(test::read_text(job.content() / "earlier.json"), "{}");
}

// A run that prepares nothing still commits its receipt.
TEST(PrepareWorker, AReviewWithNothingPreparableCommitsAnEmptyList) {
    TempDir dir;
    // One review holds just a racer and the other just a course; each is run in the mode that
    // prepares the other kind.
    const Review racer_only = stage_review({{"Racer.xdelta", racers_changed({3})}}, dir.path());
    const Review course_only = stage_review({{"Inserted.xdelta", named("course-inserted-texture", kV80)}}, dir.path());
    struct Case {
        const char* property;
        // A reference to one of the two locals above, which outlive the table.
        const Review& review;
        const char* operation;
        std::vector<fs::path> roms;
        json receipt;
    };
    // Builds the whole receipt of a run without results. `key` is the mode's list, "tracks" or
    // "characters", and is always empty here, while `blocked` differs between the cases.
    const auto receipt = [](const Review& review, std::uint32_t adapter, const char* key, json blocked) {
        return json{{"adapter", adapter}, {"blocked", std::move(blocked)},         {key, json::array()},
                    {"enabled", false},   {"review", review.dir.filename().string()}, {"schema", 1}};
    };
    const Case cases[] = {
        {"racers in courses mode are blocked", racer_only, kCourses, {stock_game_pak_file(kV77)},
         receipt(racer_only, 1, "tracks", {{{"name", "Custom Racer 4"}, {"reason", kAdapter}}})},
        {"courses in characters mode leave no trace", course_only, kCharacters, {stock_game_pak_file(kV80)},
         receipt(course_only, 2, "characters", json::array())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Job job;
        ASSERT_EQ(job.run(c.review.dir, c.roms, c.operation), 0) << job.failure();
        // Comparing complete documents also pins what must not be there, such as a blocked entry
        // for the course in characters mode.
        EXPECT_EQ(job.receipt(), c.receipt);
        EXPECT_EQ(names_in(job.content()), std::set<std::string>{"prepared.json"});
    }
}

// The catalogue rows' notes join to exactly 4,096 bytes, the empty one
// between two spaces, and to one byte more.
TEST(PrepareWorker, DetailsHoldAtMost4096Bytes) {
    TempDir dir;
    const Review at_limit = stage_review({{"Notes.xdelta", named("catalogue-notes-at-limit", kV77)}}, dir.path());
    const Review over_limit = stage_review({{"Notes.xdelta", named("catalogue-notes-over-limit", kV77)}}, dir.path());
    Job job;
    ASSERT_EQ(job.run(at_limit.dir, {stock_game_pak_file(kV77)}, kCourses), 0) << job.failure();
    const json tracks = job.receipt().at("tracks");
    ASSERT_EQ(tracks.size(), 1u);
    const std::string details = tracks[0].at("details");
    EXPECT_EQ(details.size(), 4096u);
    // 2,047 + 2 + 2,047 = 4,096. Both spaces are separators: one before and one after the empty
    // note, which is joined like the others and not skipped.
    EXPECT_EQ(details, std::string(2047, 'a') + "  " + std::string(2047, 'b'));

    Job over;
    // Notes that are too long end the job as a whole; the course is not merely listed as blocked.
    EXPECT_EQ(over.run(over_limit.dir, {stock_game_pak_file(kV77)}, kCourses), 1);
    EXPECT_EQ(over.failure(), "Compatibility notes exceed their limit.");
    EXPECT_FALSE(fs::exists(over.content()));
}

// ---------------------------------------------------------------------------
// In-process

using Operation = void (*)(const fs::path&, const std::vector<fs::path>&, const fs::path&, const ProgressCallback&);
// Both functions have the same signature, which lets the tests run one set of checks over courses
// and racers.
constexpr Operation kOperations[] = {&prepare_imported_tracks, &prepare_imported_characters};

// Through the worker nine paths never get this far; called directly, the
// job refuses them as it refuses none.
TEST(PrepareJob, NeedsOneToEightGamePaks) {
    TempDir dir;
    for (Operation operation : kOperations) {
        // The counts just outside the accepted range of 1 to 8.
        for (std::size_t count : {0u, 9u}) {
            SCOPED_TRACE(count);
            const std::vector<fs::path> roms(count, stock_game_pak_file(kV77));
            // The last argument is an empty callback: a caller that wants no progress need not
            // supply one.
            EXPECT_EQ(test::error_of([&] { operation(reviews().course_and_racer.dir, roms, dir / "content", {}); }),
                      kNoGamePak);
            EXPECT_FALSE(fs::exists(dir / "content"));
        }
    }
}

TEST(PrepareJob, CancellingRemovesWhatTheFirstPackageWrote) {
    TempDir dir;
    const fs::path content = dir / "content";
    std::vector<Progress> reports;
    // What the first package left, seen at the second report: its racer's
    // directory, and whether the manifest (written last) was there.
    std::vector<std::pair<std::string, bool>> written;
    // Returning true lets the job go on and false cancels it. The report for a package comes
    // before the work on it, so at the second report the first package is finished and the second
    // has left nothing yet.
    const ProgressCallback progress = [&](const Progress& p) {
        reports.push_back(p);
        if (p.patch < 2) return true;
        // Looks into the output directory while the job is still running, which is why this test
        // needs a direct call and not the worker.
        for (const fs::directory_entry& entry : fs::directory_iterator(content))
            written.emplace_back(entry.path().filename(), fs::is_regular_file(entry.path() / "character.json"));
        return false;
    };
    EXPECT_EQ(test::error_of([&] {
                  prepare_imported_characters(reviews().characters.dir, {stock_game_pak_file(kV77)}, content, progress);
              }),
              kCancelled);
    // The second report is the last one: once the callback has returned false, the remaining three
    // packages are not announced.
    ASSERT_EQ(reports.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i].patch, i + 1);
        EXPECT_EQ(reports[i].count, 5u);
        EXPECT_EQ(reports[i].stage, kCharacterStage);
    }
    // Makes sure the final check means something: a finished racer was really there to be removed.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(digest_valid(written[0].first));
    EXPECT_TRUE(written[0].second);
    EXPECT_FALSE(fs::exists(content));
}

// A receipt of exactly 1 MiB is written and one byte more ends the job. The
// bulk is two packages of the catalogue's racer with the long name, each a
// blocked entry; four one-racer packages take display names whose lengths
// settle the last bytes.
TEST(PrepareJob, TheReceiptHoldsAtMostOneMiB) {
    constexpr std::size_t kLongPackages = 2;
    constexpr std::size_t kNamedRacers = 4;
    TempDir dir;
    // Package 0 of the review is the one with the long name; packages 1 to 4 change racers 0 to 3.
    std::vector<Pack> packs{{"Long.xdelta", named("catalogue-long-racer-name", kV77)}};
    for (std::uint32_t racer = 0; racer < kNamedRacers; ++racer)
        packs.push_back({"Racer " + std::to_string(racer) + ".xdelta", racers_changed({racer})});
    const Review review = stage_review(packs, dir.path());

    struct Run {
        std::string error;
        // Stays 0 when the job failed, since there is then no receipt to measure.
        std::uintmax_t size = 0;  // of the receipt, when it was written
        json receipt;
    };
    // The display names hold `display_bytes` in all, spread evenly.
    const auto prepare = [&](std::size_t display_bytes) {
        json document = review.document;
        json& packages = document["packages"];
        packages = json::array();
        // The same package twice: the receipt gets a blocked entry, with the long name, for each
        // occurrence, although both refer to one stored patch.
        for (std::size_t i = 0; i < kLongPackages; ++i) packages.push_back(review.package(0));
        for (std::size_t i = 0; i < kNamedRacers; ++i) {
            json package = review.package(1 + i);
            // The remainder goes to the first racers, one byte each: 10 bytes over four racers
            // give 3, 3, 2 and 2. A share has to be 1 to 120 bytes to be used as the name.
            const std::size_t share = display_bytes / kNamedRacers + (i < display_bytes % kNamedRacers ? 1 : 0);
            package["display_name"] = std::string(share, 'd');
            packages.push_back(std::move(package));
        }
        TempDir work;
        const fs::path content = work / "content";
        Run run;
        run.error = test::error_of([&] {
            prepare_imported_characters(refiled(review, document, work.path()), {stock_game_pak_file(kV77)},
                                        content, {});
        });
        if (fs::exists(content / "prepared.json")) {
            run.size = fs::file_size(content / "prepared.json");
            run.receipt = json::parse(test::read_text(content / "prepared.json"));
        }
        // Checked on each run: the output directory exists exactly when the job succeeded, also
        // when the failure comes as late as writing the receipt.
        EXPECT_EQ(fs::exists(content), run.error == "(no error)");
        return run;
    };

    // One byte for each racer, the shortest display names that still replace the default ones;
    // empty names would leave "Custom Racer 1" and so on in the receipt.
    const Run shortest = prepare(kNamedRacers);
    ASSERT_EQ(shortest.error, "(no error)");
    const json& blocked = shortest.receipt.at("blocked");
    ASSERT_EQ(blocked.size(), kLongPackages);
    // The length is that of the complete name, so the job must not have shortened it; the size
    // calculation below counts on these bytes.
    EXPECT_EQ(blocked[0].at("name").get<std::string>().size(), gp::kLongRacerNameBytes);
    EXPECT_EQ(shortest.receipt.at("characters").size(), kNamedRacers);
    // Cannot wrap below zero: a first receipt over the limit would have failed the run, and the
    // assertion on its error would have ended the test.
    const std::size_t missing = kReceiptLimit - shortest.size;
    // Each name can grow from 1 byte to 120, that is by 119, so the four can make up 476 bytes at
    // most.
    ASSERT_LE(missing, kNamedRacers * 119) << "the fixture's long racer name no longer brings the receipt near 1 MiB";

    // The letter "d" needs no escaping in JSON, so each byte added to a display name adds one byte
    // to the receipt. That is how the size can be brought to the limit exactly.
    const Run exact = prepare(kNamedRacers + missing);
    EXPECT_EQ(exact.error, "(no error)");
    EXPECT_EQ(exact.size, kReceiptLimit);
    // Differs from the run before by a single letter in one name, so the size of the receipt is
    // what decides between success and failure.
    const Run over = prepare(kNamedRacers + missing + 1);
    EXPECT_EQ(over.error, kReceiptBudget);
}

}  // namespace
}  // namespace zuv::mods

// The "import" operation end to end: patches made by the xdelta3 tool and
// archives made by the zip tool, imported by the test build's worker process;
// and, in-process where a test has to steer the run (cancelling, the byte
// budget, names no request can carry), the transaction's promise that a
// failed import leaves no staging directory behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "mods/legacy_mod_dependencies.h"
#include "mods/legacy_mod_process.h"
#include "mods/legacy_mod_stage.h"
#include "tests/gamepak/hostile_directories.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/support/noise_image.h"
#include "tests/support/raw_zip.h"
#include "tests/support/test_support.h"
#include "tests/support/vcdiff_layout.h"
#include "tests/support/worker_job.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
namespace gp = test::gamepak;
using nlohmann::json;
using test::keys_of;
using test::names_in;
using test::read_bytes;
using test::TempDir;
using test::xdelta3_patch;
using Job = test::WorkerJob;

constexpr const char* kCancelled = "Import cancelled. No library or save changes were made.";
constexpr const char* kNoMatch =
    "No imported original Game Pak satisfied the patch checksum. Import its required revision; chained patches "
    "need an explicit recipe.";
constexpr const char* kNothingDecoded =
    "None of these patches could be decoded with the imported original Game Paks. No content was installed.";
constexpr const char* kOverBudget = "Converted package exceeds the 256 MiB transaction limit.";
constexpr const char* kNoGamePak = "Select an imported original Game Pak before importing patches.";
constexpr const char* kNoStaging = "A generated staging directory is required.";
constexpr const char* kBadParent = "The private staging parent must already exist and must not be a link.";
constexpr const char* kNotOriginal =
    "The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first.";
constexpr const char* kVerifying = "Verifying patch source and checksum";
constexpr std::uint64_t kBudget = 268'435'456;

// ---------------------------------------------------------------------------
// Patched images, patches and archives

// Course geometry grown by a segment of this many triangles.
constexpr std::uint32_t kNewSegment = 4;

void rename_course(gp::Description& d, std::uint32_t course, std::string_view name) {
    Bytes record(24, 0);
    std::copy(name.begin(), name.end(), record.begin());
    d.records[25][course] = record;
}

// A new course geometry and a new course name for course 2.
gp::Description course_pack() {
    gp::Description d = gp::stock_description("us.v77");
    gp::grow_course(d, 2, kNewSegment);
    rename_course(d, 2, "Harbour Loop");
    return d;
}

// The same assets over different executable bytes below the directory.
gp::Description course_pack_edition() {
    gp::Description d = course_pack();
    d.edits.push_back({0x2000, Bytes(8, 0x5E)});
    return d;
}

// Racer 4's first vehicle model grows a vertex (over the other revision).
gp::Description racer_pack() {
    gp::Description d = gp::stock_description("us.v80");
    gp::grow_model(d, gp::racer_headers(4)[0]);
    return d;
}

// Course 6 gets new geometry and course 4's level header becomes a copy of
// course 6's: two courses, one header content, which is a changed record too.
gp::Description shared_headers() {
    gp::Description d = gp::stock_description("us.v77");
    gp::grow_course(d, 6, kNewSegment);
    d.records[23][4] = d.records[23][6];
    return d;
}

// An image that is not an original: a patch made against it copies bytes
// that no original holds.
gp::Description foreign_source() {
    gp::Description d = gp::stock_description("us.v77");
    d.edits.push_back({0x3000, test::noise_image(4096, 7)});
    return d;
}

// `members` (name, bytes) in this order, archived by the zip tool with their
// names as given (directories included, no directory entries).
void zip_archive(const fs::path& archive, const std::vector<std::pair<std::string, Bytes>>& members) {
    TempDir dir;
    std::vector<std::string> argv{ZUV_ZIP_TOOL, "-q", "-X", "-D", archive.string()};
    for (const auto& [name, bytes] : members) {
        fs::create_directories((dir / name).parent_path());
        test::write_file(dir / name, bytes);
        argv.push_back(name);
    }
    const test::ProgramResult run = test::run_program(argv, dir.path());
    if (run.exit_code != 0) throw std::runtime_error("zip failed: " + run.err);
}

// The same patch, `total` bytes long: its application header (which the
// decoder reads past) is replaced by one of `fill` bytes. The patch grows
// as far as a test needs and still makes exactly the same image.
Bytes padded_patch(ByteSpan patch, std::size_t total, std::uint8_t fill) {
    const test::VcdiffHeader file = test::read_vcdiff_header(patch);
    Bytes head(patch.begin(), patch.begin() + 4);
    head.push_back(file.indicator | 0x04);
    if (file.secondary_id >= 0) head.push_back(static_cast<std::uint8_t>(file.secondary_id));
    const ByteSpan windows = patch.subspan(file.windows);
    for (std::size_t length_bytes = 1; length_bytes <= 5; ++length_bytes) {
        if (total < head.size() + length_bytes + windows.size()) break;
        const std::size_t header = total - head.size() - length_bytes - windows.size();
        Bytes out = head;
        test::append_vcdiff_integer(out, header);
        if (out.size() != head.size() + length_bytes) continue;
        out.resize(out.size() + header, fill);
        out.insert(out.end(), windows.begin(), windows.end());
        return out;
    }
    throw std::runtime_error("no application header gives that patch size");
}

// A ZIP member deflated at the fastest level (the padding is all one byte).
test::ZipMember fast_deflated_member(std::string name, ByteSpan bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    Bytes data(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = data.data();
    stream.avail_out = static_cast<uInt>(data.size());
    const int status = deflate(&stream, Z_FINISH);
    data.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    test::ZipMember member{.name = std::move(name), .data = std::move(data), .method = 8};
    member.crc = test::crc_of(bytes);
    member.compressed_size = static_cast<std::uint32_t>(member.data.size());
    member.uncompressed_size = static_cast<std::uint32_t>(bytes.size());
    return member;
}

// ---------------------------------------------------------------------------
// Reading a staging directory back

struct StagedFile {
    std::uint64_t size = 0;
    unsigned mode = 0;
};

// Every regular file below `root`, by relative path.
std::map<std::string, StagedFile> files_below(const fs::path& root) {
    std::map<std::string, StagedFile> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) throw std::runtime_error("lstat failed");
        if (!S_ISREG(info.st_mode)) continue;
        files[fs::relative(entry.path(), root).string()] = {static_cast<std::uint64_t>(info.st_size),
                                                           static_cast<unsigned>(info.st_mode & 07777)};
    }
    return files;
}

// Everything below `root`, directories included, for "nothing changed".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string());
    return names;
}

// "Verifying patch source and checksum" reports per patch number.
std::map<std::uint32_t, int> attempts_per_patch(const std::vector<Progress>& reports) {
    std::map<std::uint32_t, int> attempts;
    for (const Progress& p : reports)
        if (p.stage == kVerifying) ++attempts[p.patch];
    return attempts;
}

std::vector<Progress> as_reports(const std::vector<json>& lines) {
    std::vector<Progress> reports;
    for (const json& line : lines)
        reports.push_back({line.at("patch").get<std::uint32_t>(), line.at("count").get<std::uint32_t>(),
                           line.at("stage").get<std::string>()});
    return reports;
}

// ---------------------------------------------------------------------------
// Fixtures shared by the whole file: the originals on disk and the patches.

struct Fixtures {
    TempDir dir;
    Bytes v77 = gp::synthetic_image("us.v77");
    Bytes v80 = gp::synthetic_image("us.v80");
    Bytes course = gp::build(course_pack());
    Bytes edition = gp::build(course_pack_edition());
    Bytes racer = gp::build(racer_pack());
    Bytes shared = gp::build(shared_headers());
    Bytes course_patch = xdelta3_patch(v77, course);
    Bytes edition_patch = xdelta3_patch(v77, edition);
    Bytes racer_patch = xdelta3_patch(v80, racer);
    Bytes shared_patch = xdelta3_patch(v77, shared);
    // Makes a patched course from an image no original matches.
    Bytes foreign_patch = [] {
        gp::Description target = foreign_source();
        gp::grow_course(target, 5, kNewSegment);
        return xdelta3_patch(gp::build(foreign_source()), gp::build(target));
    }();

    fs::path v77_file = dir / "us.v77.z64";
    fs::path v80_file = dir / "us.v80.z64";
    fs::path v77_swapped_file = dir / "us.v77.v64";
    fs::path course_file = dir / "Night Rider.xdelta";
    fs::path foreign_file = dir / "foreign.xdelta";
    fs::path patched_rom_file = dir / "patched.z64";

    Fixtures() {
        test::write_file(v77_file, v77);
        test::write_file(v80_file, v80);
        test::write_file(v77_swapped_file, gp::in_byte_order(v77, gp::ByteOrder::pairs_swapped));
        test::write_file(course_file, course_patch);
        test::write_file(foreign_file, foreign_patch);
        test::write_file(patched_rom_file, course);
    }
};

const Fixtures& fixtures() {
    static const Fixtures shared;
    return shared;
}

// ---------------------------------------------------------------------------
// Through the worker

TEST(StageImportWorker, StagesASinglePatchFile) {
    const Fixtures& f = fixtures();
    Job job;
    ASSERT_EQ(job.run(f.course_file, {f.v77_file}), 0);
    EXPECT_FALSE(fs::exists(job.dir() / "failure.json"));

    // Every stage once, in order; one decode attempt found the source.
    const std::vector<std::tuple<int, int, std::string>> expected = {
        {0, 0, "Matching original Game Paks"},
        {0, 0, "Reading and checking archive"},
        {1, 1, "Decoding patch against verified Game Paks"},
        {1, 1, kVerifying},
        {1, 1, "Finding tracks and checking dependencies"},
        {1, 1, "Preparing import review"},
    };
    const std::vector<json> lines = job.progress();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [patch, count, stage] = expected[i];
        EXPECT_EQ(lines[i], (json{{"count", count}, {"patch", patch}, {"stage", stage}})) << i;
    }

    json review = job.review();
    const std::string digest = sha256(f.course_patch);
    EXPECT_EQ(review["failures"], json::array());
    ASSERT_EQ(review["packages"].size(), 1u);
    json& package = review["packages"][0];
    EXPECT_EQ(package["display_name"], "Night Rider");
    EXPECT_EQ(package["source_revision"], "us.v77");
    EXPECT_EQ(package["patch_sha256"], digest);
    EXPECT_EQ(package["editions"], json::array({digest}));
    EXPECT_EQ(names_in(job.content() / "patches"), std::set<std::string>{digest + ".xdelta"});
    EXPECT_TRUE(read_bytes(job.content() / "patches" / (digest + ".xdelta")) == f.course_patch);
}

TEST(StageImportWorker, FindsPatchesMadeAgainstAnotherByteOrderOnALaterAttempt) {
    const Fixtures& f = fixtures();
    struct Case {
        const char* property;
        Bytes source;  // the author's copies of the original and of the patched image
        Bytes target;
        std::vector<fs::path> roms;
        int attempts;
        const char* revision;
    };
    const Case cases[] = {
        {"16-bit pairs swapped: the second attempt", gp::in_byte_order(f.v77, gp::ByteOrder::pairs_swapped),
         gp::in_byte_order(f.course, gp::ByteOrder::pairs_swapped), {f.v77_file}, 2, "us.v77"},
        // Revisions are tried in id order whatever the order of the Game Paks.
        {"32-bit words reversed, the later revision: the sixth attempt",
         gp::in_byte_order(f.v80, gp::ByteOrder::words_reversed),
         gp::in_byte_order(f.racer, gp::ByteOrder::words_reversed), {f.v80_file, f.v77_file}, 6, "us.v80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Job job;
        const fs::path patch = job.dir() / "swapped.xdelta";
        test::write_file(patch, xdelta3_patch(c.source, c.target));
        ASSERT_EQ(job.run(patch, c.roms), 0);
        const std::vector<Progress> reports = as_reports(job.progress());
        EXPECT_EQ(attempts_per_patch(reports), (std::map<std::uint32_t, int>{{1, c.attempts}}));
        json review = job.review();
        ASSERT_EQ(review["packages"].size(), 1u);
        EXPECT_EQ(review["packages"][0]["source_revision"], c.revision);
    }
}

TEST(StageImportWorker, APatchThatDecodesNowhereLeavesNoStagingDirectory) {
    const Fixtures& f = fixtures();
    Job job;
    EXPECT_EQ(job.run(f.foreign_file, {f.v77_file, f.v80_file}), 1);
    EXPECT_EQ(test::read_text(job.dir() / "failure.json"), (json{{"error", kNothingDecoded}}.dump()));
    EXPECT_FALSE(fs::exists(job.content()));
    // The transaction did run (and was rolled back): every attempt was made.
    const std::vector<Progress> reports = as_reports(job.progress());
    EXPECT_EQ(attempts_per_patch(reports), (std::map<std::uint32_t, int>{{1, 6}}));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, "Preparing import review");
}

TEST(StageImportWorker, HostileDirectorySearchesStageTheDirectoryEachCandidateCheckFinds) {
    // Images whose directory search meets costly candidates below 2 MiB:
    // about ten thousand in 64 MiB images, each failing only after reading
    // twenty tables of 65,536 entries, below the course pack's directory;
    // and the decoys, a few candidates with nineteen sound tables of 65,534
    // entries, no two reading the same span, before or after it. Every
    // candidate is judged and the course pack is staged from its directory.
    using gp::CandidateTables;
    const auto hostile = [](CandidateTables tables) {
        gp::HostileShape shape;
        shape.tables = tables;
        return shape;
    };
    struct Case {
        const char* name;
        gp::HostileShape shape;
    };
    const Case cases[] = {
        {"shared tables", hostile(CandidateTables::shared)},
        {"shifted tables", hostile(CandidateTables::shifted)},
        {"a different failing table per candidate", hostile(CandidateTables::failing_in_turn)},
        {"14 decoys before the directory", gp::decoys_before_directory()},
        {"the directory first, 20 decoys after it", gp::decoys_after_directory()},
    };
    const Fixtures& f = fixtures();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        const fs::path patch = job.dir() / "hostile.xdelta";
        test::write_file(patch, xdelta3_patch(f.v77, gp::hostile_image(course_pack(), c.shape), {"-S", "none"}));
        ASSERT_EQ(job.run(patch, {f.v77_file}), 0);
        ASSERT_TRUE(fs::exists(job.content() / "review.json"));
        const json review = job.review();
        ASSERT_EQ(review["packages"].size(), 1u);
        const json& tracks = review["packages"][0]["tracks"];
        ASSERT_EQ(tracks.size(), 1u);
        EXPECT_EQ(tracks[0]["name"], "Harbour Loop");
        EXPECT_EQ(tracks[0]["static_dependencies"]["blockers"], json::array());
    }
}

// One archive exercising most of the review at once, imported once.
//   1 "mods/Night Rider.xdelta"   course 2 (new geometry and name), us.v77
//   2 130 ASCII bytes + ".xdelta" racer 4, us.v80
//   3 "mods/foreign.xdelta"       matches no original
//   4 117 "x", two "é", "tail"    courses 4 and 6 sharing one header, us.v77
//   5 "mods/Night Rider 2.xdelta" the assets of 1 over other executable bytes
class StagedArchive : public testing::Test {
protected:
    struct Package {
        const Bytes* source;
        const Bytes* target;
        const Bytes* patch;
    };

    struct Import {
        Job job;
        std::vector<std::string> names;
        std::vector<const Bytes*> patches;
        std::vector<Package> packages;
        fs::path archive;
        int exit_code = -1;
    };

    static const Import& imported() {
        static const std::unique_ptr<const Import> result = [] {
            const Fixtures& f = fixtures();
            auto run = std::make_unique<Import>();
            run->names = {"mods/Night Rider.xdelta", std::string(130, 'L') + ".xdelta", "mods/foreign.xdelta",
                          std::string(117, 'x') + "\xC3\xA9\xC3\xA9tail.xdelta", "mods/Night Rider 2.xdelta"};
            run->patches = {&f.course_patch, &f.racer_patch, &f.foreign_patch, &f.shared_patch, &f.edition_patch};
            run->packages = {{&f.v77, &f.course, &f.course_patch},
                             {&f.v80, &f.racer, &f.racer_patch},
                             {&f.v77, &f.shared, &f.shared_patch}};
            std::vector<std::pair<std::string, Bytes>> members;
            for (std::size_t i = 0; i < run->names.size(); ++i) members.emplace_back(run->names[i], *run->patches[i]);
            run->archive = run->job.dir() / "mods.zip";
            zip_archive(run->archive, members);
            run->exit_code = run->job.run(run->archive, {f.v77_file, f.v80_file});
            return std::unique_ptr<const Import>(std::move(run));
        }();
        return *result;
    }

    void SetUp() override { ASSERT_EQ(imported().exit_code, 0) << imported().job.failure(); }

    static const Job& job() { return imported().job; }
    static std::string digest(std::size_t patch) { return sha256(*imported().patches.at(patch)); }
};

TEST_F(StagedArchive, ReviewFollowsItsDataModelKeyByKey) {
    json review = job().review();
    EXPECT_EQ(keys_of(review), (std::set<std::string>{"failures", "packages", "runtime_activated", "schema", "state",
                                                      "stored_bytes"}));
    EXPECT_EQ(review["runtime_activated"], false);
    EXPECT_EQ(review["schema"], 1);
    EXPECT_EQ(review["state"], "awaiting-review");

    ASSERT_EQ(review["failures"].size(), 1u);
    EXPECT_EQ(review["failures"][0], (json{{"patch_sha256", digest(2)}, {"reason", kNoMatch}}));

    const std::set<std::string> added{"display_name", "editions", "enabled", "online_certified", "records", "status"};
    const std::vector<Package>& packages = imported().packages;
    ASSERT_EQ(review["packages"].size(), packages.size());
    for (std::size_t k = 0; k < packages.size(); ++k) {
        SCOPED_TRACE("package " + std::to_string(k));
        const Package& expected = packages[k];
        json& package = review["packages"][k];
        const Analysis analysis = analyze(*expected.source, *expected.target, sha256(*expected.patch));
        const json analysed = json::parse(analysis_json(analysis));

        // Every key of the analysis, with its value, plus the review's own.
        std::set<std::string> keys = keys_of(analysed);
        ASSERT_EQ(keys.size(), 12u);
        keys.insert(added.begin(), added.end());
        EXPECT_EQ(keys_of(package), keys);
        for (const auto& item : analysed.items()) {
            if (item.key() != "tracks") {
                EXPECT_EQ(package[item.key()], item.value()) << item.key();
            }
        }
        EXPECT_EQ(package["status"], "review-required");
        EXPECT_EQ(package["enabled"], false);
        EXPECT_EQ(package["online_certified"], false);
        EXPECT_TRUE(package["display_name"].is_string());
        EXPECT_EQ(package["editions"][0], sha256(*expected.patch));

        // One record object per changed record outside section 25, in order.
        const AssetImage source(*expected.source, analysis.source_revision);
        const AssetImage target(*expected.target, analysis.source_revision);
        json records = json::array();
        for (const RecordKey& key : analysis.changed_records) {
            if (key.section == 25) continue;
            const ByteSpan bytes = target.record(key.section, key.record);
            records.push_back(
                {{"record", key.record}, {"section", key.section}, {"sha256", sha256(bytes)}, {"size", bytes.size()}});
        }
        EXPECT_FALSE(records.empty());
        EXPECT_EQ(package["records"], records);

        // Each course: the analysis' object plus its header and its walk.
        ASSERT_EQ(package["tracks"].size(), analysis.tracks.size());
        for (std::size_t j = 0; j < analysis.tracks.size(); ++j) {
            json track = package["tracks"][j];
            const DependencyReport walk = inspect_track_dependencies(source, target, analysis.tracks[j]);
            EXPECT_EQ(track["header_sha256"], sha256(target.record(23, analysis.tracks[j].carrier)));
            json& dependencies = track["static_dependencies"];
            EXPECT_EQ(keys_of(dependencies), (std::set<std::string>{"behaviours", "blockers", "complete",
                                                                    "placed_objects", "records",
                                                                    "runtime_certified"}));
            EXPECT_EQ(dependencies["behaviours"], json(walk.behaviours));
            EXPECT_EQ(dependencies["blockers"], json(walk.blockers));
            EXPECT_EQ(dependencies["complete"], false);
            EXPECT_EQ(dependencies["placed_objects"], walk.placed_objects);
            EXPECT_EQ(dependencies["runtime_certified"], false);
            ASSERT_EQ(dependencies["records"].size(), walk.records.size());
            EXPECT_GT(walk.records.size(), 3u);  // header, geometry, maps and what they reach
            for (std::size_t r = 0; r < walk.records.size(); ++r) {
                const DependencyRecord& record = walk.records[r];
                EXPECT_EQ(dependencies["records"][r], (json{{"changed", record.changed},
                                                            {"record", record.record},
                                                            {"section", record.section},
                                                            {"sha256", record.sha256}}));
            }
            track.erase("header_sha256");
            track.erase("static_dependencies");
            EXPECT_EQ(track, analysed["tracks"][j]);
        }
    }
}

TEST_F(StagedArchive, ReviewIsSortedTwoSpaceJsonWithoutTrailingNewlineAndEveryFileIsPrivate) {
    const std::string text = job().review_text();
    // Sorted keys at every level, a two-space indent, non-ASCII text as it
    // is (a display name holds "é") and nothing after the closing brace.
    EXPECT_EQ(text, json::parse(text).dump(2, ' ', false));
    EXPECT_NE(text.find("\xC3\xA9"), std::string::npos);

    EXPECT_EQ(names_in(job().content()), (std::set<std::string>{"blobs", "patches", "review.json"}));
    std::uint64_t stored = 0;
    for (const auto& [name, file] : files_below(job().content())) {
        EXPECT_EQ(file.mode, 0600u) << name;
        if (name != "review.json") stored += file.size;
    }
    EXPECT_EQ(json::parse(text)["stored_bytes"], stored);
    EXPECT_GT(stored, 0u);
}

TEST_F(StagedArchive, APatchThatMatchesNothingIsOnlyAFailureEntry) {
    json review = job().review();
    EXPECT_EQ(review["failures"], json::array({{{"patch_sha256", digest(2)}, {"reason", kNoMatch}}}));
    // Stored: every patch that decoded, the repeated package's too.
    EXPECT_EQ(names_in(job().content() / "patches"),
              (std::set<std::string>{digest(0) + ".xdelta", digest(1) + ".xdelta", digest(3) + ".xdelta",
                                     digest(4) + ".xdelta"}));
    for (std::size_t i : {0, 1, 3, 4})
        EXPECT_TRUE(read_bytes(job().content() / "patches" / (digest(i) + ".xdelta")) == *imported().patches[i]);
    // us.v77 first in three orders, then us.v80: the racer pack decodes on
    // the fourth attempt and the foreign patch is tried six times.
    EXPECT_EQ(attempts_per_patch(as_reports(job().progress())),
              (std::map<std::uint32_t, int>{{1, 1}, {2, 4}, {3, 6}, {4, 1}, {5, 1}}));
}

TEST_F(StagedArchive, PatchesWithEqualAssetsAreEditionsOfOnePackage) {
    const Fixtures& f = fixtures();
    // What makes the fixture what it claims: equal assets, different images.
    const Analysis first = analyze(f.v77, f.course, digest(0));
    const Analysis second = analyze(f.v77, f.edition, digest(4));
    ASSERT_EQ(first.asset_sha256, second.asset_sha256);
    ASSERT_NE(first.target_sha256, second.target_sha256);

    json review = job().review();
    ASSERT_EQ(review["packages"].size(), 3u);
    json& package = review["packages"][0];
    EXPECT_EQ(package["asset_sha256"], first.asset_sha256);
    EXPECT_EQ(package["patch_sha256"], digest(0));
    EXPECT_EQ(package["editions"], json::array({digest(0), digest(4)}));
    EXPECT_EQ(review["packages"][1]["editions"], json::array({digest(1)}));
    EXPECT_EQ(review["packages"][2]["editions"], json::array({digest(3)}));
    EXPECT_TRUE(fs::exists(job().content() / "patches" / (digest(4) + ".xdelta")));
}

TEST_F(StagedArchive, CourseNamesStayOutOfRecordsAndBlobs) {
    const Fixtures& f = fixtures();
    json package = job().review()["packages"][0];
    EXPECT_NE(std::find(package["changed_records"].begin(), package["changed_records"].end(), json::array({25, 2})),
              package["changed_records"].end());
    for (json& record : package["records"]) EXPECT_NE(record["section"], 25);
    EXPECT_EQ(package["tracks"][0]["name"], "Harbour Loop");
    const std::string name_digest = sha256(AssetImage(f.course, "us.v77").record(25, 2));
    EXPECT_FALSE(fs::exists(job().content() / "blobs" / name_digest));
}

TEST_F(StagedArchive, SharedContentIsStoredAsOneBlob) {
    json review = job().review();
    json& shared = review["packages"][2];
    ASSERT_EQ(shared["tracks"].size(), 2u);
    EXPECT_EQ(shared["tracks"][0]["carrier"], 4);
    EXPECT_EQ(shared["tracks"][1]["carrier"], 6);
    // Both courses' headers and the changed record (23, 4) are one content.
    EXPECT_EQ(shared["tracks"][0]["header_sha256"], shared["tracks"][1]["header_sha256"]);
    EXPECT_EQ(shared["records"][0]["section"], 23);
    EXPECT_EQ(shared["records"][0]["sha256"], shared["tracks"][0]["header_sha256"]);

    // Every reference names a blob holding those bytes, and there is one
    // file per distinct content over all packages.
    std::vector<std::string> references;
    for (json& package : review["packages"]) {
        for (json& record : package["records"]) references.push_back(record["sha256"]);
        for (json& track : package["tracks"]) references.push_back(track["header_sha256"]);
    }
    const std::set<std::string> distinct(references.begin(), references.end());
    EXPECT_LT(distinct.size(), references.size());
    EXPECT_EQ(names_in(job().content() / "blobs"), distinct);
    for (const std::string& name : distinct) {
        EXPECT_EQ(sha256(read_bytes(job().content() / "blobs" / name)), name);
    }
}

TEST_F(StagedArchive, DisplayNamesAreStemsOfAtMost120Bytes) {
    json review = job().review();
    ASSERT_EQ(review["packages"].size(), 3u);
    EXPECT_EQ(review["packages"][0]["display_name"], "Night Rider");             // directory and extension go
    EXPECT_EQ(review["packages"][1]["display_name"], std::string(120, 'L'));     // 130 ASCII bytes: the first 120
    EXPECT_EQ(review["packages"][2]["display_name"], std::string(117, 'x') + "\xC3\xA9");  // not through "é"
}

TEST_F(StagedArchive, TheReviewDigestIsAStableNameForTheCommittedDirectory) {
    const std::string identity = sha256(read_bytes(job().content() / "review.json"));
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same import again writes the same review, so a host files it under
    // the same name; there the name is still the digest of what it holds.
    TempDir library;
    const Fixtures& f = fixtures();
    stage_import(imported().archive, {f.v77_file, f.v80_file}, library / "content", {});
    EXPECT_EQ(test::read_text(library / "content" / "review.json"), job().review_text());
    fs::rename(library / "content", library / identity);
    EXPECT_EQ(sha256(read_bytes(library / identity / "review.json")), identity);
    EXPECT_EQ(tree(library / identity), tree(job().content()));
}

// The process whose command line names `request`, or 0.
pid_t process_running(const fs::path& request) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stream(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        if (cmdline.find(request.native()) != std::string::npos) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

TEST(StageImportWorker, AWorkerKilledByItsTimeOutCannotRemoveItsStagingDirectory) {
    const Fixtures& f = fixtures();
    // One patch that decodes, then 31 that decode nowhere, each tried in six
    // orders: the worker is still busy when the first patch has been stored.
    std::vector<std::pair<std::string, Bytes>> members{{"course.xdelta", f.course_patch}};
    for (std::uint8_t i = 0; i < 31; ++i)
        members.emplace_back("foreign-" + std::to_string(i) + ".xdelta",
                             padded_patch(f.foreign_patch, f.foreign_patch.size() + 64 + i, i));
    Job job;
    const fs::path archive = job.dir() / "slow.zip";
    zip_archive(archive, members);
    job.write_request(archive, {f.v77_file, f.v80_file});

    // Once the first patch is stored the worker is frozen, so the time-out
    // (not the end of the work) is what ends it, however fast the machine.
    const fs::path first_patch = job.content() / "patches" / (sha256(f.course_patch) + ".xdelta");
    bool frozen = false;
    const WorkerResult result = run_worker(
        ZUV_SYNTHETIC_WORKER, job.request(),
        [&] {
            if (!frozen && fs::exists(first_patch)) {
                const pid_t worker = process_running(job.request());
                frozen = worker > 0 && ::kill(worker, SIGSTOP) == 0;
            }
            return true;
        },
        std::chrono::milliseconds(6000));
    EXPECT_TRUE(frozen) << "the first patch was never stored";
    EXPECT_EQ(result, (WorkerResult{WorkerStatus::timed_out, 0}));

    // It was stopped inside the transaction, after the first patch was stored.
    const std::vector<Progress> reports = as_reports(job.progress());
    ASSERT_FALSE(reports.empty());
    for (const Progress& p : reports) ASSERT_NE(p.stage, "Preparing import review") << "the import ran to its end";
    // SIGKILL runs no guard: the uncommitted directory stays, without the
    // "review.json" that would commit it, and no failure is reported.
    EXPECT_TRUE(fs::is_directory(job.content()));
    EXPECT_FALSE(fs::exists(job.content() / "review.json"));
    EXPECT_TRUE(fs::exists(first_patch));
    EXPECT_FALSE(fs::exists(job.dir() / "failure.json"));
}

// ---------------------------------------------------------------------------
// In-process

struct Staged {
    std::string error;
    std::vector<Progress> reports;
};

// stage_import with a progress callable that records every report and
// returns false at `cancel_at` (never when empty).
Staged stage(const fs::path& archive, const std::vector<fs::path>& roms, const fs::path& staging,
          const std::string& cancel_at = {}) {
    Staged run;
    const ProgressCallback progress = [&](const Progress& p) {
        run.reports.push_back(p);
        return p.stage != cancel_at;
    };
    run.error = test::error_of([&] { stage_import(archive, roms, staging, progress); });
    return run;
}

TEST(StageImportTransaction, NothingIsCreatedBeforeTheChecksPass) {
    const Fixtures& f = fixtures();
    struct Case {
        const char* property;
        std::vector<fs::path> roms;
        std::string archive;  // below the case's directory, or the course patch when empty
        std::string staging;  // below the case's directory
        std::function<void(const fs::path&)> prepare;
        std::string error;
    };
    const auto nothing = [](const fs::path&) {};
    const auto make_file = [](const char* name) {
        return [name](const fs::path& root) { test::write_file(root / name, "not a directory"); };
    };
    const std::vector<Case> cases = {
        {"no Game Pak", {}, "", "content", nothing, kNoGamePak},
        {"nine Game Paks are refused before any is read", std::vector<fs::path>(9, "/nonexistent/gamepak.z64"), "",
         "content", nothing, kNoGamePak},
        {"a staging path ending in a separator names no directory", {f.v77_file}, "", "content/", nothing,
         kNoStaging},
        {"a missing parent", {f.v77_file}, "", "absent/content", nothing, kBadParent},
        {"a parent that is a link to a directory",
         {f.v77_file},
         "",
         "link/content",
         [](const fs::path& root) {
             fs::create_directory(root / "real");
             fs::create_directory_symlink(root / "real", root / "link");
         },
         kBadParent},
        {"a parent that is a regular file", {f.v77_file}, "", "file/content", make_file("file"), kBadParent},
        {"a parent below a regular file", {f.v77_file}, "", "file/sub/content", make_file("file"), kBadParent},
        {"a patched image is no original Game Pak", {f.patched_rom_file}, "", "content", nothing, kNotOriginal},
        {"a second image of a found revision is still verified", {f.v77_file, f.patched_rom_file}, "", "content",
         nothing, kNotOriginal},
        {"a second image of a found revision is still read", {f.v77_file, "/nonexistent/gamepak.z64"}, "",
         "content", nothing, "The selected file could not be opened."},
        {"an archive of another kind", {f.v77_file}, "patch.bps", "content", make_file("patch.bps"),
         "Select a .xdelta patch or a ZIP containing patches."},
        {"a ZIP that is not one", {f.v77_file}, "mods.zip", "content", make_file("mods.zip"),
         "ZIP directory is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        TempDir root;
        c.prepare(root.path());
        const std::set<std::string> before = tree(root.path());
        const fs::path archive = c.archive.empty() ? f.course_file : root / c.archive;
        EXPECT_EQ(stage(archive, c.roms, root.path().native() + "/" + c.staging).error, c.error);
        EXPECT_EQ(tree(root.path()), before);
    }
    EXPECT_EQ(stage(f.course_file, {f.v77_file}, "").error, kNoStaging);
}

TEST(StageImportTransaction, AnExistingStagingDirectoryIsRefusedAndLeftAlone) {
    const Fixtures& f = fixtures();
    TempDir root;
    fs::create_directory(root / "content");
    test::write_file(root / "content" / "keep", "earlier work");
    EXPECT_EQ(stage(f.course_file, {f.v77_file}, root / "content").error,
              "Refusing to reuse or overwrite an existing staging transaction.");
    EXPECT_EQ(tree(root.path()), (std::set<std::string>{"content", "content/keep"}));
    EXPECT_EQ(test::read_text(root / "content" / "keep"), "earlier work");
}

TEST(StageImportTransaction, CancellingAtAnyStageLeavesNoStagingDirectory) {
    const Fixtures& f = fixtures();
    const char* stages[] = {
        "Matching original Game Paks",
        "Reading and checking archive",
        "Decoding patch against verified Game Paks",
        kVerifying,
        "Finding tracks and checking dependencies",
        "Preparing import review",
    };
    for (const char* stage_name : stages) {
        SCOPED_TRACE(stage_name);
        TempDir root;
        const Staged run = stage(f.course_file, {f.v77_file}, root / "content", stage_name);
        EXPECT_EQ(run.error, kCancelled);
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.back().stage, stage_name);  // it stopped at the first refusal
        EXPECT_TRUE(fs::is_empty(root.path()));
    }
}

TEST(StageImportTransaction, ASecondImageOfARevisionAddsNoDecodeAttempts) {
    const Fixtures& f = fixtures();
    TempDir root;
    const fs::path archive = root / "mods.zip";
    zip_archive(archive, {{"course.xdelta", f.course_patch}, {"foreign.xdelta", f.foreign_patch}});
    // Both images are us.v77 (the second in another byte order): the first
    // is kept, so a patch that matches nothing is tried in three orders only.
    const Staged run = stage(archive, {f.v77_file, f.v77_swapped_file}, root / "content");
    ASSERT_EQ(run.error, "(no error)");
    EXPECT_EQ(attempts_per_patch(run.reports), (std::map<std::uint32_t, int>{{1, 1}, {2, 3}}));
    json review = json::parse(test::read_text(root / "content" / "review.json"));
    EXPECT_EQ(review["packages"][0]["source_revision"], "us.v77");
    EXPECT_EQ(review["failures"].size(), 1u);
}

TEST(StageImportTransaction, APatchNameHoldingNulIsRefusedBeforeAnythingIsCreated) {
    // No request path and no ZIP member name can carry a NUL byte; a caller's
    // path can. The file system would see it cut at the NUL ("Night Rider",
    // which exists), so the patch is refused when it is read, before the
    // staging directory exists.
    const Fixtures& f = fixtures();
    TempDir root;
    test::write_file(root / "Night Rider", f.course_patch);
    const fs::path archive = root.path().native() + std::string("/Night Rider\0.xdelta", 20);
    const Staged run = stage(archive, {f.v77_file}, root / "content");
    EXPECT_EQ(run.error, "A file path contains a NUL byte.");
    ASSERT_FALSE(run.reports.empty());
    EXPECT_EQ(run.reports.back().stage, "Reading and checking archive");
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"Night Rider"});
}

TEST(StageImportTransaction, ANameThatIsNotUtf8FailsTheReviewAndTheStagingIsRemoved) {
    // ZIP member names may hold any byte from 0x80 on; the display name then
    // cannot be serialised, after every file was written.
    const Fixtures& f = fixtures();
    TempDir root;
    const fs::path archive = root / "mods.zip";
    const std::string patch(f.course_patch.begin(), f.course_patch.end());
    test::write_file(archive, test::write_zip({test::stored_member("Night \xFF Rider.xdelta", patch)}));
    std::vector<Progress> reports;
    const ProgressCallback progress = [&](const Progress& p) {
        reports.push_back(p);
        return true;
    };
    try {
        stage_import(archive, {f.v77_file}, root / "content", progress);
        ADD_FAILURE() << "the import succeeded";
    } catch (const json::type_error& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("[json.exception.type_error.316]")) << e.what();
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, "Preparing import review");
    EXPECT_EQ(names_in(root.path()), std::set<std::string>{"mods.zip"});
}

// Four editions of one package whose patches, padded through their
// application headers, fill the 256 MiB budget together with the blobs and
// "review.json" exactly, or overfill it by one byte.
class TransactionBudget : public testing::Test {
protected:
    static constexpr std::size_t kEditions = 4;

    static test::ZipMember edition(std::size_t index, std::size_t size) {
        return fast_deflated_member("edition-" + std::to_string(index) + ".xdelta",
                                    padded_patch(fixtures().course_patch, size, static_cast<std::uint8_t>(index)));
    }

    static fs::path write_archive(const fs::path& dir, const std::vector<test::ZipMember>& members) {
        const fs::path archive = dir / "editions.zip";
        test::write_file(archive, test::write_zip(members));
        return archive;
    }
};

TEST_F(TransactionBudget, AnExactFillPassesAndOneByteMoreFailsAtTheReview) {
    const Fixtures& f = fixtures();
    // A small run of the same shape tells the bytes besides the patches.
    TempDir probe;
    const std::size_t small = f.course_patch.size() + 64;
    std::vector<test::ZipMember> members;
    for (std::size_t i = 0; i < kEditions; ++i) members.push_back(edition(i, small));
    ASSERT_EQ(stage(write_archive(probe.path(), members), {f.v77_file}, probe / "content").error, "(no error)");
    const std::uint64_t probe_stored = json::parse(test::read_text(probe / "content" / "review.json"))["stored_bytes"];
    const std::uint64_t blobs = probe_stored - kEditions * small;
    // Only the digits of "stored_bytes" change with the patch sizes; the
    // filled budget's take nine.
    const std::uint64_t review = fs::file_size(probe / "content" / "review.json") -
                                 std::to_string(probe_stored).size() + std::to_string(kBudget).size();
    const std::uint64_t patches = kBudget - review - blobs;
    const std::size_t each = patches / kEditions;
    const std::size_t last = each + patches % kEditions;
    for (std::size_t i = 0; i + 1 < kEditions; ++i) members[i] = edition(i, each);

    {
        TempDir exact;
        members.back() = edition(kEditions - 1, last);
        const Staged run = stage(write_archive(exact.path(), members), {f.v77_file}, exact / "content");
        ASSERT_EQ(run.error, "(no error)");
        std::uint64_t total = 0;
        for (const auto& [name, file] : files_below(exact / "content")) total += file.size;
        EXPECT_EQ(total, kBudget);
        json staged = json::parse(test::read_text(exact / "content" / "review.json"));
        EXPECT_EQ(staged["stored_bytes"], kBudget - review);  // without "review.json" itself
        EXPECT_EQ(staged["packages"][0]["editions"].size(), kEditions);
    }
    {
        TempDir over;
        members.back() = edition(kEditions - 1, last + 1);
        const Staged run = stage(write_archive(over.path(), members), {f.v77_file}, over / "content");
        EXPECT_EQ(run.error, kOverBudget);
        ASSERT_FALSE(run.reports.empty());
        EXPECT_EQ(run.reports.back().stage, "Preparing import review");  // every patch was written before
        EXPECT_EQ(names_in(over.path()), std::set<std::string>{"editions.zip"});
    }
}

}  // namespace
}  // namespace zuv::mods

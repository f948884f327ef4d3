/*
 * Turns an archive of patches and the user's Game Paks into a staging directory that holds blobs,
 * the patches and one review. `stage_import` checks its arguments and loads both inputs before it
 * makes the directory, then decodes, analyses and stores the patches one by one. Patches that
 * yield the same assets share a package, and a patch that fits no Game Pak is listed as a failure.
 * One `Staging` object carries the byte count and the digests already stored through the whole
 * import. Until the review is written, any exit by exception, cancellation included, makes
 * `Cleanup` delete the directory.
 */
#include "mods/legacy_mod_stage.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include "mods/legacy_mod_dependencies.h"
#include "mods/legacy_mod_import.h"

namespace zuv::mods {

// Reads the flag at destruction, not at construction, so the bool it points to must outlive this
// object. Nothing may escape from here, because the destructor can run while another exception
// unwinds, and a second one would end the process.
Cleanup::~Cleanup() {
    if (*committed_) return;
    try {
        // A step that failed after its commit file appeared leaves no commit
        // naming a part already gone, even if it is killed while this runs.
        remove_directory_tree(dir_);
    } catch (...) {
        // What cannot be removed stays; the failure that got here is reported.
    }
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kGamePakLimit = 67'108'864;
constexpr std::uint64_t kTransactionBudget = 268'435'456;
constexpr std::size_t kReviewLimit = 8'388'608;
constexpr std::size_t kDisplayNameLimit = 120;
constexpr const char* kNoMatchingOriginal =
    "No imported original Game Pak satisfied the patch checksum. Import its required revision; chained patches "
    "need an explicit recipe.";

// Each call is also a cancellation point: a callback that returns false makes this throw. An empty
// callback means no reports and no way to cancel.
void report(const ProgressCallback& progress, std::uint32_t patch, std::uint32_t count, const char* stage) {
    if (progress && !progress({patch, count, stage}))
        throw Error("Import cancelled. No library or save changes were made.");
}

constexpr const char* kStagingParent = "The private staging parent must already exist and must not be a link.";

// The staging directory as every later step names it. A bare name has no
// parent, which names no directory: the staging directory is never placed in
// whatever the working directory happens to be.
fs::path staging_path(const fs::path& staging) {
    // A path with a trailing separator, such as "a/b/", has no filename and is refused here; a
    // bare "b" passes and fails on the next line.
    if (staging.empty() || !staging.has_filename()) throw Error("A generated staging directory is required.");
    if (!staging.has_parent_path()) throw Error(kStagingParent);
    return normal_path(staging);
}

void check_staging_parent(const fs::path& staging) {
    const fs::path parent = staging.parent_path();
    std::error_code error;
    const fs::file_status status = fs::status(parent, error);
    // "Not found" as the library reports it: a parent below a regular file
    // is as missing as one that was never made.
    if (error && status.type() != fs::file_type::not_found)
        throw fs::filesystem_error("status", parent, error);  // the library's own words
    if (!fs::is_directory(status) || fs::is_symlink(fs::symlink_status(parent))) throw Error(kStagingParent);
}

struct Decoded {
    std::string revision;
    Bytes image;
};

// The first verified revision the patch decodes against.
std::optional<Decoded> decode_against(const std::map<std::string, Bytes>& originals, ByteSpan patch,
                                      const ProgressCallback& progress, std::uint32_t index, std::uint32_t count) {
    // The map runs in ascending revision id, so when several images would fit, the choice does not
    // depend on the order in which the Game Paks were given.
    for (const auto& [revision, image] : originals) {
        std::optional<Bytes> decoded = decode_patch_in_any_order(
            image, patch, [&] { report(progress, index, count, "Verifying patch source and checksum"); });
        if (decoded) return Decoded{revision, std::move(*decoded)};
    }
    return std::nullopt;
}

std::string display_name(const std::string& patch_name) {
    return utf8_prefix(utf8_path(patch_name).stem().string(), kDisplayNameLimit);
}

json dependencies_json(const DependencyReport& report) {
    json records = json::array();
    for (const DependencyRecord& record : report.records)
        records.push_back({{"changed", record.changed},
                           {"record", record.record},
                           {"section", record.section},
                           {"sha256", record.sha256}});
    return {{"behaviours", report.behaviours}, {"blockers", report.blockers}, {"complete", false},
            {"placed_objects", report.placed_objects}, {"records", std::move(records)},
            {"runtime_certified", false}};
}

// One import's writes into its staging directory, all against one budget.
class Staging {
public:
    explicit Staging(fs::path root) : root_(std::move(root)) {}

    // The charge comes first, so a file over budget is refused before it touches the disk; the
    // count grows only once the write has returned.
    void write(const fs::path& relative, ByteSpan bytes) {
        charge(bytes.size());
        write_new_file(root_ / relative, bytes);
        stored_bytes_ += bytes.size();
    }

    // Everything written so far, and the staging directory's own name, are
    // durable before the review appears, last.
    void commit(ByteSpan review) {
        charge(review.size());
        sync_directory(root_ / "patches");
        sync_directory(root_ / "blobs");
        sync_directory(root_);
        sync_directory(containing_directory(root_));
        commit_new_file(root_ / "review.json", review);
        stored_bytes_ += review.size();
    }

    // Stores `bytes` under their digest unless this import already did.
    std::string write_blob(ByteSpan bytes) {
        std::string digest = sha256(bytes);
        // The digest enters the set before its file exists. That holds because a failed write
        // throws out of the whole import, so no later call can rely on a blob that was not stored.
        if (blobs_.insert(digest).second) write(fs::path("blobs") / digest, bytes);
        return digest;
    }

    void write_patch(const std::string& digest, ByteSpan bytes) {
        write(fs::path("patches") / (digest + ".xdelta"), bytes);
    }

    std::uint64_t stored_bytes() const { return stored_bytes_; }

private:
    void charge(std::size_t size) const {
        // `stored_bytes_` never exceeds the budget, so the subtraction cannot wrap. With
        // 268,435,400 bytes stored, 56 remain: a file of 56 bytes fits and one of 57 is refused.
        if (kTransactionBudget - stored_bytes_ < size)
            throw Error("Converted package exceeds the 256 MiB transaction limit.");
    }

    fs::path root_;
    std::uint64_t stored_bytes_ = 0;
    std::set<std::string> blobs_;
};

json stage_package(Staging& staging, const PatchInput& patch, const PatchViews& views, const Analysis& analysis,
                   const std::string& patch_digest) {
    json package = json::parse(analysis_json(analysis));
    package["display_name"] = display_name(patch.name);
    package["editions"] = json::array({patch_digest});
    package["status"] = "review-required";
    package["enabled"] = false;
    package["online_certified"] = false;
    package["records"] = json::array();

    const AssetImage& source = views.source_view;
    const AssetImage& target = views.target_view;
    for (const RecordKey& key : analysis.changed_records) {
        if (key.section == 25) continue;  // level names travel in the review itself
        const ByteSpan bytes = target.record(key.section, key.record);
        package["records"].push_back({{"record", key.record},
                                      {"section", key.section},
                                      {"sha256", staging.write_blob(bytes)},
                                      {"size", bytes.size()}});
    }
    json& tracks = package["tracks"];
    // Entry j of the JSON and `analysis.tracks[j]` are taken to be the same course, so
    // `analysis_json` must keep the order of that vector.
    for (std::size_t j = 0; j < tracks.size(); ++j) {
        const std::uint32_t carrier = tracks[j].at("carrier").get<std::uint32_t>();
        tracks[j]["header_sha256"] = staging.write_blob(target.record(23, carrier));
        tracks[j]["static_dependencies"] =
            dependencies_json(inspect_track_dependencies(source, target, analysis.tracks[j]));
    }
    staging.write_patch(patch_digest, patch.bytes);
    return package;
}

}  // namespace

std::map<std::string, Bytes> read_game_paks(const std::vector<fs::path>& roms) {
    std::map<std::string, Bytes> game_paks;
    for (const fs::path& rom : roms) {
        Bytes image = read_file(rom, kGamePakLimit);
        // Must come before the revision check: dumps of one revision in different byte orders
        // become the same bytes here, and the map then keeps a single entry.
        canonicalize_rom(image);
        std::string revision = verified_revision(image);
        game_paks.try_emplace(std::move(revision), std::move(image));
    }
    return game_paks;
}

void stage_import(const fs::path& archive, const std::vector<fs::path>& roms, const fs::path& staging_dir,
                  const ProgressCallback& progress) {
    if (roms.empty() || roms.size() > 8) throw Error("Select an imported original Game Pak before importing patches.");
    const fs::path root = staging_path(staging_dir);
    check_staging_parent(root);
    report(progress, 0, 0, "Matching original Game Paks");
    const std::map<std::string, Bytes> originals = read_game_paks(roms);
    report(progress, 0, 0, "Reading and checking archive");
    const std::vector<PatchInput> patches = read_patch_inputs(archive);

    std::error_code error;
    const bool created = fs::create_directory(root, error);
    // `create_directory` reports an existing directory as false without an error, while another
    // kind of file with that name gives `file_exists`; both mean the name is taken.
    if ((!error && !created) || error == std::errc::file_exists)
        throw Error("Refusing to reuse or overwrite an existing staging transaction.");
    // Any other failure in the library's own words, as if it had thrown.
    if (error) throw fs::filesystem_error("cannot create directory", root, error);
    // The guard is made only after this call has created the directory, so a refused import cannot
    // delete one that was there before. The flag is declared ahead of the guard and thus outlives
    // it.
    bool committed = false;
    const Cleanup guard(root, &committed);
    fs::create_directory(root / "patches");
    fs::create_directory(root / "blobs");

    Staging staging(root);
    json packages = json::array();
    json failures = json::array();
    std::map<std::string, std::size_t> package_index;
    const auto count = static_cast<std::uint32_t>(patches.size());
    for (std::uint32_t i = 1; i <= count; ++i) {
        const PatchInput& patch = patches[i - 1];
        report(progress, i, count, "Decoding patch against verified Game Paks");
        const std::optional<Decoded> decoded = decode_against(originals, patch.bytes, progress, i, count);
        const std::string digest = sha256(patch.bytes);
        // A patch without a matching Game Pak costs only itself. An exception from the analysis or
        // the storing below, by contrast, abandons the whole import.
        if (!decoded) {
            failures.push_back({{"patch_sha256", digest}, {"reason", kNoMatchingOriginal}});
            continue;
        }
        report(progress, i, count, "Finding tracks and checking dependencies");
        const PatchViews views(decoded->revision, originals.at(decoded->revision), decoded->image);
        const Analysis analysis = analyze(views, digest);
        // Different patches can lead to the same assets. If A, B and C arrive and only C matches
        // A, two packages result and the first lists A and C as its editions; of C, only the patch
        // file is stored.
        if (const auto known = package_index.find(analysis.asset_sha256); known != package_index.end()) {
            packages[known->second]["editions"].push_back(digest);
            staging.write_patch(digest, patch.bytes);
            continue;
        }
        json package = stage_package(staging, patch, views, analysis, digest);
        // The size is read before the push, so it is the index the new package is about to get: 0
        // for the first.
        package_index.emplace(analysis.asset_sha256, packages.size());
        packages.push_back(std::move(package));
    }
    report(progress, count, count, "Preparing import review");
    // Failures alone are no result, and this throw lets the guard remove the directory. One
    // package is enough to go on, with the failures listed beside it.
    if (packages.empty())
        throw Error(
            "None of these patches could be decoded with the imported original Game Paks. No content was installed.");

    // `stored_bytes` is taken before `commit` runs, so it covers blobs and patches but not the
    // review's own size.
    const json review{{"failures", std::move(failures)}, {"packages", std::move(packages)},
                      {"runtime_activated", false},    {"schema", 1},
                      {"state", "awaiting-review"},     {"stored_bytes", staging.stored_bytes()}};
    // Strict mode throws on text that is not valid UTF-8, so such a string ends the import here,
    // before the commit.
    const std::string text = review.dump(2, ' ', false, json::error_handler_t::strict);
    if (text.size() > kReviewLimit) throw Error("Import review exceeds its metadata budget.");
    staging.commit(text_bytes(text));
    committed = true;
}

}  // namespace zuv::mods

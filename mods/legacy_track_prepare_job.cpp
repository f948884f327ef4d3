/*
 * Turns a saved import review into written artifacts and one receipt, working through the packages
 * in order under a shared byte budget. A run first checks the review, reads the Game Paks and
 * creates the output directory; then each package's patch is re-read, decoded and analysed, and
 * the result must match the saved asset identity before its items are handled. PrepareRun carries
 * the state that spans packages: names met, bytes spent, stock banks, and the prepared and blocked
 * lists. An Error inside an item's handler costs only that item, while a failure at package level
 * ends the run. The receipt is committed last, and only then is the output directory kept.
 */
#include "mods/legacy_track_prepare_job.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_character_artifact.h"
#include "mods/legacy_character_materialize.h"
#include "mods/legacy_mod_import.h"
#include "mods/legacy_mod_stage.h"
#include "mods/legacy_track_artifact.h"
#include "mods/legacy_track_materialize.h"

namespace zuv::mods {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first three limits bound whole files in bytes: 64 MiB for a patch, 8 MiB for the review and
// 1 MiB for the receipt.
constexpr std::size_t kPatchLimit = 67'108'864;
constexpr std::size_t kReviewLimit = 8'388'608;
constexpr std::size_t kReceiptLimit = 1'048'576;
constexpr std::size_t kDetailsLimit = 4'096;
constexpr std::size_t kDisplayNameLimit = 120;
constexpr int kReviewDepthLimit = 24;
constexpr std::size_t kPackageLimit = 32;
constexpr std::size_t kNameLimit = 512;
// 256 MiB for everything one run prepares, across all packages and revisions.
constexpr std::uint64_t kRunBudget = 268'435'456;
// Added to each item's record bytes, so tiny items still use up the budget: 3 MiB of records costs
// 4 MiB, and no more than 256 items can fit however small they are.
constexpr std::uint64_t kItemCharge = 1'048'576;

constexpr const char* kCustomRacerPrefix = "Custom Racer ";
constexpr const char* kDefaultDetails = "Asset-only conversion; native game behaviour is retained.";
constexpr const char* kAdapterReason = "Character content requires the additive racer adapter.";
constexpr const char* kNotOrdinary = "Track preparation requires ordinary private directories.";

using GamePaks = std::map<std::string, Bytes>;

// An empty callback means no reporting and no way to cancel. A callback that returns false throws
// from outside the item handlers, so cancelling ends the whole run instead of blocking one item.
void report(const ProgressCallback& progress, std::uint32_t patch, std::uint32_t count, const char* stage) {
    if (progress && !progress({patch, count, stage}))
        throw Error("Track preparation cancelled. No active content changed.");
}

void directory(const fs::path& path) {
    if (!ordinary_directory(path)) throw Error(kNotOrdinary);
}

// Anything at the path, a dangling link included.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The directory a failed item may have left half-written goes, but only an
// ordinary one: the job removes nothing it cannot have made. Its manifest, if
// it got that far, goes before its blobs.
void remove_item_directory(const fs::path& item) {
    // An item that failed before its directory was made leaves nothing here, which is not an
    // error. A link does count as present, so it reaches the check below and is refused instead of
    // being followed or skipped.
    if (!present(item)) return;
    directory(item);
    remove_directory_tree(item);
}

// "review.json", checked against the name the host filed it under, parsed
// strictly with its nesting bounded.
json read_review(const fs::path& review_dir, const std::string& identity) {
    if (!digest_valid(identity)) throw Error("Invalid saved import review identity.");
    const fs::path path = review_dir / "review.json";
    if (is_symbolic_link(path)) throw Error("Invalid saved import review identity.");
    const Bytes bytes = read_file(path, kReviewLimit, Links::refuse);
    // The hash covers the raw bytes and is compared before parsing, so even a change of whitespace
    // in the file is refused.
    if (sha256(bytes) != identity) throw Error("The saved import review has changed.");
    // Fails at the first event too deep, before any deeper input is read.
    const json::parser_callback_t guard = [](int depth, json::parse_event_t, json&) {
        if (depth > kReviewDepthLimit) throw Error("Import review nesting exceeds its limit.");
        return true;
    };
    return json::parse(bytes.begin(), bytes.end(), guard, true, false);
}

// A missing key fails in at() with the library's own exception, a wrong value with Error; both end
// the run. Between 1 and 32 packages are accepted, so the loop over them runs at least once.
void check_review_state(const json& review) {
    if (review.at("schema") != json(1u) || review.at("state") != json("awaiting-review") ||
        review.at("runtime_activated") != json(false))
        throw Error("Unsupported saved review state.");
    const json& packages = review.at("packages");
    if (!packages.is_array() || packages.empty() || packages.size() > kPackageLimit)
        throw Error("Invalid saved package count.");
}

Bytes read_stored_patch(const fs::path& review_dir, const std::string& patch_sha256) {
    // The digest comes from the review and becomes part of a file name below, so its form is
    // checked before the path is built.
    if (!digest_valid(patch_sha256)) throw Error("Invalid saved patch identity.");
    const fs::path path = review_dir / "patches" / (patch_sha256 + ".xdelta");
    if (is_symbolic_link(path)) throw Error("Saved patches must not be links.");
    Bytes patch = read_file(path, kPatchLimit, Links::refuse);
    if (sha256(patch) != patch_sha256) throw Error("The saved patch failed its integrity check.");
    return patch;
}

Bytes decode_again(const Bytes& source, ByteSpan patch) {
    std::optional<Bytes> patched = decode_patch_in_any_order(source, patch);
    if (!patched) throw Error("This patch no longer matches the verified source Game Pak.");
    // The move is needed: returning the dereferenced optional would copy the whole patched image.
    return std::move(*patched);
}

// Joins the notes with single spaces, so "A" and "B" give "A B"; when nothing results, the default
// sentence stands in. Text over 4096 bytes is refused, not cut, and as this runs before any item
// of the package, it ends the run.
std::string package_details(const std::vector<std::string>& notes) {
    std::string details;
    for (const std::string& note : notes) {
        if (!details.empty()) details += ' ';
        details += note;
    }
    if (details.empty()) return kDefaultDetails;
    if (details.size() > kDetailsLimit) throw Error("Compatibility notes exceed their limit.");
    return details;
}

// A racer the analysis could only call "Custom Racer N" takes the package's
// display name: alone when it is the package's only racer, else in front.
void apply_display_name(PreparedCharacter& prepared, const json& package, std::size_t roots) {
    // Only generated names are replaced; a name the analysis found by other means stays. With
    // display name "Foo", a lone racer becomes "Foo", while "Custom Racer 2" of several becomes
    // "Foo - Custom Racer 2". A display name that fails the single-line check is ignored.
    if (prepared.name.size() <= 12 || !prepared.name.starts_with(kCustomRacerPrefix)) return;
    if (!package.contains("display_name")) return;
    const std::string display = package.at("display_name").get<std::string>();
    if (!single_line_text(display, kDisplayNameLimit)) return;
    prepared.name = roots <= 1 ? display : display + " - " + prepared.name;
}

// One package, decoded and analysed again, with what its entries share.
struct Package {
    // The reference members point at the review, the Game Pak map and the views of the current
    // loop pass, so a Package must not outlive that pass.
    const json& object;
    std::string source_revision;
    std::string patch_sha256;
    const Bytes& source;
    const PatchViews& views;
    Analysis analysis;
    std::string details;
};

// The state of one run over all packages.
class PrepareRun {
public:
    PrepareRun(fs::path content_dir, const GamePaks& game_paks)
        : content_dir_(std::move(content_dir)), game_paks_(game_paks) {}

    void prepare_characters(const Package& package) {
        for (const CharacterRoot& root : package.analysis.character_roots) prepare_racer(package, root);
    }

    // Each course is tried for every Game Pak supplied, not just the package's own revision: two
    // courses and two Game Paks make four attempts, each prepared or blocked by itself. The
    // package's characters are listed as blocked, so the receipt shows what was left out.
    void prepare_courses(const Package& package) {
        for (const Root& root : package.analysis.tracks)
            for (const auto& [revision, image] : game_paks_) prepare_course(package, root, revision, image);
        for (const std::string& name : package.analysis.characters)
            blocked_.push_back({{"name", name}, {"reason", kAdapterReason}});
    }

    // Moves both lists out of the run, so it can be called only once, after the last package. The
    // adapter number and the name of the item list tell the two modes apart.
    json receipt(const std::string& identity, bool character_mode) {
        return {{"adapter", character_mode ? 2u : 1u},
                {"blocked", std::move(blocked_)},
                {character_mode ? "characters" : "tracks", std::move(items_)},
                {"enabled", false},
                {"review", identity},
                {"schema", 1}};
    }

private:
    // Records the name for the run; false when this run already met it.
    bool record_name(const std::string& name, const char* over_limit) {
        // The name stays recorded even if its item fails later, so a repeat in a later package is
        // skipped without a second blocked entry. It also means two items of a run never share a
        // directory.
        if (!ids_.insert(name).second) return false;
        if (ids_.size() > kNameLimit) throw Error(over_limit);
        return true;
    }

    // Written as a subtraction because adding cost to the total could wrap round. The subtraction
    // itself cannot, since only costs that passed this test are ever added.
    bool fits(std::uint64_t cost) const { return kRunBudget - used_ >= cost; }

    // The stock bank an artifact is verified over. Banks never change, so one
    // per revision serves every item; made inside the item's handler, so
    // that a failure to make it blocks that item as it would if it were
    // made anew each time.
    std::shared_ptr<const AssetBank> stock_bank(const std::string& revision, const Bytes& image) {
        // A reference to the map's slot, null on first use. If making the bank throws, the slot
        // stays null and the next item tries again.
        std::shared_ptr<const AssetBank>& bank = stock_banks_[revision];
        if (!bank) bank = AssetBank::stock(image);
        return bank;
    }

    void prepare_racer(const Package& package, const CharacterRoot& root) {
        // Set only once the name is new and the cost fits, so the handler knows whether there may
        // be a directory to remove.
        std::optional<fs::path> item;
        try {
            PreparedCharacter prepared = prepare_character(package.views, package.analysis, root.base_character);
            apply_display_name(prepared, package.object, package.analysis.character_roots.size());
            const std::string id = prepared.id;
            // Called inside the handler, so going over the name limit blocks this racer, whereas
            // for a course the same Error ends the run.
            if (!record_name(id, "Prepared character count exceeds its limit.")) return;
            std::uint64_t cost = kItemCharge;
            // The cost is known before anything is written, so an item over the budget never
            // touches the disk.
            for (const auto& [key, bytes] : prepared.records) cost += bytes.size();
            if (!fits(cost)) throw Error("Prepared character transaction exceeds its byte budget.");
            const std::shared_ptr<const AssetBank> bank = stock_bank(package.source_revision, package.source);
            item = content_dir_ / id;
            const std::string manifest = write_character_artifact(*item, prepared, *bank);
            // Reading back with the manifest digest just returned proves that what is on disk
            // loads again, before the item is listed.
            const PreparedCharacter back = read_character_artifact(*item, manifest, *bank);
            if (back.id != id) throw Error("Character identity changed during persistence.");
            items_.push_back({{"id", id},
                              {"name", prepared.name},
                              {"revision", package.source_revision},
                              {"patch", package.patch_sha256},
                              {"artifact", manifest},
                              {"behaviour", prepared.behaviour},
                              {"vehicles", 7u},
                              {"details", package.details}});
            // Charged only on success, so a blocked racer leaves its share of the budget to later
            // ones.
            used_ += cost;
        } catch (const Error& failure) {
            // If the removal itself throws, that exception leaves the handler and ends the run, so
            // no receipt is written over leftovers.
            if (item) remove_item_directory(*item);
            blocked_.push_back({{"name", root.name}, {"reason", failure.what()}});
        }
    }

    void prepare_course(const Package& package, const Root& root, const std::string& revision, const Bytes& image) {
        const std::string storage =
            revision == package.source_revision ? root.id : sha256(text_bytes(root.id + ":" + revision));
        if (!record_name(storage, "Prepared course count exceeds its limit.")) return;
        const fs::path item = content_dir_ / storage;
        try {
            // The stock bank decides the target revision: the views stay those of the package, and
            // a course that cannot be carried over throws here and becomes a blocked entry for
            // that revision alone.
            const TrackMaterialization track =
                prepare_track_bank(package.views, package.analysis, root.carrier, stock_bank(revision, image));
            std::uint64_t cost = kItemCharge;
            // Counts only the records the course replaces, since the rest of the bank is stock
            // data.
            for (const RecordKey& key : track.records) cost += track.bank->record(key.section, key.record).size();
            if (!fits(cost)) throw Error("Prepared course transaction exceeds 256 MiB.");
            const std::string manifest =
                write_track_artifact(item, track, package.patch_sha256, package.analysis.profile);
            const PreparedTrack back = read_track_artifact(item, manifest, stock_bank(revision, image));
            // Compared with the course identity, not with the storage name, which differs for a
            // carried revision.
            if (back.id != root.id) throw Error("Prepared course identity changed during persistence.");
            used_ += cost;
            items_.push_back({{"id", root.id},
                              {"name", root.name},
                              {"revision", revision},
                              {"storage", storage},
                              {"patch", package.patch_sha256},
                              {"artifact", manifest},
                              {"bank", track.bank->digest},
                              {"details", package.details},
                              {"carrier", root.carrier},
                              {"vehicles", root.vehicles},
                              {"race_type", root.race_type}});
        } catch (const Error& failure) {
            remove_item_directory(item);
            blocked_.push_back(
                {{"id", root.id}, {"name", root.name}, {"revision", revision}, {"reason", failure.what()}});
        }
    }

    fs::path content_dir_;
    const GamePaks& game_paks_;
    // Keyed by revision and filled on first use, so revisions no item needs are never built.
    std::map<std::string, std::shared_ptr<const AssetBank>> stock_banks_;
    std::set<std::string> ids_;
    // Bytes charged for the items kept so far, shared by all packages.
    std::uint64_t used_ = 0;
    json items_ = json::array();
    json blocked_ = json::array();
};

// The output directory as every later step names it. A bare name has no
// parent to be made in and is refused, as it is for the import.
fs::path content_path(const fs::path& content_dir) {
    // Tested on the path as given: "out" is refused, "./out" is accepted.
    if (!content_dir.has_parent_path()) throw Error(kNotOrdinary);
    return normal_path(content_dir);
}

void prepare_imported_content(const fs::path& given_review_dir, const std::vector<fs::path>& roms,
                              const fs::path& given_content_dir, const ProgressCallback& progress,
                              bool character_mode) {
    if (roms.empty() || roms.size() > 8) throw Error("Track preparation needs its imported source Game Pak.");
    const fs::path review_dir = normal_path(given_review_dir);
    directory(review_dir);
    directory(review_dir / "patches");
    const fs::path content_dir = content_path(given_content_dir);
    directory(content_dir.parent_path());
    const std::string identity = review_dir.filename().string();
    // The review is checked before the Game Paks are read, and both before the output directory is
    // made, so bad input leaves nothing behind.
    const json review = read_review(review_dir, identity);
    check_review_state(review);
    const GamePaks game_paks = read_game_paks(roms);

    // An existing directory is refused and left alone: the guard is armed
    // only once this run made the directory.
    if (!create_new_directory(content_dir)) throw Error("Refusing to overwrite prepared content.");
    bool committed = false;
    // Declared after the flag it points to, so it is destroyed first and can still read it. Any
    // exception from here on leaves the flag false.
    const Cleanup guard(content_dir, &committed);

    const char* stage = character_mode ? "Preparing additive character assets" : "Preparing scoped course assets";
    const json& packages = review.at("packages");
    const auto count = static_cast<std::uint32_t>(packages.size());
    PrepareRun run(content_dir, game_paks);
    for (std::uint32_t i = 1; i <= count; ++i) {
        report(progress, i, count, stage);
        const json& object = packages[i - 1];
        std::string source_revision = object.at("source_revision").get<std::string>();
        std::string patch_sha256 = object.at("patch_sha256").get<std::string>();
        const Bytes patch = read_stored_patch(review_dir, patch_sha256);
        const auto source = game_paks.find(source_revision);
        // A missing source revision ends the whole run, even if other packages could have been
        // prepared.
        if (source == game_paks.end())
            throw Error("Import the exact source revision before preparing this content.");
        const Bytes patched = decode_again(source->second, patch);
        // The Game Pak was verified as this revision when it was read.
        const PatchViews views(source_revision, source->second, patched);
        Analysis analysis = analyze(views, patch_sha256);
        std::string details = package_details(analysis.notes);
        // Checked before any item of this package is written: if decoding or analysis now gives
        // different assets, what was saved in the review no longer describes them.
        if (object.at("asset_sha256").get<std::string>() != analysis.asset_sha256)
            throw Error("Reconstructed content no longer matches the saved review.");
        // The strings and the analysis are moved only here, after their last use as locals.
        const Package package{object,
                              std::move(source_revision),
                              std::move(patch_sha256),
                              source->second,
                              views,
                              std::move(analysis),
                              std::move(details)};
        if (character_mode) {
            run.prepare_characters(package);
        } else {
            run.prepare_courses(package);
        }
    }

    // Strict handling makes the dump throw on text that is not valid UTF-8 instead of replacing
    // bytes. A run whose items were all blocked still gets here and writes a receipt with an empty
    // item list.
    const std::string text = run.receipt(identity, character_mode).dump(-1, ' ', false, json::error_handler_t::strict);
    if (text.size() > kReceiptLimit) throw Error("Prepared catalogue receipt exceeds its budget.");
    // Every artifact synced itself; what is left are the names in the output
    // directory (removed items included) and the output directory's own name.
    sync_directory(content_dir);
    sync_directory(containing_directory(content_dir));
    commit_new_file(content_dir / "prepared.json", text_bytes(text));
    // Set only after the receipt is in place; if committing it throws, the output directory is
    // still removed.
    committed = true;
}

}  // namespace

void prepare_imported_tracks(const fs::path& review_dir, const std::vector<fs::path>& roms,
                             const fs::path& content_dir, const ProgressCallback& progress) {
    prepare_imported_content(review_dir, roms, content_dir, progress, false);
}

void prepare_imported_characters(const fs::path& review_dir, const std::vector<fs::path>& roms,
                                 const fs::path& content_dir, const ProgressCallback& progress) {
    prepare_imported_content(review_dir, roms, content_dir, progress, true);
}

}  // namespace zuv::mods

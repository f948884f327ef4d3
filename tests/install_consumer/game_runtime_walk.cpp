// game-runtime-walk WORKER US_V77 US_V80 PATCH STORAGE: what the game runtime
// does with the installed zuv_mods package, step by step, each step checking
// what the runtime relies on: import a patch and file its review, prepare its
// courses and racers, read what was prepared back, mount the racers, serve a
// course's level header to the console's memory and switch the scene to it.
//
// WORKER is the installed legacy-mod-worker; US_V77 and US_V80 are Game Paks
// its build recognises; PATCH is an ".xdelta" of US_V77 that grows course
// kChangedCourse and changes racer kChangedRacer; STORAGE is a directory that
// must not exist yet, the runtime's own storage, which is left in place.
//
// Built against the installed headers and the exported target only, so each
// step calls the library exactly as a runtime built elsewhere would. Exit
// status 0 when every step held, 1 with the reason otherwise.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mods/legacy_asset_bank.h"
#include "mods/legacy_asset_directory.h"
#include "mods/legacy_character_artifact.h"
#include "mods/legacy_character_namespace.h"
#include "mods/legacy_mod_format.h"
#include "mods/legacy_mod_process.h"
#include "mods/legacy_track_artifact.h"

namespace {

namespace fs = std::filesystem;
namespace mods = zuv::mods;
using nlohmann::json;

constexpr std::uint32_t kChangedCourse = 2;
constexpr std::uint32_t kChangedRacer = 3;
constexpr std::chrono::milliseconds kWorkerTimeout{120'000};
// Game Paks, patches and reviews are all far below this.
constexpr std::size_t kFileLimit = 64u << 20;
constexpr std::size_t kRdramBytes = 8u << 20;
// Where the walk lets the console's cartridge DMA write: two KSEG0 buffers.
constexpr std::uint32_t kTableBuffer = 0x80000400;
constexpr std::uint32_t kHeaderBuffer = 0x80100000;
constexpr std::uint32_t kSceneTag = 0x5A55;  // the runtime's own tag of scene content

struct GamePak {
    std::string revision;
    fs::path path;
    std::shared_ptr<const mods::AssetBank> stock;  // every bank of this revision stems from it
};

// What the runtime holds from step to step.
struct Runtime {
    fs::path worker;
    std::vector<GamePak> game_paks;
    fs::path patch;
    fs::path storage;
    fs::path review;
    fs::path prepared_tracks;      // committed content of "prepare-tracks"
    fs::path prepared_characters;  // committed content of "prepare-characters"
    json tracks_receipt;
    json characters_receipt;
    std::map<std::string, mods::PreparedTrack> tracks;  // by revision: the changed course
    std::vector<mods::PreparedCharacter> characters;
    std::shared_ptr<const mods::AssetDirectory> course_directory;
};

void require(bool holds, const std::string& expectation) {
    if (!holds) throw std::runtime_error("expected " + expectation);
}

void report(std::string_view step, const std::string& outcome) { std::cout << step << ": " << outcome << '\n'; }

Runtime parse_arguments(int argc, char** argv) {
    if (argc != 6) throw std::runtime_error("usage: game-runtime-walk WORKER US_V77 US_V80 PATCH STORAGE");
    Runtime runtime;
    runtime.worker = fs::absolute(argv[1]);
    runtime.game_paks = {{"us.v77", fs::absolute(argv[2]), nullptr}, {"us.v80", fs::absolute(argv[3]), nullptr}};
    runtime.patch = fs::absolute(argv[4]);
    runtime.storage = fs::absolute(argv[5]);
    return runtime;
}

// The runtime holds the stock bank of each of the user's images; building
// it verifies the image, so the package's build-time tables must know both.
void load_stock_banks(std::vector<GamePak>& game_paks) {
    for (GamePak& game_pak : game_paks) {
        game_pak.stock = mods::AssetBank::stock(mods::read_file(game_pak.path, kFileLimit));
        const mods::AssetBank& bank = *game_pak.stock;
        require(bank.revision == game_pak.revision,
                game_pak.path.string() + " to be " + game_pak.revision + ", not " + bank.revision);
        require(bank.scope.empty() && bank.parent == nullptr, "a stock bank to be a root bank");
        require(bank.digest == mods::revision_fingerprint(bank.revision) && bank.digest == mods::sha256(bank.rom),
                "the stock bank of " + bank.revision + " to be named by its image's retail identity");
    }
    report("stock banks", "us.v77 and us.v80 verified");
}

// A private directory of the runtime's own holding one request; returns the
// request's path.
fs::path write_request(const fs::path& job, std::string_view operation, const fs::path& source,
                       const std::vector<GamePak>& game_paks) {
    fs::create_directory(job);
    fs::permissions(job, fs::perms::owner_all);
    json roms = json::array();
    for (const GamePak& game_pak : game_paks) roms.push_back(game_pak.path.string());
    const json request{{"schema", 1}, {"operation", operation}, {"source", source.string()}, {"roms", roms}};
    const fs::path path = job / "request.json";
    mods::write_new_file(path, mods::text_bytes(request.dump()));
    return path;
}

const char* status_name(mods::WorkerStatus status) {
    switch (status) {
    case mods::WorkerStatus::completed: return "completed";
    case mods::WorkerStatus::cancelled: return "cancelled";
    case mods::WorkerStatus::timed_out: return "timed out";
    case mods::WorkerStatus::failed: return "failed";
    }
    return "unknown";
}

// One worker job under the runtime's supervision; returns the committed
// "content" directory beside the request.
fs::path run_job(const fs::path& worker, const fs::path& request) {
    const mods::WorkerResult result = mods::run_worker(worker, request, [] { return true; }, kWorkerTimeout);
    const fs::path job = request.parent_path();
    if (result.status != mods::WorkerStatus::completed) {
        std::string reason = std::string("the job to complete; it ") + status_name(result.status) +
                             " with exit code " + std::to_string(result.exit_code);
        if (fs::exists(job / "failure.json")) {
            const mods::Bytes failure = mods::read_file(job / "failure.json", 4096);
            reason += ", reporting " + std::string(failure.begin(), failure.end());
        }
        require(false, reason);
    }
    require(fs::is_regular_file(job / "progress.jsonl"), "a progress stream beside the request");
    require(fs::is_directory(job / "content"), "the committed content directory beside the request");
    return job / "content";
}

// The runtime files a staged review under the SHA-256 of its "review.json",
// the name a later prepare request must give.
fs::path file_review(const fs::path& content, const fs::path& reviews) {
    const std::string name = mods::sha256(mods::read_file(content / "review.json", kFileLimit));
    fs::create_directories(reviews);
    const fs::path review = reviews / name;
    fs::rename(content, review);
    report("review", "filed as " + name);
    return review;
}

bool has_entry(const json& entries, std::string_view key, std::uint32_t value) {
    for (const json& entry : entries)
        if (entry.at(key).get<std::uint32_t>() == value) return true;
    return false;
}

// What the runtime shows the user before anything is prepared: one package
// of the patch, against the revision it was made for, with the course and
// the racer it changed, and the patch stored under its digest.
void check_review(const fs::path& review, const fs::path& patch) {
    const json text = json::parse(mods::read_file(review / "review.json", kFileLimit));
    require(text.at("state") == "awaiting-review" && text.at("runtime_activated") == false,
            "a review awaiting the user");
    require(text.at("failures").empty(), "no failed patch");
    require(text.at("packages").size() == 1, "one package");
    const json& package = text.at("packages").at(0);
    const mods::Bytes patch_bytes = mods::read_file(patch, kFileLimit);
    const std::string patch_sha256 = mods::sha256(patch_bytes);
    require(package.at("source_revision") == "us.v77", "the package to be made against us.v77");
    require(package.at("patch_sha256") == patch_sha256, "the package to name its patch's digest");
    require(has_entry(package.at("tracks"), "carrier", kChangedCourse),
            "course " + std::to_string(kChangedCourse) + " among the package's tracks");
    require(has_entry(package.at("character_roots"), "base_character", kChangedRacer),
            "racer " + std::to_string(kChangedRacer) + " among the package's racers");
    const fs::path stored = review / "patches" / (patch_sha256 + ".xdelta");
    require(fs::is_regular_file(stored) && mods::read_file(stored, kFileLimit) == patch_bytes,
            "the patch stored under its digest");
    report("review", "one package from us.v77 with course " + std::to_string(kChangedCourse) + " and racer " +
                         std::to_string(kChangedRacer));
}

const GamePak& game_pak(const Runtime& runtime, std::string_view revision) {
    for (const GamePak& game_pak : runtime.game_paks)
        if (game_pak.revision == revision) return game_pak;
    throw std::runtime_error("no Game Pak of " + std::string(revision));
}

json read_json(const fs::path& path) { return json::parse(mods::read_file(path, kFileLimit)); }

// Courses for both revisions and racers from the filed review; the job
// refuses a review whose directory is not named by its digest.
void prepare_content(Runtime& runtime) {
    const fs::path tracks = write_request(runtime.storage / "prepare-tracks", "prepare-tracks", runtime.review,
                                          runtime.game_paks);
    runtime.prepared_tracks = run_job(runtime.worker, tracks);
    report("prepare-tracks", "completed");
    const fs::path characters = write_request(runtime.storage / "prepare-characters", "prepare-characters",
                                              runtime.review, runtime.game_paks);
    runtime.prepared_characters = run_job(runtime.worker, characters);
    report("prepare-characters", "completed");
}

void check_receipt_header(const json& receipt, const fs::path& review, std::uint32_t adapter) {
    require(receipt.at("schema") == 1 && receipt.at("enabled") == false, "a receipt of schema 1, not yet enabled");
    require(receipt.at("review") == review.filename().string(), "the receipt to name the review it came from");
    require(receipt.at("adapter") == adapter, "adapter " + std::to_string(adapter));
}

// The course once per revision, its own revision stored under its id and
// the other under the digest of id and revision; the racer once. Each
// receipt blocks nothing but the racer in the courses run.
void read_receipts(Runtime& runtime) {
    runtime.tracks_receipt = read_json(runtime.prepared_tracks / "prepared.json");
    runtime.characters_receipt = read_json(runtime.prepared_characters / "prepared.json");
    const json& tracks = runtime.tracks_receipt;
    const json& characters = runtime.characters_receipt;
    check_receipt_header(tracks, runtime.review, 1);
    check_receipt_header(characters, runtime.review, 2);

    require(tracks.at("tracks").size() == 2, "the course prepared for both revisions");
    const std::string id = tracks.at("tracks").at(0).at("id");
    for (const json& entry : tracks.at("tracks")) {
        const std::string revision = entry.at("revision");
        require(entry.at("id") == id && entry.at("carrier") == kChangedCourse,
                "course " + std::to_string(kChangedCourse) + " in every track entry");
        const std::string storage = revision == "us.v77" ? id : mods::sha256(mods::text_bytes(id + ":" + revision));
        require(entry.at("storage") == storage, "the " + revision + " course stored under its storage name");
    }
    require(tracks.at("tracks").at(0).at("revision") == "us.v77" && tracks.at("tracks").at(1).at("revision") == "us.v80",
            "the course's entries in ascending revision order");
    require(tracks.at("blocked").size() == 1 &&
                tracks.at("blocked").at(0).at("reason") == "Character content requires the additive racer adapter.",
            "the courses run to block the racer alone");

    require(characters.at("characters").size() == 1 && characters.at("blocked").empty(),
            "one racer prepared and nothing blocked");
    const json& racer = characters.at("characters").at(0);
    require(racer.at("behaviour") == kChangedRacer && racer.at("revision") == "us.v77" && racer.at("vehicles") == 7,
            "racer " + std::to_string(kChangedRacer) + " of us.v77");
    report("receipts", "course " + std::to_string(kChangedCourse) + " for us.v77 and us.v80, racer " +
                           std::to_string(kChangedRacer));
}

// Every artifact read back over the stock bank of its Game Pak: the readers
// prove each is the very content the receipt names.
void read_artifacts(Runtime& runtime) {
    for (const json& entry : runtime.tracks_receipt.at("tracks")) {
        const std::string revision = entry.at("revision");
        const GamePak& pak = game_pak(runtime, revision);
        mods::PreparedTrack track = mods::read_track_artifact(runtime.prepared_tracks / entry.at("storage").get<std::string>(),
                                                              entry.at("artifact"), pak.stock);
        require(track.id == entry.at("id") && track.carrier == kChangedCourse, "the stored course of the entry");
        require(track.bank && track.bank->digest == entry.at("bank") && track.bank->parent == pak.stock &&
                    track.bank->scope == track.id,
                "the " + revision + " course's bank to be the one prepared, over the stock bank");
        runtime.tracks.emplace(revision, std::move(track));
    }
    const GamePak& source = game_pak(runtime, "us.v77");
    for (const json& entry : runtime.characters_receipt.at("characters")) {
        mods::PreparedCharacter character = mods::read_character_artifact(
            runtime.prepared_characters / entry.at("id").get<std::string>(), entry.at("artifact"), *source.stock);
        require(character.id == entry.at("id") && character.name == entry.at("name") &&
                    character.behaviour == kChangedRacer,
                "the stored racer of the entry");
        runtime.characters.push_back(std::move(character));
    }
    report("artifacts", std::to_string(runtime.tracks.size()) + " courses and " +
                            std::to_string(runtime.characters.size()) + " racer read back");
}

// The racers mounted at boot: their records follow the stock ones, and the
// namespace lays over the stock bank and over the course's bank alike.
void mount_characters(Runtime& runtime) {
    const GamePak& source = game_pak(runtime, "us.v77");
    const mods::CharacterNamespace space = mods::allocate_characters(source.stock, runtime.characters);
    require(space.base == source.stock->digest && space.characters.size() == 1, "one racer mounted over us.v77");
    const mods::AllocatedCharacter& racer = space.characters.front();
    const std::uint64_t stock_headers = source.stock->record_count(34);
    require(racer.headers[0] >= stock_headers && racer.stage_header >= stock_headers,
            "the racer's headers after the stock ones");
    require(racer.base_stage_header < stock_headers, "the stock selection actor the racer stands in for");

    std::uint64_t added_headers = 0;
    for (const auto& [key, bytes] : space.records) added_headers += key.section == 34;

    const mods::PreparedTrack& course = runtime.tracks.at("us.v77");
    for (const std::shared_ptr<const mods::AssetBank>& bank : {source.stock, course.bank}) {
        const std::shared_ptr<const mods::AssetBank> mounted = space.apply(bank);
        require(mounted->augmented && mounted->scope == bank->scope, "an augmented bank of the same scope");
        require(mounted->record_count(34) == stock_headers + added_headers, "the racer's headers counted");
        for (const auto& [key, bytes] : space.records)
            require(mods::same_bytes(mounted->record(key.section, key.record), bytes), "every mounted record readable");
        require(mods::same_bytes(mounted->record(23, kChangedCourse), bank->record(23, kChangedCourse)),
                "the bank's own level header kept");
    }
    report("namespace", "racer " + racer.name + " mounted as header " + std::to_string(racer.headers[0]));
}

// Guest RDRAM as the runtime holds it: host-order 32-bit words.
struct Rdram {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(kRdramBytes / 4);
    std::span<std::uint8_t> bytes() { return {reinterpret_cast<std::uint8_t*>(words.data()), kRdramBytes}; }
    // The guest's big-endian byte at physical address p.
    std::uint8_t guest_byte(std::uint32_t p) { return bytes()[p ^ 3]; }
};

// The game's loader reads a level header's extent from the offset table in
// section 22 and then DMAs the header from section 23; a guest word of the
// table reads as the host-order word at its address.
void serve_level_header(Runtime& runtime) {
    const mods::PreparedTrack& course = runtime.tracks.at("us.v77");
    runtime.course_directory = mods::AssetDirectory::build(course.bank);
    const mods::AssetDirectory& directory = *runtime.course_directory;
    Rdram rdram;
    directory.copy_to_guest(22, 4 * std::uint64_t{kChangedCourse}, rdram.bytes(), kTableBuffer, 8);
    const std::uint32_t table = kTableBuffer & 0x1FFFFFFF;
    const std::uint32_t start = rdram.words[table / 4];
    const std::uint32_t end = rdram.words[table / 4 + 1];
    const mods::ByteSpan header = course.bank->record(23, kChangedCourse);
    require(end > start && end - start == header.size(), "the table to give the level header's extent");

    directory.copy_to_guest(23, start, rdram.bytes(), kHeaderBuffer, end - start);
    const std::uint32_t at = kHeaderBuffer & 0x1FFFFFFF;
    for (std::uint32_t k = 0; k < header.size(); ++k)
        require(rdram.guest_byte(at + k) == header[k], "the level header's byte " + std::to_string(k) + " in RDRAM");
    require(rdram.guest_byte(at - 1) == 0 && rdram.guest_byte(at + static_cast<std::uint32_t>(header.size())) == 0,
            "nothing written around the level header");
    report("guest DMA", std::to_string(header.size()) + "-byte level header of course " +
                            std::to_string(kChangedCourse) + " in RDRAM");
}

// The scene switches from the stock bank to the course's while a reader
// thread holds a lease: the publish waits until the lease is released, and
// the reader never sees its bank change.
void switch_scene(Runtime& runtime) {
    const GamePak& source = game_pak(runtime, "us.v77");
    const mods::PreparedTrack& course = runtime.tracks.at("us.v77");
    require(!mods::same_bytes(course.bank->record(27, kChangedCourse), source.stock->record(27, kChangedCourse)),
            "the course's geometry to differ from the stock one");
    mods::SceneBankSlot slot(source.stock, kSceneTag);
    std::promise<void> held;
    std::promise<void> release;
    std::promise<bool> saw_stock;
    std::thread reader([&] {
        try {
            const mods::SceneBankSlot::Lease lease = slot.acquire();
            held.set_value();
            release.get_future().wait();
            saw_stock.set_value(lease.binding().digest == source.stock->digest &&
                                mods::same_bytes(lease.record(27, kChangedCourse),
                                                 source.stock->record(27, kChangedCourse)));
        } catch (...) {
            saw_stock.set_exception(std::current_exception());
        }
    });
    held.get_future().wait();

    const mods::BankBinding binding{course.id, course.bank->digest, kSceneTag, 1};
    std::uint64_t ticket = 0;
    bool accepted = false;
    mods::PublishResult blocked = mods::PublishResult::stale;
    try {
        ticket = slot.request(binding);
        accepted = slot.prepared(ticket, course.bank);
        blocked = slot.publish(ticket);
    } catch (...) {
        release.set_value();
        reader.join();
        throw;
    }
    release.set_value();
    reader.join();
    require(accepted, "the course's bank accepted for the request");
    require(blocked == mods::PublishResult::leases_active, "the publish to wait for the reader's lease");
    require(saw_stock.get_future().get(), "the reader to read the stock bank throughout its lease");
    require(slot.publish(ticket) == mods::PublishResult::published, "the publish once the lease is released");
    require(slot.binding() == binding, "the course's binding current");
    const mods::SceneBankSlot::Lease lease = slot.acquire();
    require(mods::same_bytes(lease.record(23, kChangedCourse), course.bank->record(23, kChangedCourse)) &&
                mods::same_bytes(lease.record(27, kChangedCourse), course.bank->record(27, kChangedCourse)),
            "a new lease to read the course's records");
    report("scene", "switched to course " + std::to_string(kChangedCourse) + " after the reader's lease");
}

void walk(Runtime& runtime) {
    load_stock_banks(runtime.game_paks);
    require(fs::create_directory(runtime.storage), "a new storage directory");

    const fs::path import_request = write_request(runtime.storage / "import", "import", runtime.patch, runtime.game_paks);
    const fs::path staged = run_job(runtime.worker, import_request);
    report("import", "completed");
    runtime.review = file_review(staged, runtime.storage / "reviews");
    check_review(runtime.review, runtime.patch);
    prepare_content(runtime);
    read_receipts(runtime);
    read_artifacts(runtime);
    mount_characters(runtime);
    serve_level_header(runtime);
    switch_scene(runtime);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Runtime runtime = parse_arguments(argc, argv);
        walk(runtime);
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "game-runtime-walk: " << failure.what() << '\n';
        return 1;
    }
}

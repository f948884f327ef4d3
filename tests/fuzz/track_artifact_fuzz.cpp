// Input: the bytes of "track.json", read by `read_track_artifact` with their
// own digest over the stock "us.v77" bank, beside the blobs of a valid
// artifact (track_artifact_fixture.h). A read that returns must hand back a
// course whose bank is derived from that stock bank under its own id and
// whose level header says what its metadata says.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "mods/known_mod_catalogue.h"
#include "mods/legacy_track_artifact.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/fuzz/track_artifact_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace zuv;
namespace fs = std::filesystem;

class Fixture {
public:
    Fixture() {
        mods::write_track_artifact(artifact(), fuzz::track_fuzz_course(stock), fuzz::kTrackFuzzPatch,
                                   std::string(mods::kDefaultProfile));
    }

    fs::path artifact() const { return root_ / "course"; }

    const std::shared_ptr<const mods::AssetBank> stock = fuzz::track_fuzz_stock();

private:
    test::TempDir root_;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void check(const mods::PreparedTrack& track, const std::string& digest) {
    if (track.manifest_sha256 != digest) fuzz::contract_broken("another manifest digest returned");
    if (!track.blockers.empty()) fuzz::contract_broken("a read-back course with blockers");
    if (!track.bank || track.bank->parent != fixture().stock) fuzz::contract_broken("a bank not over the base");
    if (track.bank->scope != track.id || !mods::digest_valid(track.id)) fuzz::contract_broken("a bank of another scope");
    if (!mods::known_profile(track.profile) || !mods::digest_valid(track.patch))
        fuzz::contract_broken("an unreviewed profile or patch");
    if (track.vehicles < 1 || track.vehicles > 7 || track.race_type > 255) fuzz::contract_broken("metadata out of range");
    if (!track.bank->overrides.contains({23, track.carrier})) fuzz::contract_broken("the level header is not the course's");
    const mods::ByteSpan header = track.bank->record(23, track.carrier);
    if (header.size() < 196 || mods::be16(header, 52) != track.geometry || mods::be16(header, 186) != track.object_map ||
        mods::be16(header, 54) != track.collectables || header[76] != track.race_type ||
        (track.vehicles & ~std::uint32_t{header[78]}) != 0)
        fuzz::contract_broken("a level header that disagrees with the course");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mods::ByteSpan bytes(data, size);
    test::replace_file(fixture().artifact() / "track.json", bytes);
    const std::string digest = mods::sha256(bytes);
    try {
        check(mods::read_track_artifact(fixture().artifact(), digest, fixture().stock), digest);
    } catch (const mods::Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

// Input: the bytes of "character.json", read by `read_character_artifact`
// under their own digest from an artifact whose blobs are those of the
// prepared character of character_inputs.h. A manifest the reader accepts
// must have given a character that validates to its id with nothing
// unstored in it. `Error` and the JSON library's exceptions are refusals;
// anything else is a finding.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "mods/legacy_character_artifact.h"
#include "tests/fuzz/character_inputs.h"
#include "tests/support/test_support.h"

namespace {

using namespace zuv;
namespace fs = std::filesystem;

// The artifact the runs share: written once, its manifest replaced each run.
class SharedArtifact {
public:
    SharedArtifact() { mods::write_character_artifact(dir(), fuzz::fuzz_character(), fuzz::character_bank()); }

    fs::path dir() const { return root_ / "character"; }

private:
    test::TempDir root_;
};

const SharedArtifact& artifact() {
    static const SharedArtifact shared;
    return shared;
}

void check(const mods::PreparedCharacter& character) {
    if (mods::validate_prepared_character(character, fuzz::character_bank()) != character.id)
        fuzz::contract_broken("a character read back under another identity");
    if (!character.blockers.empty() || !character.race_audio.control.empty() || !character.race_audio.samples.empty())
        fuzz::contract_broken("a member that is never stored came back");
    if (character.name.empty() || character.name.size() > 256) fuzz::contract_broken("a name breaking the text rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    test::replace_file(artifact().dir() / "character.json", mods::ByteSpan(data, size));
    const std::string digest = mods::sha256(mods::ByteSpan(data, size));
    try {
        check(mods::read_character_artifact(artifact().dir(), digest, fuzz::character_bank()));
    } catch (const mods::Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

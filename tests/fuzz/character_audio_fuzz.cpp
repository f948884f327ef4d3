// Input: a racer, a sound-effect bank, its sample table and entries of the
// sound-effect table (see fuzz_inputs.h), from which the racer's selection
// and race voices are closed. A voice that closes must be within its
// budgets, laid out on its alignments, and validate: closing it again gives
// the same voice.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_character_audio.h"
#include "tests/fuzz/fuzz_inputs.h"

namespace {

using namespace zuv;

template <typename Voice>
void check_layout(const Voice& voice) {
    if (voice.control.size() > 0x40000 || voice.control.size() % 8 != 0) fuzz::contract_broken("closed bank size");
    if (voice.samples.size() > 0x400000 || voice.samples.size() % 16 != 0) fuzz::contract_broken("closed sample table size");
    if (mods::be32(voice.control, 4) != 8 || mods::be32(voice.control, 20) != 24) fuzz::contract_broken("closed header");
    const std::uint32_t sounds = mods::be16(voice.control, 38);
    if (sounds < 1 || sounds > 64) fuzz::contract_broken("closed sound count");
    for (const auto& cue : voice.cues)
        if (cue.sound > sounds) fuzz::contract_broken("a cue names a sound the voice lacks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz::VoiceInput> input = fuzz::voice_input(mods::ByteSpan(data, size));
    if (!input) return 0;
    try {
        const mods::CharacterAudio audio =
            mods::prepare_character_audio(input->control, input->samples, input->effects, input->racer);
        check_layout(audio);
        try {
            mods::validate_character_audio(audio);
        } catch (const mods::Error&) {
            fuzz::contract_broken("a closed selection voice does not validate");
        }
        if (!mods::digest_valid(mods::character_audio_identity(audio))) fuzz::contract_broken("identity is not a digest");
    } catch (const mods::Error&) {
    }
    try {
        const mods::CharacterRaceAudio race =
            mods::prepare_character_race_audio(input->control, input->samples, input->effects, input->racer);
        check_layout(race);
        try {
            mods::validate_character_race_audio(race);
        } catch (const mods::Error&) {
            fuzz::contract_broken("a closed race voice does not validate");
        }
    } catch (const mods::Error&) {
    }
    return 0;
}

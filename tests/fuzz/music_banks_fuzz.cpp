// Input: an instrument bank and its sample table (see fuzz_inputs.h). A bank
// whose identity can be read must make the same music as itself, also with
// a byte appended to either buffer (nothing references it), and comparing
// it with the stock music bank must give the same answer both ways round.
#include <cstddef>
#include <cstdint>

#include "mods/legacy_audio_bank.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/gamepak/synthetic_audio.h"

namespace {

using namespace zuv;

constexpr std::size_t kBankLimit = 4'194'304;
constexpr std::size_t kSampleLimit = 16'777'216;

const test::InstrumentBankBytes& stock() {
    static const test::InstrumentBankBytes bank = test::write_instrument_bank(test::gamepak::stock_music_bank());
    return bank;
}

mods::Bytes appended(mods::ByteSpan bytes) {
    mods::Bytes longer(bytes.begin(), bytes.end());
    longer.push_back(0xA5);
    return longer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz::MusicInput> input = fuzz::music_input(mods::ByteSpan(data, size));
    if (!input) return 0;
    const auto [control, samples] = *input;
    try {
        if (!mods::equivalent_music_banks(control, samples, control, samples))
            fuzz::contract_broken("a bank differs from itself");
    } catch (const mods::Error&) {
        return 0;
    }
    try {
        if (control.size() < kBankLimit && !mods::equivalent_music_banks(appended(control), samples, control, samples))
            fuzz::contract_broken("an unreferenced byte of the bank changed its music");
        if (samples.size() < kSampleLimit && !mods::equivalent_music_banks(control, appended(samples), control, samples))
            fuzz::contract_broken("an unreferenced byte of the samples changed the music");
        const bool forth = mods::equivalent_music_banks(control, samples, stock().control, stock().samples);
        const bool back = mods::equivalent_music_banks(stock().control, stock().samples, control, samples);
        if (forth != back) fuzz::contract_broken("the comparison depends on its order");
    } catch (const mods::Error&) {
        fuzz::contract_broken("a readable bank failed on a second reading");
    }
    return 0;
}

// Input: a mode byte, then in even mode a patch applied to the fixed source,
// in odd mode a source the fixed copying patch is applied to. A returned
// image must be canonical, of a Game Pak's length, and the same when decoded
// again.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mods/legacy_mod_import.h"
#include "tests/fuzz/fuzz_inputs.h"

namespace {

using namespace zuv;

void check(const mods::Bytes& image, mods::ByteSpan source, mods::ByteSpan patch) {
    if (image.size() < 4'096 || image.size() > 67'108'864 || image.size() % 4 != 0)
        fuzz::contract_broken("an image of an invalid length returned");
    if (fuzz::read_be32(image.data()) != 0x80371240) fuzz::contract_broken("a non-canonical image returned");
    if (mods::decode_patch(source, patch) != image) fuzz::contract_broken("decoding again gave another image");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const mods::Bytes fixed_source = fuzz::decode_source();
    static const mods::Bytes fixed_patch = fuzz::copy_patch(fuzz::kDecodeSourceSize);
    if (size < 1) return 0;
    const mods::ByteSpan rest(data + 1, size - 1);
    const bool input_is_source = (data[0] & 1) != 0;
    const mods::ByteSpan source = input_is_source ? rest : mods::ByteSpan(fixed_source);
    const mods::ByteSpan patch = input_is_source ? mods::ByteSpan(fixed_patch) : rest;
    try {
        check(mods::decode_patch(source, patch), source, patch);
    } catch (const mods::Error&) {
    }
    return 0;
}

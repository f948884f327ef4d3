// Input: an "S1" sequence bank. A bank that reads must list sequences that
// lie inside it, and repack without replacements (unless the unpacked
// sequences pass the bank budget) into a bank listing the same sequences, in
// id order, packed right after the directory; replacing the last sequence
// by the first must give a bank whose last sequence is the first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mods/legacy_audio_bank.h"
#include "tests/fuzz/fuzz_inputs.h"

namespace {

using namespace zuv;

constexpr const char* kRepackBudget = "Repacked music exceeds its asset budget.";

void check_listing(const mods::SequenceDirectory& directory, std::size_t size) {
    if (directory.records.empty() || directory.records.size() > 256) fuzz::contract_broken("sequence count out of range");
    for (const mods::SequenceRecord& record : directory.records) {
        if (record.padded_length != record.length + record.length % 2 || record.padded_length > directory.max_padded_length)
            fuzz::contract_broken("padded length is wrong");
        if (record.offset % 2 != 0 || std::size_t{record.offset} + record.padded_length > size)
            fuzz::contract_broken("a sequence lies outside its bank");
        if (!mods::digest_valid(record.sha256)) fuzz::contract_broken("a sequence digest is not a digest");
    }
}

// Repacks, or returns an empty bank when the unpacked sequences do not fit.
mods::Bytes repacked(mods::ByteSpan bank, const std::map<std::uint32_t, mods::Bytes>& replacements,
                     std::uint32_t capacity) {
    try {
        return mods::build_sequence_bank(bank, replacements, capacity);
    } catch (const mods::Error& failure) {
        if (std::string(failure.what()) != kRepackBudget) fuzz::contract_broken("a valid bank did not repack");
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mods::ByteSpan bank(data, size);
    mods::SequenceDirectory directory;
    try {
        directory = mods::inspect_sequence_directory(bank);
    } catch (const mods::Error&) {
        return 0;
    }
    check_listing(directory, size);
    const std::uint32_t capacity = directory.max_padded_length;
    const mods::Bytes packed = repacked(bank, {}, capacity);
    if (packed.empty()) return 0;
    const mods::SequenceDirectory again = mods::inspect_sequence_directory(packed);
    check_listing(again, packed.size());
    std::size_t end = 4 + 8 * directory.records.size();
    for (std::size_t i = 0; i < directory.records.size(); ++i) {
        if (again.records[i].sha256 != directory.records[i].sha256 || again.records[i].length != directory.records[i].length)
            fuzz::contract_broken("repacking changed a sequence");
        if (again.records[i].offset != end) fuzz::contract_broken("repacked sequences are not packed in id order");
        end += again.records[i].padded_length;
    }
    if (end != packed.size()) fuzz::contract_broken("the repacked bank has bytes after its last sequence");

    const mods::SequenceRecord& first = directory.records.front();
    const auto last = static_cast<std::uint32_t>(directory.records.size() - 1);
    const mods::Bytes replaced =
        repacked(bank, {{last, mods::Bytes(data + first.offset, data + first.offset + first.length)}}, capacity);
    if (!replaced.empty() && mods::inspect_sequence_directory(replaced).records.back().sha256 != first.sha256)
        fuzz::contract_broken("the replacement was not used");
    return 0;
}

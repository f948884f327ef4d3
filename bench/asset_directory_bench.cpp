// asset_directory_bench: the two costs of serving a derived bank to the
// game, each against copying the same bytes with memcpy.
//
// - copy_to_guest of 1 MiB from a virtual section to a word-aligned RDRAM
//   address: the guest's byte order is placed a word at a time, so it should
//   stay within 2x of memcpy.
// - AssetDirectory::build of a bank replacing one 4 MiB record in each of
//   the nine scoped sections, against copying every section it lays out:
//   building points into the bank and copies no record, so it should cost a
//   small fraction of the copy.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "mods/legacy_asset_directory.h"
#include "tests/gamepak/synthetic_gamepak.h"

namespace {

using namespace zuv;
using bench::median_ms;
using Bank = std::shared_ptr<const mods::AssetBank>;

constexpr std::size_t kTransfer = 1'048'576;
constexpr std::size_t kRdram = 8'388'608;
constexpr std::size_t kRecord = 4'194'304;
constexpr std::uint32_t kScopedSections[] = {2, 4, 12, 21, 23, 27, 29, 32, 39};
constexpr int kSamples = 15;

mods::Bytes filler(std::size_t size, std::uint8_t seed) {
    mods::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 13 * i + (i >> 9));
    return bytes;
}

Bank derived_bank() {
    const Bank stock = mods::AssetBank::stock(test::gamepak::synthetic_image("us.v77"));
    mods::RecordMap overrides;
    for (std::uint32_t s : kScopedSections) overrides[{s, 1}] = filler(kRecord, static_cast<std::uint8_t>(s));
    return mods::AssetBank::derive(stock, std::string(64, 'b'), std::move(overrides));
}

void check_placement(const mods::AssetDirectory& directory, const mods::Bytes& rdram, std::uint64_t offset) {
    const mods::Bytes transfer = directory.read(27, offset, kTransfer);
    for (std::size_t k = 0; k < kTransfer; ++k)
        if (rdram[k ^ 3] != transfer[k]) throw std::runtime_error("copy_to_guest placed a byte wrongly");
}

}  // namespace

int main() {
    try {
        const Bank bank = derived_bank();
        const std::shared_ptr<const mods::AssetDirectory> directory = mods::AssetDirectory::build(bank);

        // 1 MiB of section 27 from inside its 4 MiB record.
        const std::uint64_t offset = bank->record(27, 0).size() + 64;
        const mods::ByteSpan source = bank->record(27, 1).subspan(64, kTransfer);
        mods::Bytes rdram(kRdram), copy(kTransfer);
        const double dma =
            median_ms(kSamples, 200, [&] { directory->copy_to_guest(27, offset, rdram, 0x80000000, kTransfer); });
        const double memcpy_1mib = median_ms(kSamples, 200, [&] {
            std::memcpy(copy.data(), source.data(), kTransfer);
            asm volatile("" : : "r"(copy.data()) : "memory");
        });
        check_placement(*directory, rdram, offset);

        // Every section the directory lays out, copied into one buffer.
        std::vector<mods::ByteSpan> pieces;
        std::uint64_t total = 0;
        for (std::uint32_t s = 0; s < mods::AssetDirectory::kSectionCount; ++s) {
            for (const auto& run : directory->ranges[s]) pieces.push_back({run.data, run.size});
            total += directory->section_size(s);
        }
        mods::Bytes laid_out(total);
        const double build = median_ms(kSamples, 20, [&] {
            if (!mods::AssetDirectory::build(bank)) throw std::runtime_error("no directory");
        });
        const double copy_sections = median_ms(kSamples, 5, [&] {
            std::uint8_t* at = laid_out.data();
            for (mods::ByteSpan piece : pieces) at = static_cast<std::uint8_t*>(std::memcpy(at, piece.data(), piece.size())) + piece.size();
            asm volatile("" : : "r"(laid_out.data()) : "memory");
        });

        std::printf("copy_to_guest, 1 MiB to a word-aligned KSEG0 address: %8.3f ms (median of %d)\n", dma, kSamples);
        std::printf("memcpy of the same 1 MiB:                             %8.3f ms\n", memcpy_1mib);
        std::printf("ratio copy_to_guest / memcpy: %.2f\n", dma / memcpy_1mib);
        std::printf("AssetDirectory::build, 9 x 4 MiB records (%.1f MiB laid out): %8.3f ms\n",
                    static_cast<double>(total) / 1'048'576, build);
        std::printf("copying every section it lays out:                        %8.3f ms\n", copy_sections);
        std::printf("ratio build / copy: %.3f\n", build / copy_sections);
        std::printf("RESULT copy_to_guest %.4f %.4f\n", dma, memcpy_1mib);
        std::printf("RESULT directory_build %.4f %.4f\n", build, copy_sections);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "asset_directory_bench: %s\n", failure.what());
        return 1;
    }
}

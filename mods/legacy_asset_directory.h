// The cartridge view of an asset bank: 50 byte-addressed sections laid out
// as the game's own asset loader expects them, served to the emulated
// console's RDRAM the way its cartridge DMA would.
//
// - Sections the bank does not override are the stock sections unchanged; an
//   overridden section is a virtual section of its records packed back to
//   back, and the offset table the game reads for it (in the neighbouring
//   section) is generated anew. Building copies no record byte: every run
//   points into the bank's own storage.
// - A directory is immutable once built and keeps its bank alive; so does
//   every `Address` handle it gives out. Any number of threads may read it.
//
// Not the native directory of an image (`AssetImage` in legacy_mod_format.h),
// which only splits a Game Pak as it is: this is the layout of a bank.
// `build` runs in the worker when a course is materialised; `section_size`,
// `read`, `copy_to_guest`, `address` and `Address::read` are offered to the
// game runtime, which holds guest RDRAM as host-order 32-bit words.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mods/legacy_asset_bank.h"

namespace zuv::mods {

class AssetDirectory : public std::enable_shared_from_this<AssetDirectory> {
    struct Passkey {
        explicit Passkey() = default;  // only `build` constructs directories
    };

public:
    static constexpr std::uint32_t kSectionCount = AssetImage::kSectionCount;

    // One run of a section's bytes.
    struct BackingRange {
        std::uint64_t start = 0;  // offset inside the section
        const std::uint8_t* data = nullptr;
        std::uint64_t size = 0;
    };

    // A position in one section that keeps its directory alive.
    struct Address {
        std::shared_ptr<const AssetDirectory> owner;
        std::uint32_t section = 0;
        std::uint64_t offset = 0;

        // `AssetDirectory::read` at the handle's section and offset; a
        // default-made or moved-from handle has no owner and is refused.
        Bytes read(std::uint64_t size) const;
    };

    std::shared_ptr<const AssetBank> bank;
    std::array<std::vector<BackingRange>, kSectionCount> ranges;  // per section, sorted and contiguous
    std::array<Bytes, kSectionCount> tables;                      // generated offset tables
    std::array<std::uint64_t, kSectionCount> sizes{};

    explicit AssetDirectory(Passkey) {}
    AssetDirectory(const AssetDirectory&) = delete;
    AssetDirectory& operator=(const AssetDirectory&) = delete;

    // Lays `bank` out: unchanged sections are its stock sections, each
    // overridden section its records back to back (at most 64 MiB) with a
    // generated offset table in the neighbouring section, an augmented
    // bank's section 30 its (30, 0) table; 256 MiB of sections at most. No
    // record byte is copied. Called by the worker's track materialisation.
    static std::shared_ptr<const AssetDirectory> build(std::shared_ptr<const AssetBank> bank);

    // Every operation below refuses a section above 49 and may be called
    // from any number of threads at once.

    // The section's size as the game's loader sees it. Game runtime.
    std::uint64_t section_size(std::uint32_t section) const;
    // Exactly `size` bytes (at most 64 MiB, within the section) from
    // `offset`, joined across records. Game runtime and `Address::read`.
    Bytes read(std::uint32_t section, std::uint64_t offset, std::uint64_t size) const;
    // The cartridge DMA of the game runtime: the same bytes into guest RDRAM
    // at `destination` (physical, KSEG0 or KSEG1), byte k at index
    // (physical + k) XOR 3 of `rdram`, whose size must be a multiple of 4.
    // Every check comes before the first byte is written: a refused transfer
    // leaves `rdram` unchanged.
    void copy_to_guest(std::uint32_t section, std::uint64_t offset, std::span<std::uint8_t> rdram,
                       std::uint32_t destination, std::uint64_t size) const;
    // A handle at an offset up to and including the section's size, which
    // keeps this directory (and its bank) alive. Game runtime.
    Address address(std::uint32_t section, std::uint64_t offset) const;
};

}  // namespace zuv::mods

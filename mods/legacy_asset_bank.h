// Asset banks: the immutable, layered store of one verified retail Game Pak's
// 50 asset sections, and the scene bank slot that hands a bank to reader
// threads.
//
// - A bank is made only by one of its four factories and is always shared as
//   a pointer to a constant `AssetBank`; it never changes afterwards, so any
//   number of threads may read it at once.
// - No chain is deeper than two levels: every bank but a stock bank holds the
//   stock bank it stems from as `parent`, which keeps the image bytes its
//   stock records point into alive.
// - `digest` names the content: the image's SHA-256 for a stock bank (its
//   retail identity), otherwise the SHA-256 of a labelled text over the
//   parent's digest and the bank's own records. The game runtime files
//   content under these names, so the texts are a stored format.
//
// Inside the worker only `stock`, `derive` and the readers run. `augment`
// (through the character namespace), `append_textures`,
// `stock_section_rom_offset` and `SceneBankSlot` are offered to the game
// runtime, which calls them on its own threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

class AssetBank {
    struct Passkey {
        explicit Passkey() = default;  // only the factories construct banks
    };

public:
    static constexpr std::uint32_t kSectionCount = AssetImage::kSectionCount;

    std::string scope;     // empty for a stock bank; a derived bank's 64-hex content id
    std::string revision;  // "us.v77" or "us.v80"
    std::string digest;    // 64 lowercase hex naming the content
    Bytes rom;             // the canonical image (stock bank only)
    std::shared_ptr<const AssetBank> parent;  // null for a stock bank, else the stock bank
    std::array<std::vector<ByteSpan>, kSectionCount> records;  // spans into `rom` (stock bank only)
    std::array<ByteSpan, kSectionCount> sections;              // spans into `rom` (stock bank only)
    RecordMap overrides;   // the bank's own replaced or added records
    bool augmented = false;
    std::array<std::uint64_t, kSectionCount> counts{};  // effective record counts of an augmented bank

    explicit AssetBank(Passkey) {}
    // Spans point into `rom` of the very object: a bank is never copied or moved.
    AssetBank(const AssetBank&) = delete;
    AssetBank& operator=(const AssetBank&) = delete;

    // The root bank of a verified retail image (any of the three byte orders).
    static std::shared_ptr<const AssetBank> stock(Bytes image);
    // A scoped bank replacing existing records of the stock bank `parent`
    // (a prepared course); `scope` is its 64-hex content id.
    static std::shared_ptr<const AssetBank> derive(std::shared_ptr<const AssetBank> parent, std::string scope,
                                                   RecordMap overrides);
    // A bank appending `additions` right after the existing records of a
    // stock or derived `base`, with the extended model-animation table.
    static std::shared_ptr<const AssetBank> augment(std::shared_ptr<const AssetBank> base, RecordMap additions,
                                                    Bytes animation_table);
    // Shared artwork appended to section 2; an empty list returns `base`.
    static std::shared_ptr<const AssetBank> append_textures(std::shared_ptr<const AssetBank> base,
                                                            const std::vector<Bytes>& textures);

    // Every accessor refuses a section above 49. Spans stay valid as long as
    // the bank lives.
    ByteSpan record(std::uint32_t section, std::uint32_t record) const;
    std::uint64_t record_count(std::uint32_t section) const;
    ByteSpan stock_section(std::uint32_t section) const;
    std::uint32_t stock_section_rom_offset(std::uint32_t section) const;
    // Whether this bank's own `overrides` hold a record of the section.
    bool overrides_section(std::uint32_t section) const;
};

// The identity of scene content.
struct BankBinding {
    std::string scope;             // empty for stock content, else a derived bank's 64-hex content id
    std::string digest;            // the bank's digest
    std::uint32_t value = 0;       // the runtime's own tag, carried and never tested
    std::uint64_t generation = 0;  // grows strictly from request to request
    bool operator==(const BankBinding&) const = default;
};

enum class PublishResult : std::uint32_t {
    published = 0,      // the prepared content is now current
    leases_active = 1,  // a lease still holds the current content; try again later
    not_prepared = 2,   // the request is open but nothing was prepared for it
    stale = 3,          // not the last ticket, or no request is open
};

// The bank of the scene the game runtime is running, switched to new content
// by ticket (request, prepared, publish) while reader threads read through
// leases. The only thread-aware type of the code base: every slot operation
// holds one mutex; a state's lease count is atomic, raised only under that
// mutex and lowered without it, so a publish that reads 0 under the mutex
// knows no reader holds the current bank.
class SceneBankSlot {
public:
    struct State {
        BankBinding binding;
        std::shared_ptr<const AssetBank> bank;
        std::atomic<std::int32_t> leases{0};
    };

    // Keeps one state (and its bank) alive and counted; moved, never copied,
    // and may be moved to and released on another thread.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        ByteSpan record(std::uint32_t section, std::uint32_t record) const;
        const BankBinding& binding() const;

    private:
        friend class SceneBankSlot;
        explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() noexcept;

        std::shared_ptr<State> state_;
    };

    // `bank` must have an empty scope (a stock bank, or an augmented bank made on one).
    SceneBankSlot(std::shared_ptr<const AssetBank> bank, std::uint32_t value);
    SceneBankSlot(const SceneBankSlot&) = delete;
    SceneBankSlot& operator=(const SceneBankSlot&) = delete;

    std::uint64_t request(BankBinding binding);
    // False for a superseded or cancelled ticket.
    bool prepared(std::uint64_t ticket, std::shared_ptr<const AssetBank> bank);
    PublishResult publish(std::uint64_t ticket);
    void cancel(std::uint64_t ticket);
    Lease acquire();
    BankBinding binding();

private:
    std::mutex mutex_;
    std::shared_ptr<State> current_;  // never null
    std::shared_ptr<State> pending_;
    std::optional<BankBinding> requested_;
    std::uint64_t ticket_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace zuv::mods

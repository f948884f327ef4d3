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

    // The root bank of a retail image in any of the three byte orders: the
    // image is brought into canonical order, must be one of the two verified
    // retail images (their errors pass through), and is viewed in place, its
    // records spans into `rom`. Its digest is the image's SHA-256, the retail
    // identity. The worker's prepare job and the game runtime call it.
    static std::shared_ptr<const AssetBank> stock(Bytes image);
    // A scoped bank (a prepared course) over the stock bank `parent`, whose
    // `overrides` replace existing records of sections 2, 4, 12, 21, 23, 27,
    // 29, 32 and 39: each non-empty, at most 64 MiB, 256 MiB in all. `scope`
    // is the course's 64-hex content id and enters the digest. The map is
    // moved in, not copied. Called by the worker's track materialisation.
    static std::shared_ptr<const AssetBank> derive(std::shared_ptr<const AssetBank> parent, std::string scope,
                                                   RecordMap overrides);
    // An augmented bank over a stock or derived `base`: it keeps a copy of
    // the base's records and appends `additions` (sections 2, 4, 12, 29, 32,
    // 34) as one contiguous run per section right after the existing
    // records, ids at most 0x7FFE, each at most 64 MiB, 256 MiB in all, with
    // at least one new model. `animation_table` becomes record (30, 0): the
    // stock entries unchanged, then ranges of the added models ending at the
    // animation count. Called by the character namespace in the game runtime.
    static std::shared_ptr<const AssetBank> augment(std::shared_ptr<const AssetBank> base, RecordMap additions,
                                                    Bytes animation_table);
    // Shared artwork: copies of `textures` appended to section 2 after the
    // base's own texture ids (an augmented base's too), within one 256 MiB
    // budget together with the records copied from the base; a base that is
    // not augmented gets the stock model-animation table as (30, 0). An
    // empty list returns `base` itself. Offered to the game runtime.
    static std::shared_ptr<const AssetBank> append_textures(std::shared_ptr<const AssetBank> base,
                                                            const std::vector<Bytes>& textures);

    // Every reader refuses a section above 49 ("Invalid bank asset section.")
    // and is safe from any number of threads. Spans stay valid as long as
    // the bank lives.

    // The record from this bank's own records, else from its stock parent;
    // one past the stock records is refused. Every consumer of bank content
    // reads through it (the worker, the directory, leases).
    ByteSpan record(std::uint32_t section, std::uint32_t record) const;
    // The effective record count: an augmented bank's own count, else the
    // stock bank's.
    std::uint64_t record_count(std::uint32_t section) const;
    // The stock bank's section bytes as the image holds them, whatever this
    // bank overrides. The directory lays unchanged sections out from it.
    ByteSpan stock_section(std::uint32_t section) const;
    // Where that section starts inside the canonical image, for the game
    // runtime's own address arithmetic.
    std::uint32_t stock_section_rom_offset(std::uint32_t section) const;
    // Whether this bank's own `overrides` hold a record of the section (its
    // parent is not asked); the directory rebuilds exactly those sections.
    bool overrides_section(std::uint32_t section) const;

private:
    // An augmented bank over `base`'s stock parent that keeps `base`'s
    // scope, revision, records and record counts.
    static std::shared_ptr<AssetBank> augmented_copy(const std::shared_ptr<const AssetBank>& base);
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

        // Read the leased content without any lock; an empty (default-made
        // or moved-from) lease refuses both.
        ByteSpan record(std::uint32_t section, std::uint32_t record) const;
        const BankBinding& binding() const;  // valid while the lease lives

    private:
        friend class SceneBankSlot;
        explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() noexcept;

        std::shared_ptr<State> state_;
    };

    // Starts with `bank` current under generation 0; the bank must have an
    // empty scope (a stock bank, or an augmented bank made on one).
    SceneBankSlot(std::shared_ptr<const AssetBank> bank, std::uint32_t value);
    SceneBankSlot(const SceneBankSlot&) = delete;
    SceneBankSlot& operator=(const SceneBankSlot&) = delete;

    // The writer's side, called by the game runtime from any thread. One
    // switch: request (ticket T), prepare the bank elsewhere, prepared(T,
    // bank), then publish(T) until it stops answering `leases_active`, or
    // cancel(T). A newer request supersedes T at any point. A refusal leaves
    // the slot as it was.

    // Opens a request for `binding` (generation above every earlier one,
    // 64-hex digest, empty or 64-hex scope), drops anything prepared, and
    // returns its ticket (1 for the first).
    std::uint64_t request(BankBinding binding);
    // Hands in the bank for ticket T: its scope, digest and Game Pak revision
    // must match the request and the current bank. False for a superseded or
    // cancelled ticket.
    bool prepared(std::uint64_t ticket, std::shared_ptr<const AssetBank> bank);
    // Makes the prepared bank current, but only while no lease holds the
    // current one; readers holding leases never see their content change.
    PublishResult publish(std::uint64_t ticket);
    // Closes the request of the last ticket; any other ticket changes nothing.
    void cancel(std::uint64_t ticket);

    // The readers' side, from any number of threads: a lease on the current
    // content, and a copy of its binding.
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

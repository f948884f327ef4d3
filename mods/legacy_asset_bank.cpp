/*
 * Stores the asset records of a verified image in immutable layers and lets reader threads use one
 * bank while a replacement is prepared. A stock bank holds the image and spans into it; the other
 * factories check their input, collect replaced or added records in `overrides`, and name the
 * result by hashing a text. Lookups try those records first and then fall through to the stock
 * bank. The slot below keeps a current and a pending state under one mutex. A switch runs request,
 * prepared, publish, and publishing waits until the current state's lease count is zero.
 */
#include "mods/legacy_asset_bank.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zuv::mods {
namespace {

constexpr std::uint64_t kRecordLimit = 67'108'864;
constexpr std::uint64_t kBankBudget = 268'435'456;
constexpr std::uint32_t kScopedIdLimit = 0x7FFF;
// One below the scoped limit, so that an effective count never passes 0x7FFF.
constexpr std::uint32_t kAdditiveIdLimit = 0x7FFE;
constexpr std::uint32_t kTextures3d = 2;
constexpr std::uint32_t kModels = 29;
constexpr std::uint32_t kModelAnimations = 30;
constexpr std::uint32_t kAnimations = 32;
constexpr RecordKey kAnimationTable{kModelAnimations, 0};

// The lists differ on purpose of use: 21, 23, 27 and 39 can be replaced but not extended, 34 the
// reverse. Section 30 is in neither, so the animation table enters a bank only through the
// factories' own handling of record (30, 0).
constexpr std::array<std::uint32_t, 9> kScopedSections{2, 4, 12, 21, 23, 27, 29, 32, 39};
constexpr std::array<std::uint32_t, 6> kAdditiveSections{2, 4, 12, 29, 32, 34};

constexpr const char* kInvalidDerive =
    "Derived content requires a verified original bank and a full content digest.";
constexpr const char* kDerivedBudget = "Derived asset record is empty or exceeds the bank budget.";
constexpr const char* kInvalidNamespace = "Invalid additive asset namespace.";
constexpr const char* kAdditiveIds = "Additive IDs must be contiguous, bounded and strictly after original records.";
constexpr const char* kTableCoverage = "Additive animation table does not cover every model.";
constexpr const char* kArtworkBudget = "Shared artwork exceeds the boot namespace budget.";

template <std::size_t N>
bool listed(const std::array<std::uint32_t, N>& sections, std::uint32_t section) {
    return std::find(sections.begin(), sections.end(), section) != sections.end();
}

void check_section(std::uint32_t section) {
    if (section >= AssetBank::kSectionCount) throw Error("Invalid bank asset section.");
}

// A record fits when it is not empty, within the per-record limit, and
// within what is left of the bank budget after `total`. A total already past
// the budget leaves nothing: an augmented base may hold more than 256 MiB,
// since its additions are charged apart from the records it copies.
bool fits_budget(std::uint64_t total, std::size_t size) {
    // The total is compared with the budget before the subtraction, which is unsigned and would
    // otherwise wrap to a huge allowance. With 10 bytes left, a size of 10 passes and 11 fails.
    return size != 0 && size <= kRecordLimit && total <= kBankBudget && size <= kBankBudget - total;
}

const AssetBank& root_of(const AssetBank& bank) {
    const AssetBank* at = &bank;
    while (at->parent) at = at->parent.get();
    return *at;
}

// Every bank a factory builds on stems from the base's stock bank.
std::shared_ptr<const AssetBank> stock_parent_of(const std::shared_ptr<const AssetBank>& base) {
    return base->parent ? base->parent : base;
}

// ":" section "," record "," sha256 of the bytes, for every record in
// ascending (section, record) order.
void append_record_hashes(std::string& text, const RecordMap& records) {
    // Record (2, 5) adds ":2,5," and its hash. The map's order makes the text independent of the
    // order in which records were inserted, so equal content gets an equal digest.
    for (const auto& [key, bytes] : records) {
        text += ':';
        text += std::to_string(key.section);
        text += ',';
        text += std::to_string(key.record);
        text += ',';
        text += sha256(bytes);
    }
}

std::string digest_of_text(const std::string& text) { return sha256(text_bytes(text)); }

// Entry 3 is read from bytes 6 and 7; callers must have checked the table's size first.
std::uint16_t entry(ByteSpan table, std::uint64_t index) { return be16(table, 2 * index); }

// Model i owns the animations from entry i up to, not including, entry i + 1, so m models need m +
// 1 entries. With 10 stock models and 2 added, the table is 26 bytes: the first 22 must equal the
// stock table, and entries 10 to 12 must not descend and must end at the animation count. The
// bank's counts must already include the additions.
void check_animation_table(const AssetBank& bank, ByteSpan table) {
    const std::uint64_t m0 = bank.parent->record_count(kModels);
    const std::uint64_t m1 = bank.counts[kModels];
    const std::uint64_t a1 = bank.counts[kAnimations];
    const ByteSpan stock_table = bank.parent->stock_section(kModelAnimations);
    const std::uint64_t kept = 2 * (m0 + 1);
    // These size checks come first because the prefix comparison and the entry reads below rely on
    // them. Equal model counts mean that no model was added, which is refused too.
    if (m0 == m1 || table.size() != 2 * (m1 + 1) || stock_table.size() < kept) throw Error(kTableCoverage);
    if (!same_bytes(table.first(kept), stock_table.first(kept)))
        throw Error("Additive animation IDs changed an original model.");
    // Starts at the stock table's closing entry, which is also where the first added model's range
    // begins; the last pass reads entry m1, the final one.
    for (std::uint64_t i = m0; i < m1; ++i) {
        if (entry(table, i) > entry(table, i + 1) || entry(table, i + 1) > a1)
            throw Error("Additive animation range exceeds prepared records.");
    }
    // The loop accepts a last entry below the count, which would leave the trailing animations
    // outside every model's range.
    if (entry(table, m1) != a1) throw Error("Additive animations have no owning model.");
}

}  // namespace

std::shared_ptr<const AssetBank> AssetBank::stock(Bytes image) {
    canonicalize_rom(image);
    auto bank = std::make_shared<AssetBank>(Passkey{});
    bank->revision = verified_revision(image);
    // Verifying found the image's SHA-256 to be this revision's retail
    // identity: hashing 12 MiB again would only repeat it.
    bank->digest = revision_fingerprint(bank->revision);
    // The image moves to its final place before the view is made, since the spans kept in
    // `sections` and `records` must point into the bank's own buffer.
    bank->rom = std::move(image);
    const AssetImage view(bank->rom, bank->revision);
    bank->sections = view.sections();
    for (std::uint32_t s = 0; s < kSectionCount; ++s) bank->records[s] = view.records(s);
    return bank;
}

std::shared_ptr<const AssetBank> AssetBank::derive(std::shared_ptr<const AssetBank> parent, std::string scope,
                                                   RecordMap overrides) {
    // A parent that has a parent of its own is refused, which rules out derived and augmented
    // banks and keeps chains at two levels.
    if (!parent || parent->parent || !digest_valid(scope)) throw Error(kInvalidDerive);
    std::uint64_t total = 0;
    for (const auto& [key, bytes] : overrides) {
        if (!listed(kScopedSections, key.section)) throw Error("This section has no scoped asset-bank adapter.");
        if (key.record > kScopedIdLimit || !fits_budget(total, bytes.size())) throw Error(kDerivedBudget);
        // Only existing ids pass, so a derived bank never changes a record count; with 40 records
        // in a section, 39 is the last id that can be replaced.
        if (key.record >= parent->record_count(key.section))
            throw Error("Unallocated legacy record ID cannot be mounted.");
        total += bytes.size();
    }

    auto bank = std::make_shared<AssetBank>(Passkey{});
    bank->scope = std::move(scope);
    bank->overrides = std::move(overrides);
    bank->revision = parent->revision;
    // The scope is read from the bank because the argument has been moved from, and the parent's
    // digest is read before the parent itself is moved below.
    std::string text = "zuv-scoped-bank-v1:" + parent->digest + ":" + bank->scope;
    append_record_hashes(text, bank->overrides);
    bank->digest = digest_of_text(text);
    bank->parent = std::move(parent);
    return bank;
}

// The new bank points at the stock bank, not at `base`, so the base's records must be copied or
// lookups would miss them. Counts come through `record_count`, which also carries over an
// augmented base's additions. The digest is left empty for the caller to set.
std::shared_ptr<AssetBank> AssetBank::augmented_copy(const std::shared_ptr<const AssetBank>& base) {
    auto bank = std::make_shared<AssetBank>(Passkey{});
    bank->parent = stock_parent_of(base);
    bank->revision = base->revision;
    bank->scope = base->scope;
    bank->overrides = base->overrides;
    bank->augmented = true;
    for (std::uint32_t s = 0; s < kSectionCount; ++s) bank->counts[s] = base->record_count(s);
    return bank;
}

std::shared_ptr<const AssetBank> AssetBank::augment(std::shared_ptr<const AssetBank> base, RecordMap additions,
                                                    Bytes animation_table) {
    if (!base || base->augmented || additions.empty()) throw Error(kInvalidNamespace);
    const std::shared_ptr<AssetBank> bank = augmented_copy(base);

    std::uint64_t total = 0;  // the records copied from `base` were charged when it was made
    for (auto& [key, bytes] : additions) {
        if (!listed(kAdditiveSections, key.section)) throw Error("Unowned additive asset section.");
        std::uint64_t& count = bank->counts[key.section];
        // This relies on the map's ascending order: each id must equal the running count. With 40
        // records present, 40 and 41 pass, while 40 followed by 42 fails at 42.
        if (key.record != count || key.record > kAdditiveIdLimit || !fits_budget(total, bytes.size()))
            throw Error(kAdditiveIds);
        ++count;
        // The size is added before the bytes are moved into the bank on the next line.
        total += bytes.size();
        bank->overrides.insert_or_assign(key, std::move(bytes));
    }

    // Checked only after the loop, when the model and animation counts include every addition. The
    // table is not charged to the budget, but its checked size and the id limit keep it to 65,536
    // bytes at most.
    check_animation_table(*bank, animation_table);
    bank->overrides.insert_or_assign(kAnimationTable, std::move(animation_table));
    std::string text = "zuv-additive-assets-v1:" + base->digest;
    append_record_hashes(text, bank->overrides);
    bank->digest = digest_of_text(text);
    return bank;
}

std::shared_ptr<const AssetBank> AssetBank::append_textures(std::shared_ptr<const AssetBank> base,
                                                            const std::vector<Bytes>& textures) {
    if (!base) throw Error("Shared artwork requires a verified asset bank.");
    if (textures.empty()) return base;
    const std::shared_ptr<AssetBank> bank = augmented_copy(base);

    // Shared artwork and whatever it keeps of its base share one budget.
    std::uint64_t total = 0;
    for (const auto& [key, bytes] : bank->overrides) total += bytes.size();
    // Only the new textures are hashed, in list order and without ids: the base's digest stands
    // for everything kept from it. The same textures in another order give another digest.
    std::string text = "zuv-shared-artwork-v1:" + base->digest;
    for (const Bytes& texture : textures) {
        std::uint64_t& count = bank->counts[kTextures3d];
        // The count is the id about to be given: on a base with 100 textures, two new ones become
        // 100 and 101.
        if (count > kAdditiveIdLimit || !fits_budget(total, texture.size())) throw Error(kArtworkBudget);
        bank->overrides.insert_or_assign(RecordKey{kTextures3d, static_cast<std::uint32_t>(count)}, texture);
        ++count;
        total += texture.size();
        text += ':';
        text += sha256(texture);
    }
    // Every augmented bank carries a model-animation table.
    if (!base->augmented) {
        // No models are added here, so the stock ranges still fit. An augmented base skips this
        // because its own table, which may cover added models, was already copied.
        const ByteSpan stock_table = bank->parent->stock_section(kModelAnimations);
        bank->overrides.insert_or_assign(kAnimationTable, Bytes(stock_table.begin(), stock_table.end()));
    }
    bank->digest = digest_of_text(text);
    return bank;
}

ByteSpan AssetBank::record(std::uint32_t section, std::uint32_t record) const {
    check_section(section);
    const AssetBank* at = this;
    for (; at->parent; at = at->parent.get()) {
        // On a bank that replaces only (29, 5), record 5 comes from its overrides and record 6
        // from the image. Added ids are found here too, so one that reaches the stock check below
        // and is out of range exists nowhere.
        if (const auto found = at->overrides.find({section, record}); found != at->overrides.end())
            return found->second;
    }
    const std::vector<ByteSpan>& stock_records = at->records[section];
    if (record >= stock_records.size()) throw Error("The bank has no such asset record.");
    return stock_records[record];
}

std::uint64_t AssetBank::record_count(std::uint32_t section) const {
    check_section(section);
    const AssetBank* at = this;
    // A derived bank passes to its parent, since it only replaces records and its own `counts`
    // stay zero.
    for (; at->parent; at = at->parent.get())
        if (at->augmented) return at->counts[section];
    return at->records[section].size();
}

ByteSpan AssetBank::stock_section(std::uint32_t section) const {
    check_section(section);
    return root_of(*this).sections[section];
}

std::uint32_t AssetBank::stock_section_rom_offset(std::uint32_t section) const {
    check_section(section);
    const AssetBank& root = root_of(*this);
    // Both pointers lie in the root's one image buffer, which is what makes their difference a
    // valid offset.
    return static_cast<std::uint32_t>(root.sections[section].data() - root.rom.data());
}

bool AssetBank::overrides_section(std::uint32_t section) const {
    check_section(section);
    // Finds the first key at or after the section's start, which may belong to a later section.
    // With overrides in 4 and 29 only, asking for 12 lands on 29 and answers false.
    const auto first = overrides.lower_bound({section, 0});
    return first != overrides.end() && first->first.section == section;
}

// ---- Scene bank slot -------------------------------------------------------

SceneBankSlot::Lease::Lease(Lease&& other) noexcept : state_(std::move(other.state_)) {}

SceneBankSlot::Lease& SceneBankSlot::Lease::operator=(Lease&& other) noexcept {
    // Without this test, self-assignment would release the lease and leave it empty. A move passes
    // on the one count the source held, so the atomic is lowered only for the lease being
    // overwritten.
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SceneBankSlot::Lease::~Lease() { release(); }

void SceneBankSlot::Lease::release() noexcept {
    if (!state_) return;
    // The count is lowered while the pointer still keeps the state alive. A publish may replace
    // the current state right after this, and the reset then frees the old one if nothing else
    // holds it.
    state_->leases.fetch_sub(1);
    state_.reset();
}

ByteSpan SceneBankSlot::Lease::record(std::uint32_t section, std::uint32_t record) const {
    if (!state_) throw Error("Asset access requires a live bank lease.");
    // No lock is needed: a state's binding and bank are filled in before any lease can reach it
    // and are not changed afterwards.
    return state_->bank->record(section, record);
}

const BankBinding& SceneBankSlot::Lease::binding() const {
    if (!state_) throw Error("No bank binding is leased.");
    return state_->binding;
}

SceneBankSlot::SceneBankSlot(std::shared_ptr<const AssetBank> bank, std::uint32_t value) {
    if (!bank || !bank->scope.empty()) throw Error("Scene banks must start from verified original content.");
    current_ = std::make_shared<State>();
    current_->binding = BankBinding{{}, bank->digest, value, 0};
    current_->bank = std::move(bank);
}

std::uint64_t SceneBankSlot::request(BankBinding binding) {
    const std::lock_guard lock(mutex_);
    // All tests come before the first assignment, so a refusal changes nothing. After generation
    // 5, another 5 fails and 9 passes; cancelling does not give a generation back. The ticket test
    // keeps the increment from wrapping.
    if (binding.generation <= generation_ || (!binding.scope.empty() && !digest_valid(binding.scope)) ||
        !digest_valid(binding.digest) || ticket_ == std::numeric_limits<std::uint64_t>::max())
        throw Error("Scene content request has an invalid identity or stale generation.");
    generation_ = binding.generation;
    requested_ = std::move(binding);
    pending_.reset();
    return ++ticket_;
}

bool SceneBankSlot::prepared(std::uint64_t ticket, std::shared_ptr<const AssetBank> bank) {
    const std::lock_guard lock(mutex_);
    // The second test catches a ticket whose request was published or cancelled, and ticket 0
    // before any request.
    if (ticket != ticket_ || !requested_) return false;
    // The revision is compared with the current bank because a binding does not carry one. A
    // mismatch throws but leaves the request open, so the right bank can still be handed in.
    if (!bank || bank->scope != requested_->scope || bank->digest != requested_->digest ||
        bank->revision != current_->bank->revision)
        throw Error("Prepared content does not match the requested scene binding.");
    auto state = std::make_shared<State>();
    // Copied, not moved, because later calls for this ticket still test the open request. A second
    // hand-in replaces the first.
    state->binding = *requested_;
    state->bank = std::move(bank);
    pending_ = std::move(state);
    return true;
}

PublishResult SceneBankSlot::publish(std::uint64_t ticket) {
    const std::lock_guard lock(mutex_);
    if (ticket != ticket_ || !requested_) return PublishResult::stale;
    if (!pending_) return PublishResult::not_prepared;
    // Leases are only taken under this mutex: a count of 0 read here stays 0.
    if (current_->leases.load() != 0) return PublishResult::leases_active;
    current_ = std::move(pending_);
    // Closing the request makes a second publish of this ticket answer `stale`.
    requested_.reset();
    return PublishResult::published;
}

void SceneBankSlot::cancel(std::uint64_t ticket) {
    const std::lock_guard lock(mutex_);
    if (ticket != ticket_) return;
    pending_.reset();
    requested_.reset();
}

SceneBankSlot::Lease SceneBankSlot::acquire() {
    const std::lock_guard lock(mutex_);
    Lease lease(current_);
    // Taking the pointer and raising the count under one lock stops a publish from reading 0
    // between the two.
    current_->leases.fetch_add(1);
    return lease;
}

BankBinding SceneBankSlot::binding() {
    const std::lock_guard lock(mutex_);
    // Returned as a copy, since a reference could be read after the lock is gone and a publish has
    // replaced the state.
    return current_->binding;
}

}  // namespace zuv::mods

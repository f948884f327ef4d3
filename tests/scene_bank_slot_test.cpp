// The scene bank slot: its request cycle (request, prepared, publish,
// cancel) with every result, the leases that hold content in place, and
// readers and a writer racing on one slot. The stress test is also built
// with ThreadSanitizer by scripts/tsan.
#include "mods/legacy_asset_bank.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using test::error_of;
using test::to_bytes;
using Bank = std::shared_ptr<const AssetBank>;
using Lease = SceneBankSlot::Lease;

constexpr const char* kNotOriginal = "Scene banks must start from verified original content.";
constexpr const char* kInvalidRequest = "Scene content request has an invalid identity or stale generation.";
constexpr const char* kMismatch = "Prepared content does not match the requested scene binding.";
constexpr const char* kNoLease = "Asset access requires a live bank lease.";
constexpr const char* kNoBinding = "No bank binding is leased.";

const Bank& stock77() {
    static const Bank bank = AssetBank::stock(gp::synthetic_image("us.v77"));
    return bank;
}

// A course bank whose geometry record 0 names it.
Bank course(std::uint32_t n) {
    const std::string name = "course " + std::to_string(n);
    return AssetBank::derive(stock77(), sha256(text_bytes(name)), {{{27, 0}, to_bytes(name)}});
}

BankBinding binding_of(const Bank& bank, std::uint32_t value, std::uint64_t generation) {
    return {bank->scope, bank->digest, value, generation};
}

TEST(SceneBankSlot, StartsFromOriginalContent) {
    EXPECT_EQ(error_of([] { SceneBankSlot slot(nullptr, 1); }), kNotOriginal);
    EXPECT_EQ(error_of([] { SceneBankSlot slot(course(1), 1); }), kNotOriginal);

    SceneBankSlot slot(stock77(), 7);
    EXPECT_EQ(slot.binding(), (BankBinding{"", stock77()->digest, 7, 0}));
    const Lease lease = slot.acquire();
    EXPECT_EQ(lease.binding(), slot.binding());
    EXPECT_EQ(lease.record(27, 0).data(), stock77()->record(27, 0).data());

    // An augmented bank made on the stock bank has no scope either.
    const Bytes table(stock77()->stock_section(30).begin(), stock77()->stock_section(30).end());
    Bytes extended = table;
    extended.insert(extended.end(), table.end() - 2, table.end());
    const auto models = static_cast<std::uint32_t>(stock77()->record_count(29));
    const Bank augmented = AssetBank::augment(stock77(), {{{29, models}, to_bytes("model")}}, extended);
    EXPECT_EQ(SceneBankSlot(augmented, 0).binding().digest, augmented->digest);
}

TEST(SceneBankSlot, RefusesAnInvalidOrStaleRequestAndStaysAsItWas) {
    SceneBankSlot slot(stock77(), 0);
    const Bank bank = course(1);
    ASSERT_EQ(slot.request(binding_of(bank, 0, 5)), 1u);
    const std::string digest = bank->digest;
    struct Case {
        const char* name;
        BankBinding binding;
    };
    const Case cases[] = {
        {"generation 0", {"", digest, 0, 0}},
        {"the generation of the last accepted request", {"", digest, 0, 5}},
        {"an older generation", {"", digest, 0, 4}},
        {"a 63-character digest", {"", digest.substr(1), 0, 6}},
        {"an uppercase digest", {"", std::string(64, 'A'), 0, 6}},
        {"a 63-character scope", {std::string(63, 'a'), digest, 0, 6}},
        {"a scope that is not hexadecimal", {std::string(64, 'g'), digest, 0, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { slot.request(c.binding); }), kInvalidRequest);
    }
    // Ticket 1 is still the open request, and the next ticket is 2.
    EXPECT_TRUE(slot.prepared(1, bank));
    EXPECT_EQ(slot.request(binding_of(bank, 0, 6)), 2u);
}

// idle -> requested -> prepared -> idle, and every way out of each state.
TEST(SceneBankSlot, WalksEveryTransitionOfItsRequestCycle) {
    SceneBankSlot slot(stock77(), 0);
    const Bank a = course(1), b = course(2), c = course(3);
    const BankBinding initial = slot.binding();

    // idle: no request is open.
    EXPECT_EQ(slot.publish(0), PublishResult::stale);
    EXPECT_FALSE(slot.prepared(0, a));
    slot.cancel(0);

    // idle -> requested -> prepared (twice, the second replacing the first) -> published.
    const std::uint64_t t1 = slot.request(binding_of(a, 11, 1));
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(slot.publish(t1), PublishResult::not_prepared);
    EXPECT_TRUE(slot.prepared(t1, a));
    EXPECT_TRUE(slot.prepared(t1, a));
    EXPECT_EQ(slot.binding(), initial);  // nothing is current before the publish
    EXPECT_EQ(slot.publish(t1), PublishResult::published);
    EXPECT_EQ(slot.binding(), binding_of(a, 11, 1));
    EXPECT_EQ(slot.publish(t1), PublishResult::stale);  // the publish closed the request

    // requested -> idle by cancel; prepared -> idle by cancel.
    const std::uint64_t t2 = slot.request(binding_of(b, 12, 2));
    slot.cancel(t2);
    EXPECT_FALSE(slot.prepared(t2, b));
    EXPECT_EQ(slot.publish(t2), PublishResult::stale);
    const std::uint64_t t3 = slot.request(binding_of(b, 13, 3));
    EXPECT_TRUE(slot.prepared(t3, b));
    slot.cancel(t3);
    EXPECT_EQ(slot.publish(t3), PublishResult::stale);
    EXPECT_EQ(slot.binding(), binding_of(a, 11, 1));

    // requested -> requested and prepared -> requested by a newer request,
    // which drops the prepared bank; the superseded ticket changes nothing.
    const std::uint64_t t4 = slot.request(binding_of(b, 14, 4));
    const std::uint64_t t5 = slot.request(binding_of(b, 15, 5));
    EXPECT_EQ(slot.publish(t4), PublishResult::stale);
    EXPECT_TRUE(slot.prepared(t5, b));
    const std::uint64_t t6 = slot.request(binding_of(c, 16, 6));
    EXPECT_EQ(t6, 6u);
    EXPECT_EQ(slot.publish(t6), PublishResult::not_prepared);
    EXPECT_FALSE(slot.prepared(t5, b));
    EXPECT_EQ(slot.publish(t5), PublishResult::stale);
    slot.cancel(t5);
    EXPECT_TRUE(slot.prepared(t6, c));
    EXPECT_EQ(slot.publish(t6), PublishResult::published);
    EXPECT_EQ(slot.binding(), binding_of(c, 16, 6));
}

TEST(SceneBankSlot, RefusesPreparedContentThatDoesNotMatchItsRequest) {
    const Bank us_v80 = AssetBank::stock(gp::synthetic_image("us.v80"));
    struct Case {
        const char* name;
        BankBinding request;
        Bank prepared;
        Bank correct;
    };
    const Case cases[] = {
        {"no bank", binding_of(course(1), 0, 1), nullptr, course(1)},
        {"another digest", binding_of(course(1), 0, 1), course(2), course(1)},
        {"another scope", {"", course(1)->digest, 0, 1}, course(1), nullptr},
        {"another Game Pak revision", binding_of(us_v80, 0, 1), us_v80, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneBankSlot slot(stock77(), 0);
        const std::uint64_t ticket = slot.request(c.request);
        EXPECT_EQ(error_of([&] { slot.prepared(ticket, c.prepared); }), kMismatch);
        EXPECT_EQ(slot.publish(ticket), PublishResult::not_prepared);  // still open, nothing prepared
        if (!c.correct) continue;
        EXPECT_TRUE(slot.prepared(ticket, c.correct));
        EXPECT_EQ(slot.publish(ticket), PublishResult::published);
    }
}

TEST(SceneBankSlot, ALiveLeaseHoldsTheCurrentContent) {
    SceneBankSlot slot(stock77(), 0);
    const Bank a = course(1), b = course(2);
    std::optional<Lease> held = slot.acquire();
    const std::uint64_t t1 = slot.request(binding_of(a, 1, 1));
    ASSERT_TRUE(slot.prepared(t1, a));
    EXPECT_EQ(slot.publish(t1), PublishResult::leases_active);
    EXPECT_EQ(slot.publish(t1), PublishResult::leases_active);  // and again: nothing changed
    EXPECT_EQ(slot.binding().digest, stock77()->digest);
    EXPECT_EQ(held->record(27, 0).data(), stock77()->record(27, 0).data());
    held.reset();
    EXPECT_EQ(slot.publish(t1), PublishResult::published);
    Lease after = slot.acquire();
    EXPECT_TRUE(same_bytes(after.record(27, 0), to_bytes("course 1")));
    EXPECT_EQ(after.binding(), binding_of(a, 1, 1));

    // Moving a lease carries its count; assigning over one releases what it held.
    const std::uint64_t t2 = slot.request(binding_of(b, 2, 2));
    ASSERT_TRUE(slot.prepared(t2, b));
    Lease moved = std::move(after);
    EXPECT_EQ(slot.publish(t2), PublishResult::leases_active);
    EXPECT_EQ(error_of([&] { after.record(27, 0); }), kNoLease);
    EXPECT_EQ(error_of([&] { after.binding(); }), kNoBinding);
    EXPECT_EQ(error_of([] { Lease{}.record(27, 0); }), kNoLease);
    moved = Lease{};
    EXPECT_EQ(slot.publish(t2), PublishResult::published);
}

TEST(SceneBankSlot, ALeaseKeepsItsBankAndImageAlive) {
    std::weak_ptr<const AssetBank> watch;
    std::optional<Lease> lease;
    Bytes expected;
    {
        const Bank own_stock = AssetBank::stock(gp::synthetic_image("us.v77"));
        SceneBankSlot slot(own_stock, 0);
        lease = slot.acquire();
        expected.assign(own_stock->record(23, 0).begin(), own_stock->record(23, 0).end());
        watch = own_stock;
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(same_bytes(lease->record(23, 0), expected));  // bytes of the image itself
    lease.reset();
    EXPECT_TRUE(watch.expired());
}

// Readers take, hand each other and drop leases while a writer switches the
// content again and again. A lease holds its content current, so whatever a
// reader holds must be the slot's binding, with the records it names.
TEST(SceneBankSlotStress, ReadersNeverSeeTheirLeasedContentChange) {
    constexpr int kReaders = 4;
    constexpr std::uint32_t kSwitches = 40;
    constexpr int kReaderRounds = 300;
    SceneBankSlot slot(stock77(), 0);

    std::atomic<bool> writing{true};
    std::atomic<int> faults{0};
    std::mutex handoff_mutex;
    std::vector<Lease> handoff;

    const auto check = [&](const Lease& lease) {
        const BankBinding& binding = lease.binding();
        const ByteSpan record = lease.record(27, 0);
        const bool named = binding.value == 0 ? record.data() == stock77()->record(27, 0).data()
                                              : same_bytes(record, to_bytes("course " + std::to_string(binding.value)));
        if (!named || slot.binding() != binding) ++faults;
    };
    // One round: take a lease and check it, then either hand it to another
    // reader or check one handed over, and drop what is held. Content only
    // moves forward: no binding is older than one seen before.
    const auto take_leases = [&](int turn, std::uint64_t& newest) {
        const std::uint64_t unleased = slot.binding().generation;
        Lease lease = slot.acquire();
        if (unleased < newest || lease.binding().generation < unleased) ++faults;
        newest = lease.binding().generation;
        const BankBinding seen = lease.binding();
        const ByteSpan record = lease.record(27, 0);
        check(lease);
        if (turn % 3 == 0) {
            const std::lock_guard lock(handoff_mutex);
            handoff.push_back(std::move(lease));  // released on whichever thread takes it
            return;
        }
        std::optional<Lease> other;
        {
            const std::lock_guard lock(handoff_mutex);
            if (!handoff.empty()) {
                other.emplace(std::move(handoff.back()));
                handoff.pop_back();
            }
        }
        if (other) check(*other);
        if (lease.binding() != seen || lease.record(27, 0).data() != record.data()) ++faults;
    };
    const auto read = [&](int reader) {
        std::uint64_t newest = 0;
        for (int round = 0; round < kReaderRounds || writing; ++round) {
            take_leases(round + reader, newest);
            // A moment without leases, in which the writer can publish.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    };

    std::vector<std::weak_ptr<const AssetBank>> switched;
    const auto write = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::uint32_t n = 1; n <= kSwitches; ++n) {
            Bank bank = course(n);
            switched.push_back(bank);
            const BankBinding binding = binding_of(bank, n, n);
            const std::uint64_t ticket = slot.request(binding);
            if (slot.publish(ticket) != PublishResult::not_prepared || !slot.prepared(ticket, std::move(bank))) ++faults;
            PublishResult result;
            while ((result = slot.publish(ticket)) == PublishResult::leases_active &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (result != PublishResult::published) ++faults;
        }
        writing = false;
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) threads.emplace_back(read, r);
    threads.emplace_back(write);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(slot.binding().value, kSwitches);

    // Once every lease is gone nothing holds the content: the next publish
    // succeeds at once, and no earlier content is kept alive.
    handoff.clear();
    const std::uint64_t ticket = slot.request(binding_of(stock77(), 0, kSwitches + 1));
    ASSERT_TRUE(slot.prepared(ticket, stock77()));
    EXPECT_EQ(slot.publish(ticket), PublishResult::published);
    for (const auto& bank : switched) EXPECT_TRUE(bank.expired());
}

}  // namespace
}  // namespace zuv::mods

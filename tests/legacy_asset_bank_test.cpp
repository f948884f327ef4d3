// Asset banks over the synthetic Game Pak images: the stock bank's view of
// its image, what each factory accepts and refuses, how lookups fall back to
// the stock bank, and the stored names (digests) of every kind of bank.
#include "mods/legacy_asset_bank.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "tests/gamepak/synthetic_content.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

namespace gp = test::gamepak;
using test::error_of;
using test::to_bytes;
using Bank = std::shared_ptr<const AssetBank>;

// The size limit for a single record, 64 x 1,048,576 bytes. Four records of this size make 256
// MiB, the total the budget tests fill exactly before adding one byte more.
constexpr std::size_t k64MiB = 67'108'864;
// These sentences are compared whole with what error_of returns, so rewording a refusal in a
// factory breaks the tests here. Several faults share one sentence (a wrong id, an empty record
// and an oversized one all give kAdditiveIds), so a case must hold a single fault for its result
// to mean anything.
constexpr const char* kInvalidSection = "Invalid bank asset section.";
constexpr const char* kNoRecord = "The bank has no such asset record.";
constexpr const char* kInvalidDerive = "Derived content requires a verified original bank and a full content digest.";
constexpr const char* kNoScopedAdapter = "This section has no scoped asset-bank adapter.";
constexpr const char* kDerivedBudget = "Derived asset record is empty or exceeds the bank budget.";
constexpr const char* kUnallocated = "Unallocated legacy record ID cannot be mounted.";
constexpr const char* kInvalidNamespace = "Invalid additive asset namespace.";
constexpr const char* kUnowned = "Unowned additive asset section.";
constexpr const char* kAdditiveIds = "Additive IDs must be contiguous, bounded and strictly after original records.";
constexpr const char* kCoverage = "Additive animation table does not cover every model.";
constexpr const char* kChangedOriginal = "Additive animation IDs changed an original model.";
constexpr const char* kRangeExceeds = "Additive animation range exceeds prepared records.";
constexpr const char* kNoOwner = "Additive animations have no owning model.";
constexpr const char* kNoArtworkBase = "Shared artwork requires a verified asset bank.";
constexpr const char* kArtworkBudget = "Shared artwork exceeds the boot namespace budget.";
// What error_of answers when the call returns normally. It lets accepted and refused cases sit in
// one table and go through the same comparison.
constexpr const char* kAccepted = "(no error)";

// sha256 of the three bytes "abc" and of the five bytes "hello".
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Stock counts of the synthetic images.
constexpr std::uint32_t kModels = gp::stock::kVehicleHeaders + gp::stock::kObjectModels;
// The count is also the first free id of section 32, because ids start at 0. It serves as an end
// value in the model-animation table too: a new model whose entry is kAnimations gains no new
// animation.
constexpr std::uint32_t kAnimations = gp::stock::kAnimations;
constexpr std::uint32_t kTextures3d = gp::stock::kTextures3d;

// Built on first use and then shared by the tests. Many of them compare bank pointers or record
// addresses with this bank, which works only because each call returns the same object; a second
// bank built from the same image would hold its bytes elsewhere.
const Bank& stock77() {
    static const Bank bank = AssetBank::stock(gp::synthetic_image("us.v77"));
    return bank;
}

// The second revision. Besides its own identity check, it serves as a different parent in the
// digest tests.
const Bank& stock80() {
    static const Bank bank = AssetBank::stock(gp::synthetic_image("us.v80"));
    return bank;
}

// Repeats one character 64 times, the length of a sha256 in hexadecimal. Lowercase digits give a
// scope that derive accepts, while 'A' gives one of the right length that it refuses.
std::string scope_of(char digit) { return std::string(64, digit); }

// The stock model-animation table followed by the entries of added models
// (the last being the new terminal entry).
Bytes extended_table(std::initializer_list<std::uint16_t> entries) {
    // The stock terminal entry stays in place and becomes the start of the first added model's
    // range, so n new models need n further entries. An empty list yields the stock table
    // unchanged, which is what shared artwork over a bank without new models should install.
    const ByteSpan stock_table = stock77()->stock_section(30);
    Bytes table(stock_table.begin(), stock_table.end());
    const Bytes added = gp::be16_table(entries);
    table.insert(table.end(), added.begin(), added.end());
    return table;
}

// One new model animating nothing new.
Bank augmented_over(const Bank& base, RecordMap more = {}) {
    RecordMap additions = std::move(more);
    // kModels is the next free id of section 29. A model has to be present whatever else is added,
    // since augment refuses additions without one. Its single table entry, kAnimations, ends its
    // range where the stock table ended, so the range is empty.
    additions[{29, kModels}] = to_bytes("model");
    return AssetBank::augment(base, std::move(additions), extended_table({kAnimations}));
}

// Replaces two existing records, geometry 3 of section 27 and texture 5 of section 2, so the
// record counts stay those of the stock bank. Each call builds a new bank; compare addresses only
// within the result of one call.
Bank derived_course() {
    return AssetBank::derive(stock77(), scope_of('c'), {{{27, 3}, to_bytes("geometry")}, {{2, 5}, to_bytes("texture")}});
}

TEST(StockBank, ViewsTheRecordsAndSectionsOfItsCanonicalImage) {
    // The description is the reference for the whole test. The image and the expected sections are
    // both produced from it, so the bank is checked against the source data and not against its
    // own parsing.
    const gp::Description description = gp::stock_description("us.v77");
    const Bytes canonical = gp::build(description);
    const auto sections = gp::lay_out_sections(description);
    // The same image is handed over in three byte orders, and each must lead to the same canonical
    // bytes, digest and records. A bank that kept the incoming order would fail on rom and digest
    // for the two swapped forms.
    for (gp::ByteOrder order : {gp::ByteOrder::canonical, gp::ByteOrder::pairs_swapped, gp::ByteOrder::words_reversed}) {
        SCOPED_TRACE(static_cast<int>(order));
        const Bank bank = AssetBank::stock(gp::in_byte_order(canonical, order));
        EXPECT_EQ(bank->revision, "us.v77");
        EXPECT_EQ(bank->digest, sha256(canonical));  // the retail identity
        EXPECT_EQ(bank->digest, revision_fingerprint("us.v77"));
        EXPECT_TRUE(bank->rom == canonical);
        EXPECT_TRUE(bank->scope.empty() && !bank->parent && bank->overrides.empty() && !bank->augmented);

        // Sections start right after the directory, which takes one 4-byte word plus kSectionCount
        // + 1 offsets of 4 bytes. The extra offset marks the end of the last section.
        std::size_t offset = gp::fixed_directory_offset("us.v77") + 4 + 4 * (gp::kSectionCount + 1);
        for (std::uint32_t s = 0; s < AssetBank::kSectionCount; ++s) {
            SCOPED_TRACE(s);
            EXPECT_TRUE(same_bytes(bank->stock_section(s), sections[s]));
            EXPECT_EQ(bank->stock_section_rom_offset(s), offset);
            // The next section is expected directly behind this one, so a gap or an overlap
            // anywhere shifts the remaining comparisons and shows up from that section on.
            offset += sections[s].size();
            EXPECT_FALSE(bank->overrides_section(s));
        }
        // Every record of a table-split section, as a span into the image.
        for (std::uint32_t s : {2u, 4u, 12u, 21u, 23u, 27u, 29u, 32u, 34u, 39u}) {
            SCOPED_TRACE(s);
            // Stops the test on a wrong count, because the loop below takes its ids from the
            // description and would ask the bank for records it does not have.
            ASSERT_EQ(bank->record_count(s), description.records[s].size());
            for (std::uint32_t r = 0; r < description.records[s].size(); ++r) {
                const ByteSpan record = bank->record(s, r);
                EXPECT_TRUE(same_bytes(record, description.records[s][r]));
                // A non-empty record must point into the bank's own image, so the span is a view
                // that lives no longer than the bank. Empty records are exempt, as the address of
                // an empty span carries no meaning.
                EXPECT_TRUE(record.empty() || (record.data() >= bank->rom.data() &&
                                               record.data() + record.size() <= bank->rom.data() + bank->rom.size()));
            }
        }
        EXPECT_TRUE(bank->record(12, gp::stock::kSprites).empty());  // the empty sprite record
    }
    // The second revision is checked for its identity alone; the layout checks above run on the
    // first.
    EXPECT_EQ(stock80()->revision, "us.v80");
    EXPECT_EQ(stock80()->digest, revision_fingerprint("us.v80"));
}

TEST(StockBank, RefusesAnImageThatIsNotAVerifiedOriginal) {
    Bytes patched = gp::synthetic_image("us.v77");
    // One flipped bit leaves the length intact, so this image can be refused for its content only.
    // The shortened image and the 5,002-byte one below meet different sentences, which shows that
    // the length is judged separately from the content.
    patched[0x3000] ^= 1;
    Bytes short_image = gp::synthetic_image("us.v77");
    short_image.resize(short_image.size() - 4096);
    EXPECT_EQ(error_of([&] { AssetBank::stock(std::move(patched)); }),
              "The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first.");
    EXPECT_EQ(error_of([&] { AssetBank::stock(std::move(short_image)); }),
              "Import requires an original supported Game Pak.");
    EXPECT_EQ(error_of([] { AssetBank::stock(Bytes(5'002)); }), "Invalid Nintendo 64 image length.");
}

// Every kind of bank: what its readers answer and which sections it owns.
TEST(BankReaders, AnswerCountsSectionsAndOwnershipOnEveryKindOfBank) {
    const Bank derived = derived_course();
    // Adds one texture as well as the model, so sections 2 and 29 both grow by one and section 30
    // carries the extended table.
    const Bank augmented = augmented_over(stock77(), {{{2, kTextures3d}, to_bytes("new texture")}});
    const Bank augmented_derived = augmented_over(derived);
    const std::vector<Bytes> artwork{to_bytes("art 0"), to_bytes("art 1")};
    const Bank artwork_stock = AssetBank::append_textures(stock77(), artwork);
    const Bank artwork_augmented = AssetBank::append_textures(augmented, artwork);
    // No bank below adds to section 4, so its count has to stay at the stock value throughout.
    const std::uint64_t stock_2d = stock77()->record_count(4);

    // The two counts do double duty: they are the expected record_count values and, since ids
    // start at 0, also the first ids that a lookup must refuse.
    struct Case {
        const char* name;
        Bank bank;
        std::uint64_t textures3d, models;
        std::vector<std::uint32_t> owned;  // sections of its own overrides
    };
    // Replacing a record makes a section owned without changing its count, as with sections 2 and
    // 27 of the derived bank. Adding raises the count: one added texture and two artworks give
    // kTextures3d + 3 in the last row. Shared artwork over the stock bank owns section 30 although
    // it adds no model, because a model-animation table is installed with it.
    const Case cases[] = {
        {"stock", stock77(), kTextures3d, kModels, {}},
        {"derived", derived, kTextures3d, kModels, {2, 27}},
        {"augmented over stock", augmented, kTextures3d + 1, kModels + 1, {2, 29, 30}},
        {"augmented over derived", augmented_derived, kTextures3d, kModels + 1, {2, 27, 29, 30}},
        {"shared artwork over stock", artwork_stock, kTextures3d + 2, kModels, {2, 30}},
        {"shared artwork over augmented", artwork_augmented, kTextures3d + 3, kModels + 1, {2, 29, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AssetBank& bank = *c.bank;
        EXPECT_EQ(bank.record_count(2), c.textures3d);
        EXPECT_EQ(bank.record_count(29), c.models);
        EXPECT_EQ(bank.record_count(4), stock_2d);
        EXPECT_EQ(bank.revision, "us.v77");
        // A stock bank has no parent and stands for itself here. For the rest the parent must be
        // the stock bank, even when the bank was built over a derived or augmented one.
        EXPECT_EQ(bank.parent ? bank.parent : c.bank, stock77());  // never deeper than two levels
        for (std::uint32_t s = 0; s < AssetBank::kSectionCount; ++s) {
            SCOPED_TRACE(s);
            const bool owned = std::find(c.owned.begin(), c.owned.end(), s) != c.owned.end();
            EXPECT_EQ(bank.overrides_section(s), owned);
            // Compares addresses, not bytes: stock_section has to look through to the one stock
            // image even for a section the bank overrides.
            EXPECT_EQ(bank.stock_section(s).data(), stock77()->stock_section(s).data());
            EXPECT_EQ(bank.stock_section_rom_offset(s), stock77()->stock_section_rom_offset(s));
        }
        // Section 50 is out of range, and each of the five readers must refuse it with the same
        // sentence before using it as an index. The function list lets one loop drive readers with
        // different return types.
        for (auto read : std::initializer_list<std::function<void()>>{
                 [&] { bank.record(50, 0); }, [&] { bank.record_count(50); }, [&] { bank.stock_section(50); },
                 [&] { bank.stock_section_rom_offset(50); }, [&] { bank.overrides_section(50); }})
            EXPECT_EQ(error_of(read), kInvalidSection);
        // The count is the first id past the end. The cast is needed because counts are 64-bit
        // here while record ids are 32-bit.
        EXPECT_EQ(error_of([&] { bank.record(2, static_cast<std::uint32_t>(c.textures3d)); }), kNoRecord);
        EXPECT_EQ(error_of([&] { bank.record(29, static_cast<std::uint32_t>(c.models)); }), kNoRecord);
    }
}

TEST(DerivedBank, AnswersItsReplacementsAndFallsBackToTheStockBank) {
    const Bank bank = derived_course();
    EXPECT_EQ(bank->scope, scope_of('c'));
    // A derived bank stores its replacements and nothing of the image. Other lookups go through
    // the parent, so rom, sections and records must not be read directly on such a bank.
    EXPECT_TRUE(bank->rom.empty() && bank->sections[0].empty() && bank->records[2].empty() && !bank->augmented);
    EXPECT_TRUE(same_bytes(bank->record(27, 3), to_bytes("geometry")));
    EXPECT_TRUE(same_bytes(bank->record(2, 5), to_bytes("texture")));
    // The first four pairs are the neighbours of the two replaced records (27,2 and 27,4 around
    // 27,3; 2,4 and 2,6 around 2,5), where a slip by one id would show. The others lie in sections
    // without a replacement. Equal addresses prove that nothing was copied.
    for (auto [s, r] : {std::pair{27u, 2u}, {27u, 4u}, {2u, 4u}, {2u, 6u}, {23u, 3u}, {30u, 0u}, {12u, 4u}})
        EXPECT_EQ(bank->record(s, r).data(), stock77()->record(s, r).data()) << s << "," << r;

    // No replacement at all reads exactly like the stock bank, under a name of its own.
    const Bank empty = AssetBank::derive(stock77(), scope_of('d'), {});
    for (std::uint32_t s = 0; s < AssetBank::kSectionCount; ++s) {
        // The counts must agree before the inner loop runs, since both banks are read with the
        // same ids.
        ASSERT_EQ(empty->record_count(s), stock77()->record_count(s));
        for (std::uint32_t r = 0; r < empty->record_count(s); ++r)
            EXPECT_EQ(empty->record(s, r).data(), stock77()->record(s, r).data());
    }
    // The scope enters the digest, so a bank that reads like the stock bank still cannot be
    // mistaken for it by name.
    EXPECT_NE(empty->digest, stock77()->digest);
}

TEST(DerivedBank, RefusesEachInvalidParentScopeAndRecord) {
    const Bank derived = derived_course();
    const Bank augmented = augmented_over(stock77());
    // Ids run from 0 to geometries - 1, so this value is the first id without a stock record.
    // Derive may replace records but not append them.
    const std::uint32_t geometries = static_cast<std::uint32_t>(stock77()->record_count(27));
    // Each refused case spoils one argument and keeps the others valid, so the expected sentence
    // can be traced to that argument.
    struct Case {
        const char* name;
        Bank parent;
        std::string scope;
        RecordKey key;
        Bytes bytes;
        const char* error;
    };
    // Two separate bounds apply to the record id. 0x8000 breaks the fixed range and gives the
    // budget sentence; 0x7FFF passes that range but has no stock record, so it gives the
    // unallocated one. The last stock id, geometries - 1, is accepted.
    const Case cases[] = {
        {"a null parent", nullptr, scope_of('a'), {27, 0}, to_bytes("x"), kInvalidDerive},
        {"a derived parent", derived, scope_of('a'), {27, 0}, to_bytes("x"), kInvalidDerive},
        {"an augmented parent", augmented, scope_of('a'), {27, 0}, to_bytes("x"), kInvalidDerive},
        {"an uppercase scope", stock77(), scope_of('A'), {27, 0}, to_bytes("x"), kInvalidDerive},
        {"a 63-character scope", stock77(), std::string(63, 'a'), {27, 0}, to_bytes("x"), kInvalidDerive},
        {"the model-animation table", stock77(), scope_of('a'), {30, 0}, to_bytes("x"), kNoScopedAdapter},
        {"object headers are only added, never scoped", stock77(), scope_of('a'), {34, 0}, to_bytes("x"),
         kNoScopedAdapter},
        {"an empty record", stock77(), scope_of('a'), {27, 0}, {}, kDerivedBudget},
        {"a record number above 0x7FFF", stock77(), scope_of('a'), {27, 0x8000}, to_bytes("x"), kDerivedBudget},
        {"record 0x7FFF, which the stock bank lacks", stock77(), scope_of('a'), {27, 0x7FFF}, to_bytes("x"),
         kUnallocated},
        {"the record after the last one", stock77(), scope_of('a'), {27, geometries}, to_bytes("x"), kUnallocated},
        {"the last record", stock77(), scope_of('a'), {27, geometries - 1}, to_bytes("x"), kAccepted},
        {"every scoped section", stock77(), scope_of('a'), {39, 7}, to_bytes("x"), kAccepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { AssetBank::derive(c.parent, c.scope, {{c.key, c.bytes}}); }), c.error);
    }
    // These are the table-split sections from the stock test without section 34, whose records can
    // be added by augment but not replaced by derive.
    for (std::uint32_t s : {2u, 4u, 12u, 21u, 23u, 27u, 29u, 32u, 39u})
        EXPECT_EQ(error_of([&] { AssetBank::derive(stock77(), scope_of('a'), {{{s, 0}, to_bytes("x")}}); }), kAccepted);
}

TEST(AugmentedBank, AppendsAfterTheStockRecordsAndCarriesTheExtendedTable) {
    const Bank base = derived_course();
    // The new model's range starts at the old terminal entry, kAnimations, and ends before
    // kAnimations + 1, so it covers the one animation added below.
    const Bytes table = extended_table({kAnimations + 1});  // the new model animates the new record
    // Three sections grow in one call. In section 34 the first free id is 178, so its count
    // becomes 179.
    const Bank bank = AssetBank::augment(
        base, {{{29, kModels}, to_bytes("model")}, {{32, kAnimations}, to_bytes("animation")}, {{34, 178}, to_bytes("header")}},
        table);
    // The parent is the stock bank and not the derived base. The base's replacements are copied
    // into the new bank, which keeps every lookup at most one step away from the image.
    EXPECT_EQ(bank->parent, stock77());
    EXPECT_EQ(bank->scope, base->scope);
    EXPECT_TRUE(bank->augmented);
    EXPECT_EQ(bank->record_count(29), kModels + 1);
    EXPECT_EQ(bank->record_count(32), kAnimations + 1);
    EXPECT_EQ(bank->record_count(34), 179u);
    EXPECT_TRUE(same_bytes(bank->record(29, kModels), to_bytes("model")));
    EXPECT_TRUE(same_bytes(bank->record(34, 178), to_bytes("header")));
    EXPECT_TRUE(same_bytes(bank->record(27, 3), to_bytes("geometry")));  // copied from the derived base
    EXPECT_TRUE(same_bytes(bank->record(30, 0), table));
    // Two views of section 30 now differ: record(30, 0) answers with the extended table,
    // stock_section(30) still with the original. Code that needs the added models has to use the
    // record.
    EXPECT_TRUE(same_bytes(bank->stock_section(30), stock77()->record(30, 0)));
    EXPECT_EQ(bank->record(29, 0).data(), stock77()->record(29, 0).data());
}

TEST(AugmentedBank, RefusesEachInvalidBaseAdditionAndTable) {
    const Bank augmented = augmented_over(stock77());
    const RecordMap model{{{29, kModels}, to_bytes("model")}};
    // The table is given apart from the additions because section 30 is not accepted as an
    // addition; augment stores it itself as record 0 of that section.
    struct Case {
        const char* name;
        Bank base;
        RecordMap additions;
        Bytes table;
        const char* error;
    };
    // The table keeps its correct length, so it passes the coverage check, and the flipped bit in
    // its first entry is what gets it refused.
    Bytes changed_original = extended_table({kAnimations});
    changed_original[1] ^= 1;
    // Tables are judged by length first: one new model needs one entry beyond the stock table, so
    // none or two fail on coverage. For the backwards range, the first new model starts at
    // kAnimations and ends at kAnimations - 1. The entry kAnimations + 1 fails when no animation
    // is added and passes in the last case, where record kAnimations exists.
    const Case cases[] = {
        {"a null base", nullptr, model, extended_table({kAnimations}), kInvalidNamespace},
        {"an augmented base", augmented, model, extended_table({kAnimations}), kInvalidNamespace},
        {"no additions", stock77(), {}, extended_table({kAnimations}), kInvalidNamespace},
        {"object maps are not additive", stock77(), {{{21, 16}, to_bytes("map")}}, extended_table({kAnimations}), kUnowned},
        {"the model-animation table is not an addition", stock77(), {{{30, 1}, to_bytes("t")}}, {}, kUnowned},
        {"an id that skips one", stock77(), {{{29, kModels + 1}, to_bytes("m")}}, extended_table({kAnimations}), kAdditiveIds},
        {"the last stock id", stock77(), {{{29, kModels - 1}, to_bytes("m")}}, extended_table({kAnimations}), kAdditiveIds},
        {"an empty record", stock77(), {{{29, kModels}, {}}}, extended_table({kAnimations}), kAdditiveIds},
        {"a second run in one section", stock77(), {{{29, kModels}, to_bytes("m")}, {{29, kModels + 2}, to_bytes("m")}},
         extended_table({kAnimations, kAnimations, kAnimations}), kAdditiveIds},
        {"no new model", stock77(), {{{2, kTextures3d}, to_bytes("t")}}, extended_table({}), kCoverage},
        {"a table one entry short", stock77(), model, extended_table({}), kCoverage},
        {"a table one entry long", stock77(), model, extended_table({kAnimations, kAnimations}), kCoverage},
        {"a changed original entry", stock77(), model, changed_original, kChangedOriginal},
        {"a range running backwards", stock77(), {{{29, kModels}, to_bytes("m")}, {{29, kModels + 1}, to_bytes("m")}},
         extended_table({kAnimations - 1, kAnimations}), kRangeExceeds},
        {"a range past the animations", stock77(), model, extended_table({kAnimations + 1}), kRangeExceeds},
        {"an added animation no model owns", stock77(), {{{29, kModels}, to_bytes("m")}, {{32, kAnimations}, to_bytes("a")}},
         extended_table({kAnimations}), kNoOwner},
        {"an added animation owned by the new model", stock77(),
         {{{29, kModels}, to_bytes("m")}, {{32, kAnimations}, to_bytes("a")}}, extended_table({kAnimations + 1}), kAccepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { AssetBank::augment(c.base, c.additions, c.table); }), c.error);
    }
}

// The last additive id is 0x7FFE, so that no count passes 0x7FFF; one more
// is refused even as the next free id. Section 2 gets its shared artwork
// under the same bound.
TEST(AugmentedBank, IdsEndAt0x7FFE) {
    // The model is there because augment needs one; the limit under test is reached in section 12.
    RecordMap additions{{{29, kModels}, to_bytes("m")}};
    for (std::uint32_t r = static_cast<std::uint32_t>(stock77()->record_count(12)); r <= 0x7FFE; ++r)
        additions[{12, r}] = Bytes{1};
    const Bank full = AssetBank::augment(stock77(), additions, extended_table({kAnimations}));
    // Ids 0 to 0x7FFE make 0x7FFF records, 32,767 in decimal.
    EXPECT_EQ(full->record_count(12), 0x7FFFu);
    // This id continues the run without a gap and its record is not empty, so nothing but the
    // upper bound can refuse it.
    additions[{12, 0x7FFF}] = Bytes{1};
    EXPECT_EQ(error_of([&] { AssetBank::augment(stock77(), additions, extended_table({kAnimations})); }), kAdditiveIds);

    // append_textures assigns the ids itself, so the bound is reached by count: with kTextures3d
    // stock textures, this many more bring the section to 0x7FFF.
    std::vector<Bytes> textures(0x7FFF - kTextures3d, Bytes{1});
    EXPECT_EQ(AssetBank::append_textures(stock77(), textures)->record_count(2), 0x7FFFu);
    textures.push_back(Bytes{1});
    EXPECT_EQ(error_of([&] { AssetBank::append_textures(stock77(), textures); }), kArtworkBudget);
}

TEST(SharedArtwork, ContinuesTheTextureIdsOfItsBase) {
    const std::vector<Bytes> textures{to_bytes("art 0"), to_bytes("art 1")};
    const Bank derived = derived_course();
    const Bank augmented = augmented_over(stock77(), {{{2, kTextures3d}, to_bytes("added")}});
    // first_id is where the new textures must begin, and table is what record 30,0 must read
    // afterwards.
    struct Case {
        const char* name;
        Bank base;
        std::uint32_t first_id;
        Bytes table;
    };
    // Over the derived bank the ids still start at the stock count, because its texture 5 is a
    // replacement. The augmented bank already uses id kTextures3d, so artwork begins one later,
    // and that bank's extended table has to be kept instead of the stock one.
    const Case cases[] = {
        {"over the stock bank", stock77(), kTextures3d, extended_table({})},
        {"over a derived bank", derived, kTextures3d, extended_table({})},
        {"over an augmented bank", augmented, kTextures3d + 1, extended_table({kAnimations})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bank bank = AssetBank::append_textures(c.base, textures);
        EXPECT_EQ(bank->parent, stock77());
        EXPECT_EQ(bank->scope, c.base->scope);
        EXPECT_TRUE(bank->augmented);
        EXPECT_EQ(bank->record_count(2), c.first_id + 2);
        EXPECT_TRUE(same_bytes(bank->record(2, c.first_id), textures[0]));
        EXPECT_TRUE(same_bytes(bank->record(2, c.first_id + 1), textures[1]));
        EXPECT_TRUE(same_bytes(bank->record(30, 0), c.table));
        // Nothing held by the base may be lost or renumbered, its replacements and additions
        // included.
        for (const auto& [key, bytes] : c.base->overrides) EXPECT_TRUE(same_bytes(bank->record(key.section, key.record), bytes));
        // With no textures there is nothing to name, so the base comes back unchanged, with the
        // same digest and the same augmented flag.
        EXPECT_EQ(AssetBank::append_textures(c.base, {}), c.base);  // the very same object
    }
    EXPECT_EQ(error_of([&] { AssetBank::append_textures(nullptr, textures); }), kNoArtworkBase);
    // One empty texture refuses the whole list; the valid one before it is not kept.
    EXPECT_EQ(error_of([&] { AssetBank::append_textures(stock77(), {to_bytes("a"), {}}); }), kArtworkBudget);
}

// The stored names, each computed here from its labelled text.
TEST(BankDigest, EachFactoryNamesItsLabelledText) {
    const std::string scope = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const Bank derived = AssetBank::derive(stock77(), scope, {{{27, 3}, to_bytes("abc")}, {{29, 12}, to_bytes("hello")}});
    // The text is a label, the parent's digest and the scope, followed by section, record and
    // content hash for each replacement, here in ascending key order. Changing a separator, the
    // order or the label renames stored banks.
    EXPECT_EQ(derived->digest, sha256(text_bytes("zuv-scoped-bank-v1:" + stock77()->digest + ":" + scope +
                                                 ":27,3," + kAbcSha256 + ":29,12," + kHelloSha256)));

    const Bank over_derived = AssetBank::derive(stock77(), scope, {{{27, 3}, to_bytes("abc")}});
    // The table enters the digest like a record, as 30,0, so two banks with the same additions but
    // different tables get different names. The 34 in the expected text is the value of kModels.
    const Bytes table = extended_table({kAnimations});
    const Bank augmented = AssetBank::augment(over_derived, {{{29, kModels}, to_bytes("hello")}}, table);
    // The whole map: the record copied from the base, the added one and the table.
    EXPECT_EQ(augmented->digest,
              sha256(text_bytes("zuv-additive-assets-v1:" + over_derived->digest + ":27,3," + kAbcSha256 + ":29,34," +
                                kHelloSha256 + ":30,0," + sha256(table))));

    // Neither the assigned ids nor the installed table enter this text.
    const Bank artwork = AssetBank::append_textures(stock77(), {to_bytes("abc"), to_bytes("hello")});
    // The texture hashes follow in list order. The position in the list is therefore part of the
    // name even though the ids are not.
    EXPECT_EQ(artwork->digest, sha256(text_bytes("zuv-shared-artwork-v1:" + stock77()->digest + ":" + kAbcSha256 +
                                                 ":" + kHelloSha256)));
}

TEST(BankDigest, EqualContentSharesANameAndAnyChangeRenamesIt) {
    // Each of these three helpers builds a bank with one record and returns just its digest, so
    // that cases can vary one input at a time.
    const auto derive = [](const Bank& parent, char scope, std::string_view bytes) {
        return AssetBank::derive(parent, scope_of(scope), {{{27, 3}, to_bytes(bytes)}})->digest;
    };
    const auto augment = [](const Bank& base, std::string_view bytes) {
        return AssetBank::augment(base, {{{29, kModels}, to_bytes(bytes)}}, extended_table({kAnimations}))->digest;
    };
    const auto artwork = [](const Bank& base, std::string_view bytes) {
        return AssetBank::append_textures(base, {to_bytes(bytes)})->digest;
    };
    // Has no replacements, so it differs from the stock bank by name alone. It shows that the
    // digest of the base is what changes the result, not the records behind it.
    const Bank derived = AssetBank::derive(stock77(), scope_of('e'), {});
    const std::string reference[] = {derive(stock77(), 'a', "record"), augment(stock77(), "record"),
                                     artwork(stock77(), "record")};
    struct Case {
        const char* name;
        std::string digest;
        // Refers to an element of the reference array, which therefore has to be declared before
        // the cases and outlive them.
        const std::string& reference;
        bool equal;
    };
    const Case cases[] = {
        {"derived, same content", derive(stock77(), 'a', "record"), reference[0], true},
        {"derived, one byte changed", derive(stock77(), 'a', "recorD"), reference[0], false},
        {"derived, another scope", derive(stock77(), 'b', "record"), reference[0], false},
        {"derived, another parent", derive(stock80(), 'a', "record"), reference[0], false},
        {"augmented, same content", augment(stock77(), "record"), reference[1], true},
        {"augmented, one byte changed", augment(stock77(), "recorD"), reference[1], false},
        {"augmented, another base", augment(derived, "record"), reference[1], false},
        {"shared artwork, same content", artwork(stock77(), "record"), reference[2], true},
        {"shared artwork, one byte changed", artwork(stock77(), "recorD"), reference[2], false},
        {"shared artwork, another base", artwork(derived, "record"), reference[2], false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(digest_valid(c.digest));
        // Compares two booleans so that equal and unequal expectations share one check.
        EXPECT_EQ(c.digest == c.reference, c.equal);
    }
}

// The budgets allocate hundreds of MiB; ctest runs them beside the rest.
TEST(BankBudget, DerivedRecordsTotalAtMost256MiBEachAtMost64MiB) {
    // Four records of 64 MiB come to 268,435,456 bytes, exactly the total limit. Each is filled
    // with its own number.
    const auto four_full_records = [] {
        RecordMap overrides;
        for (std::uint32_t r = 0; r < 4; ++r) overrides[{2, r}] = Bytes(k64MiB, static_cast<std::uint8_t>(r));
        return overrides;
    };
    {
        // Kept in an inner block so that this bank is released before the next 256 MiB are
        // allocated.
        const Bank exactly = AssetBank::derive(stock77(), scope_of('a'), four_full_records());
        EXPECT_EQ(exactly->record(2, 3).size(), k64MiB);
    }
    RecordMap over = four_full_records();
    // A single byte in another section tips the total, which shows that the budget runs over the
    // whole bank and not per section.
    over[{4, 0}] = Bytes{1};
    EXPECT_EQ(error_of([&] { AssetBank::derive(stock77(), scope_of('a'), std::move(over)); }), kDerivedBudget);
    // Here the total is far below 256 MiB, so the refusal comes from the limit on one record.
    EXPECT_EQ(error_of([] { AssetBank::derive(stock77(), scope_of('a'), {{{27, 0}, Bytes(k64MiB + 1)}}); }),
              kDerivedBudget);
}

TEST(BankBudget, AddedRecordsAndArtworkAreEachAtMost64MiB) {
    for (std::size_t size : {k64MiB, k64MiB + 1}) {
        SCOPED_TRACE(size);
        // Both limits are inclusive: exactly 64 MiB passes. An oversized addition is reported with
        // the same sentence as a wrong id.
        const char* expected = size == k64MiB ? kAccepted : kAdditiveIds;
        // The record takes the first free id of section 4, so its size is the one thing that can
        // be wrong with it.
        EXPECT_EQ(error_of([&] { augmented_over(stock77(), {{{4, static_cast<std::uint32_t>(gp::kStockTextures2d)}, Bytes(size)}}); }), expected);
        expected = size == k64MiB ? kAccepted : kArtworkBudget;
        EXPECT_EQ(error_of([&] { AssetBank::append_textures(stock77(), {Bytes(size)}); }), expected);
    }
}

// Shared artwork shares its budget with what it copies from its base.
TEST(BankBudget, SharedArtworkCountsTheRecordsOfItsBase) {
    const Bank base = AssetBank::derive(stock77(), scope_of('a'), {{{27, 0}, Bytes(k64MiB)}});
    // With the 64 MiB copied from the base, three textures reach 256 MiB exactly. That this is
    // accepted also shows that the installed model-animation table is not charged to the budget.
    std::vector<Bytes> textures(3, Bytes(k64MiB));
    EXPECT_EQ(error_of([&] { AssetBank::append_textures(base, textures); }), kAccepted);
    textures.push_back(Bytes{1});
    EXPECT_EQ(error_of([&] { AssetBank::append_textures(base, textures); }), kArtworkBudget);
}

// Additions are charged apart from what the base holds, so an augmented bank
// may hold more than 256 MiB: its whole additions and its table. Shared
// artwork over it finds no budget left, not one that wrapped around.
TEST(BankBudget, AdditionsTotalAtMost256MiBAndLeaveArtworkNoBudget) {
    // Three textures and the model, at 64 MiB each, use up the 256 MiB allowed for additions. The
    // model takes part so that the map satisfies augment without a further record.
    const auto full_additions = [] {
        RecordMap additions;
        for (std::uint32_t r = 0; r < 3; ++r)
            additions[{2, kTextures3d + r}] = Bytes(k64MiB, static_cast<std::uint8_t>(r));
        additions[{29, kModels}] = Bytes(k64MiB, 3);
        return additions;
    };
    RecordMap over = full_additions();
    // The id is the next free one in section 4, so the sentence about ids is caused here by the
    // total.
    over[{4, static_cast<std::uint32_t>(gp::kStockTextures2d)}] = Bytes{1};
    EXPECT_EQ(error_of([&] { AssetBank::augment(stock77(), std::move(over), extended_table({kAnimations})); }),
              kAdditiveIds);

    const Bank full = AssetBank::augment(stock77(), full_additions(), extended_table({kAnimations}));
    EXPECT_EQ(full->record_count(2), kTextures3d + 3);
    EXPECT_EQ(full->record(29, kModels).size(), k64MiB);
    // The base already holds 256 MiB plus its table, more than the limit. Subtracting that from
    // the limit in unsigned arithmetic would give a huge remainder, so the one-byte texture is
    // what would slip through.
    EXPECT_EQ(error_of([&] { AssetBank::append_textures(full, {Bytes{1}}); }), kArtworkBudget);
}

}  // namespace
}  // namespace zuv::mods

// Game Pak byte orders and identity, compressed assets and object maps. The
// test build links the synthetic images' identities, so the stock synthetic
// images stand in for the two retail revisions here.
#include <gtest/gtest.h>

#include "mods/legacy_mod_format.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/compressed_asset.h"
#include "tests/support/stock_images.h"
#include "tests/support/test_support.h"

namespace zuv::mods {
namespace {

using test::error_of;
using test::gamepak::ByteOrder;
namespace gamepak = test::gamepak;

constexpr const char* kOutside = "Asset offset or size is outside its containing record.";
constexpr const char* kBadLength = "Invalid Nintendo 64 image length.";
constexpr const char* kNotOriginal = "Import requires an original supported Game Pak.";
constexpr const char* kNotSupported =
    "The source is not an original supported Game Pak. Import US v 1.0 or v 1.1 first.";
constexpr const char* kNoAdapter = "No native asset adapter exists for this Game Pak revision.";
constexpr const char* kOverLimit = "Compressed asset exceeds its engine allocation limit.";
constexpr const char* kBadStream = "Compressed asset is truncated or has an incorrect decoded size.";
constexpr const char* kBadMap = "Object map contains an invalid entry or too many objects.";

using test::stock_image;

// A small canonical image: the header word, then revision filler.
Bytes small_image(std::size_t size) {
    gamepak::Description description;
    description.revision = "us.v77";
    description.size = size;
    return gamepak::build(description);
}

TEST(CanonicalizeRom, BothForeignOrdersComeBackCanonical) {
    const Bytes canonical = small_image(8192);
    for (ByteOrder order : {ByteOrder::pairs_swapped, ByteOrder::words_reversed}) {
        Bytes image = gamepak::in_byte_order(canonical, order);
        ASSERT_NE(image, canonical);
        canonicalize_rom(image);
        EXPECT_EQ(image, canonical);
    }
    Bytes unchanged = canonical;
    canonicalize_rom(unchanged);
    EXPECT_EQ(unchanged, canonical);
}

TEST(CanonicalizeRom, RefusesLengthsAndUnknownFirstWords) {
    struct Case {
        std::size_t size;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {4'096, nullptr},        // the smallest image
        {4'092, kBadLength},     // one word below it
        {4'098, kBadLength},     // not a multiple of 4
        {67'108'864, nullptr},   // the largest image
        {67'108'868, kBadLength},  // one word above it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes image(c.size);
        gamepak::put_be32(image, 0, gamepak::kImageHeaderWord);
        if (c.error == nullptr) {
            EXPECT_EQ(error_of([&] { canonicalize_rom(image); }), "(no error)");
        } else {
            EXPECT_EQ(error_of([&] { canonicalize_rom(image); }), c.error);
        }
    }

    for (std::uint32_t word : {0x00000000u, 0x12408037u, 0x80371241u}) {  // near misses of the three orders
        SCOPED_TRACE(word);
        Bytes image = small_image(4'096);
        gamepak::put_be32(image, 0, word);
        const Bytes before = image;
        EXPECT_EQ(error_of([&] { canonicalize_rom(image); }), "The patch did not produce a recognized Nintendo 64 image.");
        EXPECT_EQ(image, before);  // a refusal changes nothing
    }
}

TEST(VerifiedRevision, AcceptsExactlyTheTwoSupportedImages) {
    EXPECT_EQ(verified_revision(stock_image("us.v77")), "us.v77");
    EXPECT_EQ(verified_revision(stock_image("us.v80")), "us.v80");

    // A foreign-order copy verifies once it is canonical.
    Bytes swapped = gamepak::synthetic_image("us.v80", ByteOrder::words_reversed);
    EXPECT_EQ(error_of([&] { verified_revision(swapped); }), kNotSupported);
    canonicalize_rom(swapped);
    EXPECT_EQ(verified_revision(swapped), "us.v80");
}

TEST(VerifiedRevision, RefusesEveryOtherImage) {
    Bytes flipped = stock_image("us.v77");
    flipped[5'000'000] ^= 0x01;
    Bytes short_by_one(stock_image("us.v77").begin(), stock_image("us.v77").end() - 1);
    Bytes long_by_a_word = stock_image("us.v80");
    long_by_a_word.insert(long_by_a_word.end(), 4, 0);
    gamepak::Description other = gamepak::stock_description("us.v77");
    other.edits.push_back({16, Bytes(8, 0xA5)});  // bytes 16..23 of the header changed
    const Bytes neither = gamepak::build(other);

    struct Case {
        const char* name;
        const Bytes& image;
        const char* error;
    };
    const Case cases[] = {
        {"one flipped bit", flipped, kNotSupported},         // the digest covers every byte
        {"one byte short", short_by_one, kNotOriginal},      // the size is checked first
        {"a word longer", long_by_a_word, kNotOriginal},     // exactly 12 MiB, not at least
        {"neither identity", neither, kNotSupported},        // a well-formed 12 MiB image of no revision
        {"empty", Bytes(), kNotOriginal},                    // no image at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { verified_revision(c.image); }), c.error);
    }
}

TEST(RevisionFingerprint, IsTheIdentityOfTheRevisionsImage) {
    // The table was computed by the build from the images written by the
    // fixture tool; here our own digest of a freshly built image must agree.
    EXPECT_EQ(revision_fingerprint("us.v77"), sha256(stock_image("us.v77")));
    EXPECT_EQ(revision_fingerprint("us.v80"), sha256(stock_image("us.v80")));
    EXPECT_NE(revision_fingerprint("us.v77"), revision_fingerprint("us.v80"));

    // Whole-text comparison only: no prefix, case folding or padding.
    for (std::string_view id : {"", "us.v7", "us.v770", "US.V77", "us.v77 ", "us.v78", "eu.v77"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(error_of([&] { revision_fingerprint(id); }), kNoAdapter);
    }
}

TEST(InflateAsset, HonoursTheDeclaredSizeAndTheCap) {
    const Bytes decoded = gamepak::patterned(99, 1, 1'000);
    const Bytes asset = test::compress_asset(decoded);
    Bytes trailing = asset;
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    Bytes cut = asset;
    cut.resize(cut.size() - 3);
    Bytes level10 = asset;
    level10[4] = 10;
    Bytes level0 = asset;
    level0[4] = 0;
    Bytes garbage = asset;
    std::fill(garbage.begin() + 5, garbage.end(), 0xFF);
    const Bytes header_only(asset.begin(), asset.begin() + 6);

    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t limit;
        const char* error;  // nullptr: decodes to `decoded`
    };
    const Case cases[] = {
        {"cap equal to the size", asset, 1'000, nullptr},                  // the cap is inclusive
        {"cap one below", asset, 999, kOverLimit},                         // checked before decoding
        {"bytes after the stream", trailing, 1'000, nullptr},              // trailing bytes are ignored
        {"level 0", level0, 1'000, nullptr},                               // the level is not used to decode
        {"level 10", level10, 1'000, kOverLimit},                          // levels stop at 9
        {"declares one more", test::compress_asset_declaring(decoded, 1'001), 4'096, kBadStream},  // ends early
        {"declares one less", test::compress_asset_declaring(decoded, 999), 4'096, kBadStream},    // wants more room
        {"declares zero", test::compress_asset_declaring(decoded, 0), 4'096, kOverLimit},          // nothing to allocate
        {"stream cut short", cut, 1'000, kBadStream},                      // input ends before the final block
        {"corrupt stream", garbage, 1'000, kBadStream},                    // not DEFLATE at all
        {"header only", header_only, 1'000, kBadStream},                   // six bytes, no stream
        {"five bytes", Bytes(asset.begin(), asset.begin() + 5), 1'000, kOutside},  // shorter than the header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == nullptr) {
            EXPECT_EQ(inflate_asset(c.bytes, c.limit), decoded);
        } else {
            EXPECT_EQ(error_of([&] { inflate_asset(c.bytes, c.limit); }), c.error);
        }
    }
}

// A decoded object map: L, twelve unread bytes, then the entries.
Bytes object_map(const std::vector<Bytes>& entries, std::size_t extra_tail = 0) {
    std::size_t area = 0;
    for (const Bytes& entry : entries) area += entry.size();
    Bytes map = gamepak::be32_words({static_cast<std::uint32_t>(area), 0x11111111, 0x22222222, 0x33333333});
    for (const Bytes& entry : entries) map.insert(map.end(), entry.begin(), entry.end());
    map.resize(map.size() + extra_tail, 0xEE);
    return map;
}

Bytes map_entry(std::uint8_t type_low, std::uint8_t length_byte, std::size_t size) {
    Bytes entry(size, 0x5A);
    entry[0] = type_low;
    entry[1] = length_byte;
    return entry;
}

TEST(ValidateMap, AcceptsOnlyBoundedEntryLists) {
    const std::vector<Bytes> entries512(512, map_entry(3, 8, 8));
    std::vector<Bytes> entries513 = entries512;
    entries513.push_back(map_entry(3, 8, 8));
    Bytes area_too_long = object_map({map_entry(1, 8, 8)});
    gamepak::put_be32(area_too_long, 0, 9);
    const Bytes at_cap = object_map({map_entry(1, 8, 8)}, 12'288 - 24);
    const Bytes cap_plus_one = object_map({map_entry(1, 8, 8)}, 12'288 - 24 + 1);

    struct Case {
        const char* name;
        Bytes decoded;
        const char* error;  // nullptr: valid
    };
    const Case cases[] = {
        {"empty map", object_map({}), nullptr},                                   // L = 0 places nothing
        {"empty map with a tail", object_map({}, 40), nullptr},                   // bytes after the area are not read
        {"512 entries of 8 bytes", object_map(entries512), nullptr},              // the budget is inclusive
        {"513 entries", object_map(entries513), kBadMap},                         // one object too many
        {"length byte 0x07", object_map({map_entry(1, 0x07, 7)}, 8), kBadMap},    // shorter than 8
        {"length byte 0x87", object_map({map_entry(1, 0x87, 7)}, 8), kBadMap},    // type bit 8 is not length
        {"length byte 0x88", object_map({map_entry(1, 0x88, 8)}), nullptr},       // type 257, 8 bytes
        {"length 127", object_map({map_entry(1, 0x7F, 127)}), nullptr},           // the longest entry
        {"mixed lengths", object_map({map_entry(1, 12, 12), map_entry(2, 0x89, 9)}), nullptr},
        {"entry overruns the area", object_map({map_entry(1, 16, 8)}, 8), kBadMap},  // room is the area, not the map
        {"area beyond the map", area_too_long, kOutside},                          // L must fit the decoded map
        {"under 8 bytes at an entry", object_map({Bytes{0, 8, 0, 0}}), kOutside},  // the entry header needs 8 bytes
        {"decoded map at the cap", at_cap, nullptr},                               // 12,288 bytes decode
        {"decoded map above the cap", cap_plus_one, kOverLimit},                    // and not one more
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes record = test::compress_asset(c.decoded);
        if (c.error == nullptr) {
            EXPECT_EQ(error_of([&] { validate_map(record); }), "(no error)");
        } else {
            EXPECT_EQ(error_of([&] { validate_map(record); }), c.error);
        }
    }
}

}  // namespace
}  // namespace zuv::mods

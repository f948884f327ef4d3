// Synthetic Game Pak images for tests and fixture tools.
//
// An image is built from an editable `Description`: the records of every
// section of the native asset directory, where the directory is laid out (once
// at the revision's fixed offset by default, or anywhere, or twice), and raw
// byte edits applied last. `build` is deterministic: the same description
// always gives the same bytes, so the test build can take the stock images'
// digests as its retail identities. The layout is written from the directory
// format itself and never goes through the readers it serves to test (no
// AssetImage, inflate_asset or sha256 here; compressed records come from the
// test-side zlib writer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::test::gamepak {

using mods::Bytes;

constexpr std::size_t kImageSize = 12'582'912;
constexpr std::uint32_t kSectionCount = 50;
constexpr std::uint32_t kImageHeaderWord = 0x80371240;
constexpr std::uint32_t kTerminator = 0xFFFFFFFF;

// Record counts of the stock images.
constexpr std::size_t kStockObjectHeaders = 178;  // section 34
constexpr std::size_t kStockLevelHeaders = 50;    // section 23
constexpr std::size_t kStockAudioRecords = 8;     // section 39
constexpr std::size_t kStockTextures2d = 404;     // section 4 of "us.v77"
// "us.v80" has ten 2D textures of its own at 394..403; every later one is the
// "us.v77" texture ten places before it.
constexpr std::size_t kFirstUsV80Texture2d = 394;
constexpr std::size_t kUsV80ExtraTextures2d = 10;
constexpr std::size_t kStockRecords = 4;          // every other table-split section

enum class ByteOrder {
    canonical,       // big-endian, as the console reads it
    pairs_swapped,   // the two bytes of every 16-bit pair swapped
    words_reversed,  // the four bytes of every 32-bit word reversed
};

struct RawEdit {
    std::size_t offset;
    Bytes bytes;
};

struct Description {
    std::string revision;  // "us.v77" or "us.v80"; also seeds the filler
    std::size_t size = kImageSize;
    // Positions at which the directory and its section data are laid out.
    std::vector<std::uint32_t> directories;
    // Per section: the records of a table-split data section (the builder
    // writes the neighbouring table section from them), at most one record
    // for any other section (none: an empty section); table sections stay
    // empty here.
    std::array<std::vector<Bytes>, kSectionCount> records;
    // Section bytes written verbatim instead of being derived from `records`,
    // for a table or data section a test wants malformed.
    std::map<std::uint32_t, Bytes> raw_sections;
    // Table details of three data sections, all outside the offsets proper:
    bool section6_flagged = true;                  // bit 31 set on every entry (table 7)
    std::uint32_t section8_lead_word = kTerminator;  // table 9's first word, before the entries
    std::uint32_t section49_pair_key = 0x49000000;   // first word of table 48's pair k: key + k
    std::vector<RawEdit> edits;                // applied after layout, in order
};

// The revision's fixed directory offset; throws std::invalid_argument for
// anything but "us.v77" and "us.v80".
std::uint32_t fixed_directory_offset(std::string_view revision);

// The stock synthetic image of a revision: directory at its fixed offset,
// every section filled with small deterministic records.
Description stock_description(std::string_view revision);

// The smallest directory the check accepts, for images of a few KiB: the
// fewest records the native root tables need (small ones), two short records
// in every other table-split section and one in section 30. It names no
// directory position yet and keeps the stock size.
Description minimal_description(std::string_view revision);

// The bytes of every section as `build` lays them out (tables included).
std::array<Bytes, kSectionCount> lay_out_sections(const Description& description);

// The canonical image; throws std::invalid_argument for a description that
// cannot be laid out (overlapping or out-of-image directories, records in a
// table section, an edit outside the image, ...).
Bytes build(const Description& description);

// A canonical image in another byte order (size must be a multiple of 4).
Bytes in_byte_order(Bytes canonical, ByteOrder order);

// build(stock_description(revision)) in the given order.
Bytes synthetic_image(std::string_view revision, ByteOrder order = ByteOrder::canonical);

// "canonical", "pairs-swapped", "words-reversed".
std::optional<ByteOrder> parse_byte_order(std::string_view name);

// Big-endian words, for hand-made tables and edits.
Bytes be32_words(std::initializer_list<std::uint32_t> words);
void put_be32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// The deterministic filler of a record the stock description holds.
Bytes patterned(std::uint32_t section, std::size_t index, std::size_t size);

}  // namespace zuv::test::gamepak

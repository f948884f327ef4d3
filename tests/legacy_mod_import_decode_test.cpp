#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mods/legacy_mod_import.h"
#include "tests/support/noise_image.h"
#include "tests/support/test_support.h"
#include "tests/support/vcdiff_layout.h"

namespace zuv::mods {
namespace {

using test::TempDir;

constexpr std::size_t kImageSize = 12'582'912;
constexpr std::size_t kMiB = 1'048'576;
constexpr std::size_t k64MiB = 64 * kMiB;
constexpr const char* kNotVcdiff = "This is not a supported VCDIFF/xdelta patch.";
constexpr const char* kDecodeFailed =
    "Patch checksum/decode failed. It may require a different original Game Pak or an explicit patch-chain recipe.";
constexpr const char* kBadLength = "Invalid Nintendo 64 image length.";
constexpr const char* kNotImage = "The patch did not produce a recognized Nintendo 64 image.";

using test::error_of;

// A patch made by the packaged command-line tool; an empty `source` makes a
// patch that copies nothing from any source.
Bytes xdelta3_patch(ByteSpan source, ByteSpan target, const std::vector<std::string>& options) {
    TempDir dir;
    test::write_file(dir / "target", target);
    std::vector<std::string> argv{ZUV_XDELTA3_TOOL, "-e", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!source.empty()) {
        test::write_file(dir / "source", source);
        argv.insert(argv.end(), {"-s", (dir / "source").string()});
    }
    argv.insert(argv.end(), {(dir / "target").string(), (dir / "patch").string()});
    const test::ProgramResult run = test::run_program(argv);
    if (run.exit_code != 0) throw std::runtime_error("xdelta3 failed: " + run.err);
    return test::read_bytes(dir / "patch");
}

Bytes prefix(ByteSpan bytes, std::size_t length) {
    const ByteSpan head = slice(bytes, 0, length);
    return Bytes(head.begin(), head.end());
}

Bytes swap_pairs(Bytes image) {
    for (std::size_t i = 0; i + 1 < image.size(); i += 2) std::swap(image[i], image[i + 1]);
    return image;
}

// What a test needs to know about a patch's layout (RFC 3284, section 4).
struct PatchLayout {
    int secondary_id = -1;  // -1: the patch uses no secondary compressor
    std::vector<std::size_t> window_starts;
    std::uint8_t compressed_sections = 0;  // delta indicators of all windows, or-ed
};

PatchLayout layout_of(ByteSpan patch) {
    PatchLayout layout;
    const test::VcdiffHeader header = test::read_vcdiff_header(patch);
    layout.secondary_id = header.secondary_id;
    std::size_t at = header.windows;
    while (at < patch.size()) {
        layout.window_starts.push_back(at);
        const std::uint8_t window = slice(patch, at++, 1)[0];
        if (window & 0x03) {  // source or target segment: its length and position
            test::read_vcdiff_integer(patch, at);
            test::read_vcdiff_integer(patch, at);
        }
        const std::uint64_t delta_length = test::read_vcdiff_integer(patch, at);
        std::size_t inside = at;
        test::read_vcdiff_integer(patch, inside);  // target window length
        layout.compressed_sections |= slice(patch, inside, 1)[0];
        at += delta_length;
    }
    if (at != patch.size()) throw std::runtime_error("the last window overruns the patch");
    return layout;
}

// One 12 MiB source image and a target that differs from it by replaced,
// moved and inserted bytes, shared by all tests (making them takes time).
class DecodePatch : public testing::Test {
protected:
    static void SetUpTestSuite() {
        source_ = new Bytes(test::noise_image(kImageSize, 1));
        Bytes target = *source_;
        const Bytes replaced = test::noise_image(64 * 1024, 2);
        std::copy(replaced.begin() + 4, replaced.end(), target.begin() + kMiB);
        std::copy(source_->begin() + 9 * kMiB, source_->begin() + 9 * kMiB + 256 * 1024, target.begin() + 3 * kMiB);
        // Low-entropy bytes give the secondary compressors something to do.
        for (std::size_t i = 0; i < 128 * 1024; ++i)
            target[6 * kMiB + i] = static_cast<std::uint8_t>((i * i >> 7) % 13);
        target_ = new Bytes(std::move(target));
        default_patch_ = new Bytes(xdelta3_patch(*source_, *target_, {}));
    }
    static void TearDownTestSuite() {
        delete source_;
        delete target_;
        delete default_patch_;
    }

    static const Bytes& source() { return *source_; }
    static const Bytes& target() { return *target_; }
    static const Bytes& default_patch() { return *default_patch_; }

private:
    static inline Bytes* source_ = nullptr;
    static inline Bytes* target_ = nullptr;
    static inline Bytes* default_patch_ = nullptr;
};

TEST_F(DecodePatch, ToolPatchesDecodeToTheirTargetWithEverySecondaryCompressor) {
    struct Case {
        std::vector<std::string> options;
        int secondary_id;  // what the patch header must announce, so each case tests what it names
    };
    const Case cases[] = {
        {{"-S", "none"}, -1},  // plain VCDIFF
        {{"-S", "djw"}, 1},    // Huffman secondary compression
        {{"-S", "lzma"}, 2},   // LZMA secondary compression, through the capped decoder
        {{}, 2},               // the tool's default is LZMA too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
        const Bytes patch = c.options.empty() ? default_patch() : xdelta3_patch(source(), target(), c.options);
        const PatchLayout layout = layout_of(patch);
        ASSERT_EQ(layout.secondary_id, c.secondary_id);
        if (c.secondary_id != -1) {
            EXPECT_NE(layout.compressed_sections & 0x07, 0) << "no section was compressed";
        }
        EXPECT_TRUE(decode_patch(source(), patch) == target());
    }
}

TEST_F(DecodePatch, AnotherSourceFailsTheWindowChecksums) {
    Bytes altered = source();
    altered[5 * kMiB] ^= 0x01;  // one bit inside a region the target copies
    EXPECT_EQ(error_of([&] { decode_patch(altered, default_patch()); }), kDecodeFailed);
    EXPECT_EQ(error_of([&] { decode_patch(prefix(source(), 8 * kMiB), default_patch()); }), kDecodeFailed);
}

TEST_F(DecodePatch, RefusesWhatIsNotAPatchBeforeDecoding) {
    const Bytes& patch = default_patch();
    Bytes version_one = patch;
    version_one[3] = 0x01;
    Bytes oversized_patch(k64MiB + 1);
    std::copy(patch.begin(), patch.begin() + 4, oversized_patch.begin());
    const std::string abc = "abc";
    struct Case {
        const char* property;
        ByteSpan source;
        ByteSpan patch;
    };
    const Case cases[] = {
        {"three bytes, too short for the magic (the decoder would accept them)", source(), slice(patch, 0, 3)},
        {"\"abc\" as source and patch, the worker's self-test probe", test::bytes_of(abc), test::bytes_of(abc)},
        {"VCDIFF magic with version 1", source(), version_one},
        {"a patch above 64 MiB, even one with the magic", source(), oversized_patch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(error_of([&] { decode_patch(c.source, c.patch); }), kNotVcdiff);
    }
}

TEST_F(DecodePatch, SourceMayBeUpTo64MiB) {
    // A patch that copies nothing from its source decodes against any source
    // the size check lets through.
    const Bytes image = test::noise_image(4096, 3);
    const Bytes patch = xdelta3_patch({}, image, {});
    Bytes largest(k64MiB);
    EXPECT_TRUE(decode_patch(largest, patch) == image);
    largest.push_back(0);
    EXPECT_EQ(error_of([&] { decode_patch(largest, patch); }), kNotVcdiff);
}

TEST_F(DecodePatch, ReturnsTheImageInCanonicalOrder) {
    // Both sides stored with 16-bit pairs swapped, as some dumps are.
    const Bytes swapped_source = swap_pairs(source());
    const Bytes patch = xdelta3_patch(swapped_source, swap_pairs(target()), {"-S", "none"});
    EXPECT_TRUE(decode_patch(swapped_source, patch) == target());
}

TEST_F(DecodePatch, JudgesTheDecodedImage) {
    Bytes not_an_image = prefix(target(), 5000);
    std::memcpy(not_an_image.data(), "ZUV!", 4);
    struct Case {
        const char* property;
        Bytes output;
        const char* sentence;
    };
    const Case cases[] = {
        {"5,002 bytes: not a multiple of 4", prefix(target(), 5002), kBadLength},
        {"5,000 bytes: a valid length, but an unknown first word", not_an_image, kNotImage},
        {"a canonical first word, but below 4 KiB", prefix(target(), 4092), kBadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const Bytes patch = xdelta3_patch({}, c.output, {"-S", "none"});
        EXPECT_EQ(error_of([&] { decode_patch(source(), patch); }), c.sentence);
    }
}

TEST_F(DecodePatch, TruncatedPatches) {
    const Bytes& patch = default_patch();
    const PatchLayout layout = layout_of(patch);
    ASSERT_EQ(layout.window_starts.size(), 2u) << "the tool writes 8 MiB windows";
    const std::size_t first = layout.window_starts[0];
    const std::size_t second = layout.window_starts[1];
    // Cut inside a window: the window cannot be decoded.
    EXPECT_EQ(error_of([&] { decode_patch(source(), prefix(patch, (first + second) / 2)); }), kDecodeFailed);
    EXPECT_EQ(error_of([&] { decode_patch(source(), prefix(patch, (second + patch.size()) / 2)); }), kDecodeFailed);
    EXPECT_EQ(error_of([&] { decode_patch(source(), prefix(patch, patch.size() - 1)); }), kDecodeFailed);
    // Only the header: the decoder reports success with no output at all.
    EXPECT_EQ(error_of([&] { decode_patch(source(), prefix(patch, first)); }), kBadLength);
    // VCDIFF records no total length, so a patch cut exactly between windows
    // is a valid patch of a shorter target: it yields the first window's
    // 8 MiB, which is a well-formed image. Only the caller's analysis of the
    // image can tell that content is missing.
    EXPECT_TRUE(decode_patch(source(), prefix(patch, second)) == prefix(target(), 8 * kMiB));
}

// The LZMA decoder behind the patch decoder may use at most 64 MiB. A
// preset-9 stream announces a 64 MiB dictionary and needs slightly more
// than that to decode; the packaged tool only writes preset 0.
TEST(DecodePatchLzmaCap, RefusesAStreamThatNeedsMoreThan64MiB) {
    TempDir dir;
    const Bytes source = test::noise_image(64 * 1024, 4);
    Bytes target = source;
    for (std::size_t i = 0; i < 16 * 1024; ++i) target[8192 + i] = static_cast<std::uint8_t>((i * i >> 5) % 11);
    test::write_file(dir / "source", source);
    test::write_file(dir / "target", target);
    const auto tool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), ZUV_VCDIFF_TEST_TOOL);
        return test::run_program(arguments);
    };
    const auto encode = [&](const std::string& preset, const std::string& name) {
        const test::ProgramResult run =
            tool({"encode", preset, (dir / "source").string(), (dir / "target").string(), (dir / name).string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return test::read_bytes(dir / name);
    };
    const Bytes preset0 = encode("0", "preset0");
    const Bytes preset9 = encode("9", "preset9");
    for (const Bytes* patch : {&preset0, &preset9}) {
        const PatchLayout layout = layout_of(*patch);
        ASSERT_EQ(layout.secondary_id, 2);
        ASSERT_NE(layout.compressed_sections & 0x07, 0) << "no section went through LZMA";
    }

    // The same content with a small dictionary decodes...
    EXPECT_TRUE(decode_patch(source, preset0) == target);
    // ...and the preset-9 patch is sound: it decodes when its LZMA decoder
    // may have 65 MiB, and fails at exactly the worker's 64 MiB.
    const auto decode_with_limit = [&](std::size_t limit) {
        std::filesystem::remove(dir / "output");
        return tool({"decode", std::to_string(limit), (dir / "source").string(), (dir / "preset9").string(),
                     (dir / "output").string()});
    };
    const test::ProgramResult roomy = decode_with_limit(65 * kMiB);
    ASSERT_EQ(roomy.exit_code, 0) << roomy.err;
    EXPECT_EQ(test::read_text(dir / "output"), std::string(target.begin(), target.end()));
    EXPECT_EQ(decode_with_limit(k64MiB).exit_code, 1);

    EXPECT_EQ(error_of([&] { decode_patch(source, preset9); }), kDecodeFailed);
}

}  // namespace
}  // namespace zuv::mods

// Writes the seed corpora of the fuzz targets, one directory per target under
// DIR, from the fixture writers, the synthetic Game Pak and the output of the
// xdelta3 and zip tools:
//   zuv_fuzz_seeds DIR   ->   DIR/geometry, DIR/texture, ..., DIR/character_audio
// Each seed is a small input in the target's input form, mostly a valid one.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mods/known_mod_catalogue.h"
#include "mods/legacy_character_artifact.h"
#include "mods/legacy_track_artifact.h"
#include "tests/fuzz/character_inputs.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/fuzz/fuzz_mode.h"
#include "tests/fuzz/track_artifact_fixture.h"
#include "tests/gamepak/hostile_directories.h"
#include "tests/gamepak/synthetic_audio.h"
#include "tests/gamepak/synthetic_content.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/records/asset_writers.h"
#include "tests/records/audio_writers.h"
#include "tests/records/geometry_writer.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"
#include "tests/support/raw_zip.h"
#include "tests/support/test_support.h"

namespace {

using namespace zuv;
using namespace zuv::test;

// One target's directory of seed files. The functions below each make one and feed it through
// `add`, whose overloads all end in the one that takes raw bytes, so that is the single place
// where a file is written.
class Corpus {
public:
    Corpus(const std::filesystem::path& root, const std::string& target) : dir_(root / target) {
        // Also creates missing parents and accepts a directory that already exists. Seeds from an
        // earlier run stay there unless a new seed has the same name.
        std::filesystem::create_directories(dir_);
    }

    // For the targets that read a mode byte first.
    void add(const std::string& name, std::uint8_t mode, const mods::Bytes& bytes) {
        // The mode byte goes in front of everything else, so a target reads it at index 0 and
        // takes the rest as its input. A one-byte seed is what remains when `bytes` is empty.
        mods::Bytes seed{mode};
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        add(name, seed);
    }

    // Text goes in without a terminator. A plain `const char*` argument is measured up to its
    // first NUL, so text with a real zero byte in it has to come as a `std::string` or as bytes.
    void add(const std::string& name, std::string_view text) { add(name, mods::Bytes(text.begin(), text.end())); }

    // The suffix is appended to the name as a string, so a dot within the name survives:
    // `edited-none.xdelta` becomes `edited-none.xdelta.bin`. A second seed of the same name
    // replaces the first.
    void add(const std::string& name, const mods::Bytes& seed) {
        std::ofstream out(dir_ / (name + ".bin"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        // Also catches a file that could not be opened, since the stream is then already in a
        // failed state. Nothing in this program catches the exception, so it ends the run.
        if (!out) throw std::runtime_error("could not write " + (dir_ / name).string());
    }

private:
    std::filesystem::path dir_;
};

void geometry_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "geometry");
    const auto add = [&](const std::string& name, const mods::Bytes& decoded) {
        // The target's input is a four-byte size followed by the decoded geometry. `put32` writes
        // in place at an offset, so the buffer needs its four bytes before the call.
        mods::Bytes input(4);
        put32(input, 0, 64);  // compressed size
        input.insert(input.end(), decoded.begin(), decoded.end());
        corpus.add(name, input);
    };
    add("one-segment", GeometryBuilder{}.build());
    // The two flags sit in the first batches of different segments, so each occurs alone, and
    // segment 0 keeps the flags the builder gave it.
    GeometryBuilder three;
    three.textures(2).segments(3, 3);
    three.desc.segments[1].batches[0].flags = course::kSpecialBatch;
    three.desc.segments[2].batches[0].flags = course::kNoCollisionEdges;
    add("three-segments", three.build());
    // Set up by hand instead of through the builder's helpers, to get two unlike batches in one
    // segment and an empty segment behind it.
    GeometryBuilder two_batches;
    CourseSegment segment;
    segment.vertex_count = 6;
    segment.batches = {CourseBatch{0, 0, 0, 0}, CourseBatch{255, 3, 1, course::kSpecialBatch}};
    segment.triangles = {CourseTriangle{}, CourseTriangle{-1, {2, 1, 0}}};
    two_batches.desc.segments = {segment, CourseSegment::empty()};
    add("two-batches", two_batches.build());
    GeometryBuilder tree;
    tree.segments(6, 1);
    add("six-segment-tree", tree.build());
}

void texture_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "texture");
    // Seven seeds, one for each format from 0 to 6, each a single 4 by 4 frame. `std::to_string`
    // takes the `uint8_t` as an integer, so the names end in a digit and not in a control
    // character.
    for (std::uint8_t format = 0; format <= 6; ++format) {
        TextureDescription t;
        t.frames = {TextureFrame{4, 4, format, std::nullopt}};
        corpus.add("format-" + std::to_string(format), fuzz::kRawMode, write_texture(t));
    }
    TextureDescription several;
    several.frames = {TextureFrame{8, 4, 1, {}}, TextureFrame{4, 4, 2, {}}, TextureFrame{2, 2, 0x33, {}}};
    corpus.add("three-frames", fuzz::kRawMode, write_texture(several));
    // Compress mode: the first header, then the frames that are compressed behind it.
    mods::Bytes frames = write_texture(several);
    // The flag is set before the header is copied out, so both copies carry it: the one that leads
    // the input and the one at the start of the part to be compressed. `frames` still includes its
    // first header, which therefore appears twice in the seed.
    put8(frames, texture::kCompressed, 1);
    mods::Bytes input(frames.begin(), frames.begin() + texture::kHeaderSize);
    input.insert(input.end(), frames.begin(), frames.end());
    corpus.add("three-frames-compressed", fuzz::kCompressMode, input);
}

void sprite_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "sprite");
    corpus.add("one-frame", write_sprite(SpriteDescription{}));
    // The name counts four frames for five values, whose gaps are 2, 0, 3 and 2, so the repeated 2
    // leaves the second gap empty.
    corpus.add("four-frames", write_sprite(SpriteDescription{100, {0, 2, 2, 5, 7}, 0}));
    // 32,760 plus the last value, 8, comes to exactly 32,768.
    corpus.add("namespace-end", write_sprite(SpriteDescription{32'760, {0, 8}, 0}));
}

void model_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "model");
    // The raw mode gets a finished record, while the compress mode below gets the bare model,
    // because the target compresses that itself. Swapping the two writers would hand over a record
    // compressed twice or a model not compressed at all.
    corpus.add("plain-record", fuzz::kRawMode, write_model_record(ModelDescription{}));
    corpus.add("plain", fuzz::kCompressMode, write_model(ModelDescription{}));
    ModelDescription rich;
    rich.materials = {3, 9};
    rich.vertex_count = 6;
    rich.spare_vertices = 1;
    rich.batches = {ModelBatch{0, 0, 0}, ModelBatch{1, 3, 1}};
    rich.triangles = {ModelTriangle{}, ModelTriangle{{2, 0, 1}}};
    rich.attachments = {6, 2};
    rich.spheres = {{0, 8}, {5, 4}};
    rich.animated_vertex_count = 4;
    // One entry for each of the six vertices: the four animated ones have the indices 0 to 3, the
    // other two 0xFFFF. A change of `vertex_count` or `animated_vertex_count` has to be matched
    // here.
    rich.animation_indices = {0, 1, 2, 3, 0xFFFF, 0xFFFF};
    rich.padding = 7;
    corpus.add("rich", fuzz::kCompressMode, write_model(rich));
}


// Runs a tool to completion; its failure ends the seed tool.
void run(const std::vector<std::string>& argv, const std::filesystem::path& directory) {
    // `directory` is where the tool runs, so relative names in `argv` are resolved there and not
    // where the seed tool was started.
    const ProgramResult result = run_program(argv, directory);
    if (result.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

// Targets made from the decoder's fixed source, each patched against it by
// xdelta3 with every secondary compressor it offers.
void decode_patch_seeds(const std::filesystem::path& root, const TempDir& scratch) {
    Corpus corpus(root, "decode_patch");
    const mods::Bytes source = fuzz::decode_source();
    write_file(scratch / "source", source);
    mods::Bytes edited = source;
    // Changes five words, at 100, 4,100, 8,100, 12,100 and 16,100. The first word is left alone,
    // so the result keeps the canonical header.
    for (std::size_t at = 100; at < edited.size(); at += 4'000) put32(edited, at, 0xC0FFEE00);
    mods::Bytes longer = source;
    // Appends 4,096 bytes for a length of 20,480, still a multiple of 4. The range is taken from
    // `source` because a vector must not insert a range of itself.
    longer.insert(longer.end(), source.begin() + 4, source.begin() + 4'100);
    // The last target starts at byte 4, so its first word is 0x9E3779B1 instead of 0x80371240. Its
    // 5,000 bytes are still a multiple of 4 and above 4,096, so what makes it no image is the
    // header and not the length.
    const std::vector<std::pair<std::string, mods::Bytes>> targets = {
        {"edited", edited},
        {"pairs-swapped", gamepak::in_byte_order(source, gamepak::ByteOrder::pairs_swapped)},
        {"words-reversed", gamepak::in_byte_order(source, gamepak::ByteOrder::words_reversed)},
        {"longer", longer},
        {"not-an-image", mods::Bytes(source.begin() + 4, source.begin() + 5'004)},
    };
    for (const auto& [name, target] : targets) {
        write_file(scratch / name, target);
        // Five targets by three compressors give fifteen patches.
        for (const char* secondary : {"none", "lzma", "djw"}) {
            const std::string patch = name + "-" + secondary + ".xdelta";
            // The file names are relative to the scratch directory, where `source` and the target
            // have just been written. The target file has to exist before this call.
            run({ZUV_XDELTA3_TOOL, "-e", "-f", "-9", "-S", secondary, "-s", "source", name, patch}, scratch.path());
            corpus.add(patch, 0, read_bytes(scratch / patch));
        }
    }
    // `-n` leaves out the checksum of the windows. This reuses the file `edited` that the loop
    // wrote, so it has to come after the loop.
    run({ZUV_XDELTA3_TOOL, "-e", "-f", "-n", "-s", "source", "edited", "no-checksum.xdelta"}, scratch.path());
    corpus.add("no-checksum", 0, read_bytes(scratch / "no-checksum.xdelta"));
    // Covers the whole fixed source, so decoding it against that source yields the source again.
    corpus.add("copy-patch", 0, fuzz::copy_patch(fuzz::kDecodeSourceSize));
    // Mode 1 turns the roles round: the seed is now the source, and the target pairs it with its
    // own copying patch. Both seeds have the full 16,384 bytes which that patch copies.
    corpus.add("source", 1, source);
    corpus.add("source-pairs-swapped", 1, gamepak::in_byte_order(source, gamepak::ByteOrder::pairs_swapped));
}

// Archives written by the zip tool (deflated, stored, with directories) and
// by the raw writer (what the tool never writes: backslashes, odd modes, a
// ZIP64 end record).
void patch_inputs_seeds(const std::filesystem::path& root, const TempDir& scratch) {
    Corpus corpus(root, "patch_inputs");
    const std::filesystem::path tree = scratch / "tree";
    std::filesystem::create_directories(tree / "Mods" / "tracks");
    // `one.xdelta` and `Mods/same.xdelta` have the same contents under different names, while
    // `Two.XDELTA` differs in contents and has its extension in capitals. The text file is there
    // as a member that is no patch.
    write_file(tree / "one.xdelta", fuzz::copy_patch(4'096));
    write_file(tree / "Mods" / "tracks" / "Two.XDELTA", fuzz::copy_patch(8'192));
    write_file(tree / "Mods" / "same.xdelta", fuzz::copy_patch(4'096));
    write_file(tree / "Mods" / "readme.txt", std::string_view("A track pack.\n"));
    // The archives are written beside `tree` and not in it. With `-r .` the second call would
    // otherwise pack the first archive too.
    run({ZUV_ZIP_TOOL, "-q", "-X", "-r", (scratch / "deflated.zip").string(), "."}, tree);
    run({ZUV_ZIP_TOOL, "-q", "-X", "-0", "-r", (scratch / "stored.zip").string(), "."}, tree);
    // `-D` leaves out directory entries, so `Mods/readme.txt` appears without an entry for
    // `Mods/`, unlike in the two archives above.
    run({ZUV_ZIP_TOOL, "-q", "-X", "-D", (scratch / "flat.zip").string(), "one.xdelta", "Mods/readme.txt"}, tree);
    for (const char* name : {"deflated", "stored", "flat"}) corpus.add(name, read_bytes(scratch / (std::string(name) + ".zip")));

    // The length is passed explicitly because a patch contains zero bytes. The temporary behind
    // `data()` lives until the end of the full expression, long enough for the string to copy it,
    // and the second call gives the same size because the patch depends on the length alone.
    const std::string patch(reinterpret_cast<const char*>(fuzz::copy_patch(4'096).data()), fuzz::copy_patch(4'096).size());
    ZipMember directory = stored_member("dir\\", "");
    // A ZIP entry made on Unix keeps its file mode in the upper 16 bits, here a directory with
    // 0755, and the DOS attributes in the low byte, where 0x10 marks a directory.
    directory.external_attributes = 040755u << 16 | 0x10;
    ZipMember dos = deflated_member("dir\\a.xdelta", patch);
    // The high byte 0 says the entry was made on a DOS file system, so the upper half of the
    // attributes holds no Unix mode. 0x20 is the DOS archive bit.
    dos.made_by = 0x0014;
    dos.external_attributes = 0x20;
    corpus.add("backslashes", write_zip({directory, dos, stored_member("b.xdelta", "\xD6\xC3\xC4")}));
    ZipMember link = stored_member("link.xdelta", "one.xdelta");
    // Mode 0120777 marks a symbolic link, whose stored contents are the path it points to. That
    // path names no member of this archive.
    link.external_attributes = 0120777u << 16;
    corpus.add("symbolic-link", write_zip({link}));
    corpus.add("empty", write_zip({}));
    corpus.add("zip64", write_zip64({stored_member("a.xdelta", patch)}));
}

// Images of a few KiB whose one directory lies just past the header, where
// the search finds it, in each byte order; and one with two directories.
void asset_image_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "asset_image");
    gamepak::Description small = gamepak::minimal_description("us.v77");
    small.size = 12'288;
    small.directories = {4'096};
    // Built once and then reordered, so the three search seeds differ in nothing but byte order.
    const mods::Bytes image = gamepak::build(small);
    corpus.add("search-canonical", image);
    corpus.add("search-pairs-swapped", gamepak::in_byte_order(image, gamepak::ByteOrder::pairs_swapped));
    corpus.add("search-words-reversed", gamepak::in_byte_order(image, gamepak::ByteOrder::words_reversed));
    // `small` is changed in place from here on, so the seeds of the 12,288-byte image have to be
    // made before this line. The hostile shapes below start from this larger description.
    small.size = 24'576;
    small.directories = {4'096, 14'336};
    corpus.add("two-directories", gamepak::build(small));

    // The hostile search's shapes, scaled down: candidates whose tables are
    // shared, shifted, failing at a different table each or lengthening by a
    // word each, below the small directory.
    const std::pair<const char*, gamepak::CandidateTables> shapes[] = {
        {"hostile-shared", gamepak::CandidateTables::shared},
        {"hostile-shifted", gamepak::CandidateTables::shifted},
        {"hostile-failing-in-turn", gamepak::CandidateTables::failing_in_turn},
        {"hostile-lengthening", gamepak::CandidateTables::lengthening},
    };
    for (const auto& [name, tables] : shapes) {
        gamepak::HostileShape shape;
        shape.tables = tables;
        shape.candidates = 24;
        shape.entries = 32;
        shape.size = 24'576;
        shape.directory = 9'216;
        corpus.add(name, gamepak::hostile_image(small, shape));
    }
}

void inflate_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "inflate");
    // Puts a big-endian limit before the data. Modes 0 and 1 use this form; modes 2 and 3, the
    // object maps, have no limit.
    const auto limited = [](std::uint32_t limit, const mods::Bytes& rest) {
        mods::Bytes input;
        fuzz::append_be32(input, limit);
        input.insert(input.end(), rest.begin(), rest.end());
        return input;
    };
    const mods::Bytes text(300, 'z');
    corpus.add("asset", 0, limited(4'096, compress_asset(text)));
    // The limit equals the 300 bytes of contents exactly. The next seed has ample room but
    // declares 301 bytes, one more than its stream yields.
    corpus.add("asset-at-limit", 0, limited(300, compress_asset(text)));
    corpus.add("asset-declaring-more", 0, limited(4'096, compress_asset_declaring(text, 301)));
    mods::Bytes declared;
    fuzz::append_be32(declared, 300);
    declared.insert(declared.end(), text.begin(), text.end());
    // Mode 1 takes the contents uncompressed behind their declared size, so this seed has 1 + 4 +
    // 4 + 300 = 309 bytes.
    corpus.add("contents", 1, limited(4'096, declared));
    const mods::Bytes map = gamepak::write_object_map({1, 2, 300, 511});
    corpus.add("map", 2, compress_asset(map));
    corpus.add("map-decoded", 3, map);
    corpus.add("map-empty", 3, gamepak::write_object_map({}));
}

// Edits of the stock image that reach the analysis' main paths.
void analyze_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "analyze");
    using fuzz::append_edit;
    using fuzz::kInflatedFlag;
    const auto seed = [&](const std::string& name, const auto& edits) {
        mods::Bytes input;
        edits(input);
        corpus.add(name, input);
    };
    // An empty file: `next_edit` finds no header and returns nullopt at once, which leaves the
    // stock image unedited.
    seed("nothing", [](mods::Bytes&) {});
    // Covers bytes 16 to 23, where an N64 header holds its two checksum words. The seed reads 7F,
    // 00 00, 00 00 00 10, 08, then eight times 5A.
    seed("header-checksums", [](mods::Bytes& in) { append_edit(in, fuzz::kWholeImage, 0, 16, mods::Bytes(8, 0x5A)); });
    seed("executable", [](mods::Bytes& in) { append_edit(in, fuzz::kWholeImage, 0, 0x1000, {0x01}); });
    seed("course-geometry", [](mods::Bytes& in) {
        append_edit(in, 27 | kInflatedFlag, 0, 40, {0x00, 0x00, 0x00, 0x00});
        append_edit(in, 23, 0, 76, {0x41});
    });
    seed("course-object-map", [](mods::Bytes& in) { append_edit(in, 21 | kInflatedFlag, 0, 17, {0x07}); });
    seed("course-level-header", [](mods::Bytes& in) { append_edit(in, 23, 1, 186, {0x00, 0x63}); });
    // Zeros keep the model compressible enough to fit its record again.
    const auto racer_model = [](mods::Bytes& in) {
        // The first of the record numbers listed for racer 4. The cast fits it to the edit's
        // 16-bit record field.
        append_edit(in, 29 | kInflatedFlag, static_cast<std::uint16_t>(gamepak::racer_headers(4)[0]), 48,
                    mods::Bytes(32, 0));
    };
    seed("racer-model", racer_model);
    seed("racer-texture", [](mods::Bytes& in) { append_edit(in, 2, 4, 40, {0xAA, 0xBB}); });
    seed("record-table", [](mods::Bytes& in) { append_edit(in, 22, 0, 8, {0xFF, 0xFF, 0xFF, 0xFF}); });
    seed("directory-moved", [](mods::Bytes& in) {
        append_edit(in, fuzz::kWholeImage, 0, gamepak::fixed_directory_offset("us.v77"), {0x00, 0x00, 0x00, 0x31});
    });
    // The edits are stored one after another and read from the front, so their order here is the
    // order in which the target meets them.
    seed("several", [&](mods::Bytes& in) {
        racer_model(in);
        append_edit(in, 23, 2, 76, {0x40});
        append_edit(in, 27 | kInflatedFlag, 2, 64, mods::Bytes(16, 0));
        append_edit(in, 21 | kInflatedFlag, 4, 24, {0x01, 0x88});
        append_edit(in, 2, 12, 36, {0x12, 0x34, 0x56});
        append_edit(in, 25, 1, 0, {'N', 'e', 'w', 0x80});
    });
    // An edit without bytes is just its 8-byte header; here the offset carries the whole
    // instruction.
    seed("truncated", [](mods::Bytes& in) { append_edit(in, fuzz::kTruncate, 0, 900'000, {}); });
}

void worker_request_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "worker_request");
    corpus.add("import", R"({"schema":1,"source":"/tmp/mod.zip","roms":["/tmp/a.z64","b.z64"]})");
    corpus.add("prepare", R"({"schema":1.0,"source":"review","roms":[],"operation":"prepare-tracks","extra":{"a":[1,2]}})");
    corpus.add("eight-roms", R"({"schema":1,"source":"s","roms":["1","2","3","4","5","6","7","8"]})");
    corpus.add("nul-path", R"({"schema":1,"source":"a\u0000b","roms":[]})");
    corpus.add("wrong-types", R"({"schema":"1","source":7,"roms":{}})");
    corpus.add("not-an-object", R"([1,"source",{"roms":null}])");
    corpus.add("unicode", "{\"schema\":1e0,\"source\":\"\xC3\xA9/\\ud83d\\ude00\",\"roms\":[\"\\\\x\"]}");
}

void sequence_bank_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "sequence_bank");
    corpus.add("stock", write_sequence_bank(gamepak::stock_sequence_bank()));
    SequenceBankDescription small;
    small.sequences = {SequenceDescription{70, {68}, 48, 1}, SequenceDescription{77, {68, 76}, 0x7FFFFFFF, 2},
                       SequenceDescription{68, {}, 1, 3}};
    corpus.add("small", write_sequence_bank(small));
    // A permutation of the three sequences, so the bank stores them in another order than its
    // directory lists them, with filler bytes between them.
    small.placement = {2, 0, 1};
    small.gap = 6;
    small.filler = 0xEE;
    corpus.add("scattered", write_sequence_bank(small));
    // Two directory entries naming one sequence.
    mods::Bytes shared = write_sequence_bank(small);
    // Copies the 8 bytes of entry 0 over entry 1. Both then name the first sequence, and no entry
    // names the second any longer.
    for (std::size_t byte = 0; byte < 8; ++byte) shared[sequence::kDirectory + 8 + byte] = shared[sequence::kDirectory + byte];
    corpus.add("shared", shared);
}

void music_banks_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "music_banks");
    const auto add = [&](const std::string& name, const InstrumentBankDescription& description) {
        const InstrumentBankBytes bank = write_instrument_bank(description);
        // The seed starts with the length of the control part, which is how `music_input` finds
        // where the samples begin.
        corpus.add(name, fuzz::music_seed(bank.control, bank.samples));
    };
    InstrumentBankDescription music = gamepak::stock_music_bank();
    add("stock-music", music);
    // Changes the layout and not the contents, so this seed describes the same instruments as the
    // one before.
    music.reversed = true;
    music.gap = 5;
    music.filler = 0xEE;
    add("stock-music-relaid", music);
    InstrumentBankDescription looped;
    looped.data = {SampleData{100, 1}};
    // 100 bytes are 50 samples of 16 bits, so the loop to 50 ends exactly where the data does.
    looped.loops = {BankLoop{0, 50}};
    looped.samples[0].loop = 0;
    add("raw-loop", looped);
    InstrumentBankDescription adpcm;
    adpcm.data = {SampleData{90, 2}};
    adpcm.samples[0] = {0, std::nullopt, instrument_bank::kAdpcm, 0, 0, 0, 0};
    // N64 ADPCM packs 16 samples into 9 bytes, so the 90 bytes above decode to 160 samples and the
    // loop ends on the last of them. A change of one number calls for the other.
    adpcm.loops = {BankLoop{8, 160, instrument_bank::kAdpcmLoopSize, 3}};
    adpcm.books = {BankBook{2, 2, 4}};
    add("adpcm", adpcm);
}

void character_audio_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "character_audio");
    const InstrumentBankBytes stock = write_instrument_bank(gamepak::stock_effect_bank());
    const mods::Bytes table = gamepak::write_effect_table(gamepak::stock_effects());
    // The table entries a racer's cues use: the racer's number added to each base, the selection
    // entries first. A seed carries only these, and `voice_input` fills the rest of the table with
    // zeros.
    const auto cue_ids = [](std::uint32_t racer) {
        std::vector<std::uint32_t> ids;
        for (const std::uint32_t base : gamepak::stock::kSelectionEntries) ids.push_back(racer + base);
        for (const std::uint32_t base : gamepak::stock::kRaceEntries) ids.push_back(racer + base);
        return ids;
    };
    for (const std::uint8_t racer : {0, 4, 9})
        corpus.add("stock-racer-" + std::to_string(racer),
                   fuzz::voice_seed(racer, stock.control, stock.samples, table, cue_ids(racer)));

    // A chain of three sounds over a raw and an ADPCM sample, for racer 1.
    InstrumentBankDescription small;
    small.instruments[0].sounds = {0, 1, 2};
    // The indices stay within the two envelopes, three key maps and two samples defined below. The
    // third sound shares its envelope and sample with the first.
    small.sounds = {{0, 0, 0, 10, 100, 0, 0}, {1, 1, 1, 20, 90, 0, 0}, {0, 2, 0, 30, 80, 0, 0}};
    small.envelopes = {{1}, {2}};
    small.key_maps = {{3, 1}, {0, 2}, {2, 3}};
    small.data = {{32, 1}, {45, 2}};
    small.samples = {{0, std::nullopt, instrument_bank::kRaw, 0, std::nullopt, 0, 0},
                     {1, std::nullopt, instrument_bank::kAdpcm, 1, 0, 0, 0}};
    // Both loops end with their data: 32 raw bytes are 16 samples, and 45 ADPCM bytes are 5 frames
    // of 16, or 80 samples.
    small.loops = {{0, 16, instrument_bank::kRawLoopSize, 1}, {8, 80, instrument_bank::kAdpcmLoopSize, 2}};
    small.books = {{2, 1, 1}};
    const InstrumentBankBytes bank = write_instrument_bank(small);
    std::vector<gamepak::EffectEntry> entries(gamepak::stock::kEffectEntries);
    // Each index is racer 1 plus a base, as in `cue_ids`. The same three numbers have to be passed
    // to `voice_seed` below, because an entry that is not listed there reaches the target as
    // zeros. 1 + 414 = 415 needs both bytes of the id.
    entries[1 + 135] = {1, 5, 0, 100, 0, 0, 0, 0};
    entries[1 + 414] = {2, 0, 64, 200, 0, 300, 1, 0};
    entries[1 + 123] = {3, 1, 127, 0, 0, 65'535, 255, 0};
    corpus.add("small-racer-1", fuzz::voice_seed(1, bank.control, bank.samples, gamepak::write_effect_table(entries),
                                                 {1 + 135, 1 + 414, 1 + 123}));
}

// The manifest the character target's blobs belong to, and edits of it.
void character_artifact_seeds(const std::filesystem::path& root, const TempDir& scratch) {
    Corpus corpus(root, "character_artifact");
    const std::filesystem::path dir = scratch / "character";
    // The writer needs a directory for the whole artifact, but only its manifest becomes a seed.
    mods::write_character_artifact(dir, fuzz::fuzz_character(), fuzz::character_bank());
    const std::string written = read_text(dir / "character.json");
    corpus.add("written", written);
    const auto edited = [&](const std::string& name, const auto& edit) {
        // Parsed afresh for every seed, so that each differs from the written manifest by its own
        // edit alone.
        nlohmann::json manifest = nlohmann::json::parse(written);
        edit(manifest);
        corpus.add(name, manifest.dump());
    };
    // The literal is split because a hex escape takes every hex digit that follows, and the `c`
    // and `e` of the name would be read as part of `\xA9`.
    edited("renamed", [](nlohmann::json& m) { m["name"] = "Seed R\xC3\xA9" "cer"; });
    edited("two-cues", [](nlohmann::json& m) { m["audio"]["cues"].erase(1); });
    edited("adapter-1", [](nlohmann::json& m) { m["adapter"] = 1; });
    edited("nested", [](nlohmann::json& m) { m["extra"] = nlohmann::json::parse(R"({"a":[{"b":[1,[2,[3]]]}]})"); });
    // 16,777,216 is 2^24. Only the number in the manifest changes, not the record it describes.
    edited("record-size", [](nlohmann::json& m) { m["records"][0]["size"] = 16'777'216; });
    edited("no-animations", [](nlohmann::json& m) { m["animations"] = nlohmann::json::array(); });
}

void validate_character_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "validate_character");
    using fuzz::append_edit;
    using fuzz::Mutation;
    const auto seed = [&](const std::string& name, const auto& edits) {
        mods::Bytes input;
        edits(input);
        corpus.add(name, input);
    };
    // These seeds use the edit layout of the analyze target, but the region byte holds a
    // `Mutation`. It is a scoped enumeration, so the conversion has to be explicit.
    const auto op = [](Mutation mutation) { return static_cast<std::uint8_t>(mutation); };
    seed("nothing", [](mods::Bytes&) {});
    seed("pixel", [&](mods::Bytes& in) { append_edit(in, op(Mutation::edit_record), 6, 33, {0x5A}); });
    seed("decoded-vertex", [&](mods::Bytes& in) { append_edit(in, op(Mutation::edit_decoded), 13, 90, {0x01, 0x02}); });
    seed("resized", [&](mods::Bytes& in) { append_edit(in, op(Mutation::resize_record), 3, 30, {}); });
    seed("erased", [&](mods::Bytes& in) { append_edit(in, op(Mutation::erase_record), 20, 0, {}); });
    seed("stray", [&](mods::Bytes& in) { append_edit(in, op(Mutation::add_record), 7, 0, {4, 1, 2, 3}); });
    seed("stray-header", [&](mods::Bytes& in) { append_edit(in, op(Mutation::copy_record), 61, 0, {34}); });
    // Four field edits in one seed. None carries bytes, so the seed is four headers of 8 bytes, 32
    // in all.
    seed("other-racer", [&](mods::Bytes& in) {
        append_edit(in, op(Mutation::set_field), 4, 0, {});
        append_edit(in, op(Mutation::set_field), 6, 2, {});
        append_edit(in, op(Mutation::set_field), 16, 3, {});
        append_edit(in, op(Mutation::set_field), 26, 4, {});
    });
    seed("animation-list", [&](mods::Bytes& in) { append_edit(in, op(Mutation::animations), 30, 0, {1, 0, 1}); });
    seed("cue", [&](mods::Bytes& in) { append_edit(in, op(Mutation::audio), 5, 2, {0x80}); });
    seed("revision", [&](mods::Bytes& in) { append_edit(in, op(Mutation::provenance), 0, 0, {}); });
}

// Manifests of the fixture's artifact as the writer leaves them, under each
// profile a course may be prepared under.
void track_artifact_seeds(const std::filesystem::path& root, const TempDir& scratch) {
    Corpus corpus(root, "track_artifact");
    const auto stock = fuzz::track_fuzz_stock();
    const mods::TrackMaterialization course = fuzz::track_fuzz_course(stock);
    for (const std::string_view profile :
         {mods::kDefaultProfile, mods::kCoursePackWithExtrasProfile, mods::kCoursePackProfile}) {
        // A directory for each profile keeps one artifact from being written over another.
        const std::filesystem::path dir = scratch / ("track-" + std::string(profile));
        mods::write_track_artifact(dir, course, fuzz::kTrackFuzzPatch, std::string(profile));
        corpus.add(std::string(profile), read_bytes(dir / "track.json"));
    }
}

}  // namespace

// The seed functions do not read each other's output, so their order is free. Four of them share
// `scratch`, and the names they use in it have to stay distinct: patch files, `tree` and the
// archives, `character`, and `track-` with the profile. A failure ends the run and leaves the
// corpora written so far in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zuv_fuzz_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    geometry_seeds(root);
    texture_seeds(root);
    sprite_seeds(root);
    model_seeds(root);
    const TempDir scratch;
    decode_patch_seeds(root, scratch);
    patch_inputs_seeds(root, scratch);
    asset_image_seeds(root);
    inflate_seeds(root);
    analyze_seeds(root);
    worker_request_seeds(root);
    sequence_bank_seeds(root);
    music_banks_seeds(root);
    character_audio_seeds(root);
    character_artifact_seeds(root, scratch);
    validate_character_seeds(root);
    track_artifact_seeds(root, scratch);
    return 0;
}

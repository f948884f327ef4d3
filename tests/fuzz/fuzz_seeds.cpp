// Writes the seed corpora of the fuzz targets, from the fixture writers:
//   zuv_fuzz_seeds DIR   ->   DIR/geometry, DIR/texture, DIR/sprite, DIR/model
// Each seed is a small valid record in the target's input form.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/fuzz/fuzz_mode.h"
#include "tests/records/asset_writers.h"
#include "tests/records/geometry_writer.h"
#include "tests/records/record_bytes.h"

namespace {

using namespace zuv;
using namespace zuv::test;

class Corpus {
public:
    Corpus(const std::filesystem::path& root, const std::string& target) : dir_(root / target) {
        std::filesystem::create_directories(dir_);
    }

    // For the targets that read a mode byte first.
    void add(const std::string& name, std::uint8_t mode, const mods::Bytes& bytes) {
        mods::Bytes seed{mode};
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        add(name, seed);
    }

    void add(const std::string& name, const mods::Bytes& seed) {
        std::ofstream out(dir_ / (name + ".bin"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!out) throw std::runtime_error("could not write " + (dir_ / name).string());
    }

private:
    std::filesystem::path dir_;
};

void geometry_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "geometry");
    const auto add = [&](const std::string& name, const mods::Bytes& decoded) {
        mods::Bytes input(4);
        put32(input, 0, 64);  // compressed size
        input.insert(input.end(), decoded.begin(), decoded.end());
        corpus.add(name, input);
    };
    add("one-segment", GeometryBuilder{}.build());
    GeometryBuilder three;
    three.textures(2).segments(3, 3);
    three.desc.segments[1].batches[0].flags = course::kSpecialBatch;
    three.desc.segments[2].batches[0].flags = course::kNoCollisionEdges;
    add("three-segments", three.build());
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
    put8(frames, texture::kCompressed, 1);
    mods::Bytes input(frames.begin(), frames.begin() + texture::kHeaderSize);
    input.insert(input.end(), frames.begin(), frames.end());
    corpus.add("three-frames-compressed", fuzz::kCompressMode, input);
}

void sprite_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "sprite");
    corpus.add("one-frame", write_sprite(SpriteDescription{}));
    corpus.add("four-frames", write_sprite(SpriteDescription{100, {0, 2, 2, 5, 7}, 0}));
    corpus.add("namespace-end", write_sprite(SpriteDescription{32'760, {0, 8}, 0}));
}

void model_seeds(const std::filesystem::path& root) {
    Corpus corpus(root, "model");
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
    rich.animation_indices = {0, 1, 2, 3, 0xFFFF, 0xFFFF};
    rich.padding = 7;
    corpus.add("rich", fuzz::kCompressMode, write_model(rich));
}

}  // namespace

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
    return 0;
}

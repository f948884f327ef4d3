// Writers of texture, sprite and 3D model records for tests. Each default
// description is a valid record; change a field before writing, or poke the
// written bytes at the offsets below (and those the layouts report). The
// writers never consult the validators. Compressed records go through the
// test-side compressor (tests/support/compressed_asset.h), not the decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

// Texture frame header fields (32 bytes before each frame's image).
namespace texture {
inline constexpr std::size_t kWidth = 0;
inline constexpr std::size_t kHeight = 1;
inline constexpr std::size_t kFormat = 2;       // low nibble pixel format 0..6, then two render-mode bits
inline constexpr std::size_t kFrameCount = 18;  // first header only
inline constexpr std::size_t kStride = 22;      // u16
inline constexpr std::size_t kCompressed = 29;  // first header only
inline constexpr std::size_t kHeaderSize = 32;
}  // namespace texture

// (width · height · bits per pixel + 7) / 8; the pixel format is the low nibble.
std::size_t texture_image_bytes(std::uint8_t width, std::uint8_t height, std::uint8_t format);

struct TextureFrame {
    std::uint8_t width = 4;
    std::uint8_t height = 4;
    std::uint8_t format = 3;
    // Default: 0 for a single frame, header + image for several. The next
    // frame is written `stride` bytes on, or right after this image when the
    // stride is too small to hold it.
    std::optional<std::uint16_t> stride;
};

struct TextureDescription {
    // One default frame; sized rather than listed, which GCC 12 at -O2 wrongly
    // reports as reading an uninitialised std::optional.
    std::vector<TextureFrame> frames = std::vector<TextureFrame>(1);
    bool compressed = false;  // first header, then the compressed frames from offset 32
    std::size_t pad_to = 0;   // 0, or the exact record size (zero bytes appended; smaller throws)
};

struct TextureLayout {
    std::vector<std::size_t> frames;  // header offsets within the frame data
    std::size_t data_offset = 0;      // where the frame data starts in the record: 0, or 32 when compressed
    std::size_t data_size = 0;        // bytes of frame data (the inflated size when compressed)
};

mods::Bytes write_texture(const TextureDescription& texture, TextureLayout* layout = nullptr);

// Sprite record fields.
namespace sprite {
inline constexpr std::size_t kFirstTexture = 0;  // u16
inline constexpr std::size_t kFrameCount = 2;    // u16
inline constexpr std::size_t kOffsets = 12;      // frame count + 1 cumulative texture counts
}  // namespace sprite

struct SpriteDescription {
    std::uint16_t first_texture = 1;
    std::vector<std::uint8_t> offsets{0, 1};  // the frame count written is offsets.size() − 1
    std::size_t pad_to = 0;                   // 0, or the exact record size (zero bytes appended; smaller throws)
};

mods::Bytes write_sprite(const SpriteDescription& sprite);

// Inflated 3D model header fields.
namespace model {
inline constexpr std::size_t kMaterials = 0;
inline constexpr std::size_t kVertices = 4;
inline constexpr std::size_t kTriangles = 8;
inline constexpr std::size_t kAttachments = 20;
inline constexpr std::size_t kAttachmentCount = 24;
inline constexpr std::size_t kSpheres = 28;
inline constexpr std::size_t kSphereWords = 32;
inline constexpr std::size_t kMaterialCount = 34;
inline constexpr std::size_t kVertexCount = 36;
inline constexpr std::size_t kTriangleCount = 38;
inline constexpr std::size_t kBatchCount = 40;
inline constexpr std::size_t kModelSize = 44;
inline constexpr std::size_t kBatches = 56;
inline constexpr std::size_t kAnimatedVertexCount = 74;
inline constexpr std::size_t kAnimationIndices = 76;
inline constexpr std::size_t kHeaderSize = 88;
inline constexpr std::size_t kMaterialSize = 8;  // +0 u32 texture id
inline constexpr std::size_t kVertexSize = 10;
inline constexpr std::size_t kTriangleSize = 16;  // +1..+3 vertex indexes
namespace batch {
inline constexpr std::size_t kMaterial = 0;
inline constexpr std::size_t kFirstVertex = 2;
inline constexpr std::size_t kFirstTriangle = 4;
inline constexpr std::size_t kSize = 12;
}  // namespace batch
}  // namespace model

struct ModelBatch {
    std::uint8_t material = 255;  // 255: none
    std::uint16_t first_vertex = 0;
    std::uint16_t first_triangle = 0;
};

struct ModelTriangle {
    std::array<std::uint8_t, 3> vertices{0, 1, 2};  // relative to the batch's first vertex
};

struct CollisionSphere {
    std::uint16_t vertex = 0;
    std::uint16_t radius = 16;
};

struct ModelDescription {
    std::vector<std::uint32_t> materials{1};  // texture id of each material
    std::uint16_t vertex_count = 3;
    std::uint16_t spare_vertices = 0;  // vertex slots after the model's own, before the next array
    std::vector<ModelBatch> batches{ModelBatch{0, 0, 0}};  // the sentinel is written after them
    std::vector<ModelTriangle> triangles{ModelTriangle{}};
    std::vector<std::uint16_t> attachments;  // vertex indexes
    std::vector<CollisionSphere> spheres;
    std::uint16_t animated_vertex_count = 0;
    // Written when animated_vertex_count is not 0; empty: vertex v gets v mod the animated count.
    std::vector<std::uint16_t> animation_indices;
    std::size_t padding = 0;  // bytes after the model size, inside the inflated file
};

struct ModelLayout {
    std::size_t materials = 0;
    std::size_t vertices = 0;
    std::size_t triangles = 0;
    std::size_t batches = 0;  // the sentinel follows the last batch
    std::size_t attachments = 0;
    std::size_t spheres = 0;
    std::size_t animation_indices = 0;
    std::size_t model_size = 0;  // the value written at 44
    std::size_t size = 0;        // inflated size: model_size + padding
};

// The inflated model.
mods::Bytes write_model(const ModelDescription& model, ModelLayout* layout = nullptr);
// The stored (compressed) record of the same model.
mods::Bytes write_model_record(const ModelDescription& model, ModelLayout* layout = nullptr);

}  // namespace zuv::test

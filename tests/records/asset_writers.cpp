/*
 * Builds texture, sprite and 3D model records byte by byte from descriptions, without checking
 * that the result is valid. Textures are laid out frame by frame and, when compressed, packed
 * behind a plain copy of the first header; a sprite is two fixed fields and a table. A model
 * starts as an empty header, its arrays are appended one after another, and the header is filled
 * in last, once their offsets are known. The optional layouts hand the offsets back to the test.
 */
#include "tests/records/asset_writers.h"

#include <algorithm>
#include <stdexcept>

#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"

namespace zuv::test {

namespace {

// Bands of pixel values: their meaning is nobody's business here, but they
// compress well, so compressed records can be made small.
void fill_image(mods::Bytes& out, std::size_t offset, std::size_t length, std::size_t frame) {
    // Runs of 16 bytes share a value, cycling through 0 to 3: frame 0 starts with sixteen 0s,
    // frame 1 with sixteen 1s. The caller must have sized `out` already.
    for (std::size_t k = 0; k < length; ++k) out[offset + k] = static_cast<std::uint8_t>((k / 16 + frame) % 4);
}

void pad(mods::Bytes& record, std::size_t pad_to) {
    if (pad_to == 0) return;
    // resize would silently cut the content off, so a size too small is refused.
    if (pad_to < record.size()) throw std::invalid_argument("pad_to is smaller than the record's content");
    record.resize(pad_to);
}

void write_frame_header(mods::Bytes& out, std::size_t at, const TextureFrame& frame, std::size_t frame_count,
                        bool compressed, std::uint16_t stride) {
    // Header bytes not set here keep the zeros they got when the buffer was resized.
    put8(out, at + texture::kWidth, frame.width);
    put8(out, at + texture::kHeight, frame.height);
    put8(out, at + texture::kFormat, frame.format);
    put8(out, at + texture::kFrameCount, static_cast<std::uint8_t>(frame_count));
    put16(out, at + texture::kStride, stride);
    put8(out, at + texture::kCompressed, compressed ? 1 : 0);
}

std::uint16_t default_stride(const TextureDescription& texture, const TextureFrame& frame) {
    if (frame.stride) return *frame.stride;
    if (texture.frames.size() == 1) return 0;
    // Two default frames (4 × 4, format 3) have 8 image bytes each, so the stride is 32 + 8 = 40.
    return static_cast<std::uint16_t>(texture::kHeaderSize + texture_image_bytes(frame.width, frame.height, frame.format));
}

}  // namespace

std::size_t texture_image_bytes(std::uint8_t width, std::uint8_t height, std::uint8_t format) {
    // Only formats 0 to 6 have a depth; the other entries are zero, so formats 7 to 15 give an
    // image of 0 bytes.
    static constexpr std::size_t kBitsPerPixel[16] = {32, 16, 8, 4, 16, 8, 4};
    return (std::size_t{width} * height * kBitsPerPixel[format & 0x0F] + 7) / 8;
}

mods::Bytes write_texture(const TextureDescription& texture, TextureLayout* layout) {
    TextureLayout at;
    mods::Bytes frames;
    std::size_t position = 0;
    for (std::size_t k = 0; k < texture.frames.size(); ++k) {
        const TextureFrame& frame = texture.frames[k];
        const std::size_t image = texture_image_bytes(frame.width, frame.height, frame.format);
        const std::uint16_t stride = default_stride(texture, frame);
        // The data ends with the last image, not with its stride. Two default frames with stride
        // 100 put the second at 100 and end at 140; bytes 40 to 99 are zeros.
        if (frames.size() < position + texture::kHeaderSize + image) frames.resize(position + texture::kHeaderSize + image);
        write_frame_header(frames, position, frame, texture.frames.size(), texture.compressed, stride);
        fill_image(frames, position + texture::kHeaderSize, image, k);
        at.frames.push_back(position);
        position += std::max<std::size_t>(stride, texture::kHeaderSize + image);
    }
    // Must be read before the move below takes the bytes out of `frames`.
    at.data_size = frames.size();

    mods::Bytes record;
    if (texture.compressed) {
        at.data_offset = texture::kHeaderSize;
        // Needs at least one frame. The packed data holds the first header again, so the offsets
        // in `at.frames` count from the start of the inflated data.
        record.assign(frames.begin(), frames.begin() + texture::kHeaderSize);
        const mods::Bytes packed = compress_asset(frames);
        record.insert(record.end(), packed.begin(), packed.end());
    } else {
        record = std::move(frames);
    }
    pad(record, texture.pad_to);
    if (layout) *layout = std::move(at);
    return record;
}

mods::Bytes write_sprite(const SpriteDescription& description) {
    mods::Bytes record(sprite::kOffsets + description.offsets.size());
    pad(record, description.pad_to);
    put16(record, sprite::kFirstTexture, description.first_texture);
    // The table ends with a closing count, so {0, 1} describes one frame.
    put16(record, sprite::kFrameCount, static_cast<std::uint16_t>(description.offsets.size() - 1));
    std::copy(description.offsets.begin(), description.offsets.end(), record.begin() + sprite::kOffsets);
    return record;
}

mods::Bytes write_model(const ModelDescription& description, ModelLayout* layout) {
    ModelLayout at;
    mods::Bytes out(model::kHeaderSize);

    // With the default description the materials start at 88, the vertices at 96, the triangles at
    // 128 (126 rounded up to a multiple of 4) and the batches at 144; the model ends at 168.
    at.materials = align_end(out, 4);
    for (std::uint32_t id : description.materials) put32(out, append_zeros(out, model::kMaterialSize), id);

    at.vertices = align_end(out, 2);
    for (std::size_t v = 0; v < std::size_t{description.vertex_count} + description.spare_vertices; ++v) {
        const std::size_t vertex = append_zeros(out, model::kVertexSize);
        // Vertex 1 gets 8 and 8, vertex 3 gets 24 and 0.
        put16(out, vertex, static_cast<std::uint16_t>(v * 8));
        put16(out, vertex + 2, static_cast<std::uint16_t>(v % 3 * 8));
    }

    at.triangles = align_end(out, 4);
    for (const ModelTriangle& triangle : description.triangles) {
        const std::size_t t = append_zeros(out, model::kTriangleSize);
        for (std::size_t k = 0; k < 3; ++k) put8(out, t + 1 + k, triangle.vertices[k]);
    }

    at.batches = align_end(out, 4);
    for (const ModelBatch& b : description.batches) {
        const std::size_t batch = append_zeros(out, model::batch::kSize);
        put8(out, batch + model::batch::kMaterial, b.material);
        put16(out, batch + model::batch::kFirstVertex, b.first_vertex);
        put16(out, batch + model::batch::kFirstTriangle, b.first_triangle);
    }
    // The sentinel marks where the last batch ends. By default the batch starts at 0 and 0 and the
    // sentinel at 3 and 1, giving 3 vertices and 1 triangle. The batch count in the header leaves
    // it out.
    const std::size_t sentinel = append_zeros(out, model::batch::kSize);
    put8(out, sentinel + model::batch::kMaterial, 255);
    put16(out, sentinel + model::batch::kFirstVertex, description.vertex_count);
    put16(out, sentinel + model::batch::kFirstTriangle, static_cast<std::uint16_t>(description.triangles.size()));

    at.attachments = align_end(out, 2);
    for (std::uint16_t index : description.attachments) put16(out, append_zeros(out, 2), index);

    at.spheres = align_end(out, 2);
    for (const CollisionSphere& sphere : description.spheres) {
        const std::size_t pair = append_zeros(out, 4);
        put16(out, pair, sphere.vertex);
        put16(out, pair + 2, sphere.radius);
    }

    at.animation_indices = align_end(out, 2);
    if (description.animated_vertex_count != 0) {
        std::vector<std::uint16_t> indices = description.animation_indices;
        // With 3 vertices and an animated count of 2, the indices become 0, 1, 0.
        if (indices.empty()) {
            for (std::size_t v = 0; v < description.vertex_count; ++v)
                indices.push_back(static_cast<std::uint16_t>(v % description.animated_vertex_count));
        }
        for (std::uint16_t index : indices) put16(out, append_zeros(out, 2), index);
    }

    // Taken before the padding, so the size in the header does not cover it.
    at.model_size = out.size();
    out.resize(out.size() + description.padding);
    at.size = out.size();

    put32(out, model::kMaterials, static_cast<std::uint32_t>(at.materials));
    put32(out, model::kVertices, static_cast<std::uint32_t>(at.vertices));
    put32(out, model::kTriangles, static_cast<std::uint32_t>(at.triangles));
    put32(out, model::kAttachments, static_cast<std::uint32_t>(at.attachments));
    put16(out, model::kAttachmentCount, static_cast<std::uint16_t>(description.attachments.size()));
    put32(out, model::kSpheres, static_cast<std::uint32_t>(at.spheres));
    // Counts 16-bit words, two per sphere: 3 spheres give 6.
    put16(out, model::kSphereWords, static_cast<std::uint16_t>(2 * description.spheres.size()));
    put16(out, model::kMaterialCount, static_cast<std::uint16_t>(description.materials.size()));
    put16(out, model::kVertexCount, description.vertex_count);
    put16(out, model::kTriangleCount, static_cast<std::uint16_t>(description.triangles.size()));
    put16(out, model::kBatchCount, static_cast<std::uint16_t>(description.batches.size()));
    put32(out, model::kModelSize, static_cast<std::uint32_t>(at.model_size));
    put32(out, model::kBatches, static_cast<std::uint32_t>(at.batches));
    put16(out, model::kAnimatedVertexCount, description.animated_vertex_count);
    put32(out, model::kAnimationIndices, static_cast<std::uint32_t>(at.animation_indices));

    if (layout) *layout = at;
    return out;
}

mods::Bytes write_model_record(const ModelDescription& description, ModelLayout* layout) {
    // The layout describes the inflated model, so its offsets do not apply to the compressed bytes
    // returned.
    return compress_asset(write_model(description, layout));
}

}  // namespace zuv::test

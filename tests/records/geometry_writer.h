// Writer of decoded course geometry for tests. A default `CourseGeometry`
// (or `GeometryBuilder` with no calls) is a valid one-segment course; every
// field of the description can be changed before `write_geometry`, and the
// returned `CourseLayout` gives the offset of every array it laid out so a
// test can break one field with put8/put16/put32 afterwards. The writer never
// consults the validators: its bytes are an independent reading of the format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

// Field offsets of the decoded geometry.
namespace course {
inline constexpr std::size_t kTextureTable = 0;
inline constexpr std::size_t kSegmentTable = 4;
inline constexpr std::size_t kSegmentBounds = 8;
inline constexpr std::size_t kVisibilityBase = 16;
inline constexpr std::size_t kBspNodes = 20;
inline constexpr std::size_t kTextureCount = 24;
inline constexpr std::size_t kSegmentCount = 26;
inline constexpr std::size_t kMinimapScale0 = 40;
inline constexpr std::size_t kMinimapScale1 = 44;
inline constexpr std::size_t kModelSize = 72;
inline constexpr std::size_t kHeaderSize = 76;
inline constexpr std::size_t kTextureEntrySize = 8;  // +0 u32 id, +4 and +5 dimension bytes
inline constexpr std::size_t kBoundsSize = 12;       // 3 signed minimums, then 3 signed maximums
inline constexpr std::size_t kVertexSize = 10;
inline constexpr std::size_t kTriangleSize = 16;     // +0 signed kind, +1..+3 vertex indexes
inline constexpr std::size_t kFacetLinkSize = 8;     // +0 base plane, +2/+4/+6 edge links
inline constexpr std::size_t kBspNodeSize = 8;       // +0 left, +2 right, +4 axis, +5 split
inline constexpr std::uint16_t kBspLeaf = 0xFFFF;
inline constexpr std::uint32_t kSpecialBatch = 0x2000;
inline constexpr std::uint32_t kNoCollisionEdges = 0x200;
namespace segment {
inline constexpr std::size_t kVertices = 0;
inline constexpr std::size_t kTriangles = 4;
inline constexpr std::size_t kBatches = 12;
inline constexpr std::size_t kLinks = 20;
inline constexpr std::size_t kVertexCount = 28;
inline constexpr std::size_t kTriangleCount = 30;
inline constexpr std::size_t kBatchCount = 32;
inline constexpr std::size_t kVisibility = 40;
inline constexpr std::size_t kOpaqueBatches = 64;
inline constexpr std::size_t kSize = 68;
}  // namespace segment
namespace batch {
inline constexpr std::size_t kTextureSlot = 0;
inline constexpr std::size_t kFirstVertex = 2;
inline constexpr std::size_t kFirstTriangle = 4;
inline constexpr std::size_t kFlags = 8;
inline constexpr std::size_t kSize = 12;
}  // namespace batch
}  // namespace course

struct CourseTexture {
    std::uint32_t id = 1;
    std::uint8_t width = 32;
    std::uint8_t height = 32;
};

struct CourseBatch {
    std::uint8_t texture_slot = 255;  // 255: no texture
    std::uint16_t first_vertex = 0;
    std::uint16_t first_triangle = 0;
    std::uint32_t flags = 0;
};

struct CourseTriangle {
    std::int8_t kind = 0;  // negative: not a collision facet
    std::array<std::uint8_t, 3> vertices{0, 1, 2};  // relative to the batch's first vertex
};

struct FacetLink {
    std::uint16_t base_plane = 0;
    std::array<std::uint16_t, 3> edges{};  // a facet index, or a plane reference (bit 15 a flag)
};

struct SegmentBox {
    std::array<std::int16_t, 3> min{-256, -256, -256};
    std::array<std::int16_t, 3> max{256, 256, 256};
};

struct CourseSegment {
    std::uint16_t vertex_count = 0;
    std::vector<CourseBatch> batches;  // the sentinel is written after them from vertex_count and triangles
    std::vector<CourseTriangle> triangles;
    std::vector<FacetLink> links;      // empty: strip_links(triangles)
    SegmentBox bounds;
    std::uint8_t opaque_batches = 0;

    // A triangle strip in one batch: triangle j uses vertices j, j+1, j+2.
    // At most 253 triangles (vertex indexes are bytes).
    static CourseSegment strip(std::size_t triangles, std::uint8_t texture_slot = 255);
    // No vertices, triangles or batches: only the sentinel.
    static CourseSegment empty();
};

struct BspNode {
    std::uint16_t left = course::kBspLeaf;
    std::uint16_t right = course::kBspLeaf;
    std::uint8_t axis = 0;
    std::uint8_t split = 0;
};

struct CourseGeometry {
    std::vector<CourseTexture> textures{CourseTexture{}};
    std::vector<CourseSegment> segments{CourseSegment::strip(2, 0)};
    std::vector<BspNode> bsp;  // empty: balanced_bsp(segments.size()) when there are 2 or more
    std::array<float, 2> minimap_scales{1.0f, 1.0f};
    std::optional<std::uint32_t> model_size;  // default: the size of the written file
    std::size_t pad_to = 0;                   // 0, or the exact file size (zero bytes appended; smaller throws)
};

struct CourseSegmentLayout {
    std::size_t record = 0;  // in the segment table
    std::size_t vertices = 0;
    std::size_t triangles = 0;
    std::size_t batches = 0;  // batch b at batches + 12·b; the sentinel follows the last
    std::size_t links = 0;
    std::size_t visibility = 0;  // absolute offset of the segment's visibility bits
};

struct CourseLayout {
    std::size_t texture_table = 0;
    std::size_t segment_table = 0;
    std::size_t bounds = 0;
    std::size_t visibility_base = 0;
    std::size_t bsp = 0;
    std::vector<CourseSegmentLayout> segments;
    std::size_t size = 0;
};

mods::Bytes write_geometry(const CourseGeometry& geometry, CourseLayout* layout = nullptr);

// The default facet links: every facet owns the base plane of its own index;
// the edge shared with the previous and the next facet names that facet, the
// other edges are flagged references to the facet's own base plane. For a
// strip of n facets the collision build makes 2n − 1 planes.
std::vector<FacetLink> strip_links(const std::vector<CourseTriangle>& triangles);

// A tree of n − 1 nodes whose leaves emit every segment once, in order.
std::vector<BspNode> balanced_bsp(std::size_t segments);

// Chained form of the same description: `GeometryBuilder g; g.segments(3);
// mods::Bytes decoded = g.build();`. `desc` stays open for edits.
class GeometryBuilder {
public:
    CourseGeometry desc;

    GeometryBuilder& segments(std::size_t count, std::size_t triangles_each = 2);
    GeometryBuilder& textures(std::size_t count);
    mods::Bytes build();
    const CourseLayout& layout() const { return layout_; }  // of the last build

private:
    CourseLayout layout_;
};

}  // namespace zuv::test

/*
 * Serialises a course geometry into one flat buffer: header, texture table, segment table, bounds,
 * visibility bits, BSP nodes, then the vertices, triangles, batches and facet links of each
 * segment. Tables are appended in that order and their offsets noted in a CourseLayout. The header
 * and the segment table are first reserved as zeros and filled in once the offsets they hold are
 * known. Where the description gives no links or BSP nodes, strip_links and balanced_bsp supply
 * them. GeometryBuilder edits a description and keeps the layout of its latest build.
 */
#include "tests/records/geometry_writer.h"

#include <algorithm>
#include <stdexcept>

#include "tests/records/record_bytes.h"

namespace zuv::test {

namespace {

// A triangle with a negative kind is no facet and is not counted.
std::size_t facet_count(const std::vector<CourseTriangle>& triangles) {
    return static_cast<std::size_t>(
        std::count_if(triangles.begin(), triangles.end(), [](const CourseTriangle& t) { return t.kind >= 0; }));
}

// Needs lo < hi; with lo equal to hi the split would be lo, and split - 1 would wrap at 0.
// Segments 0 to 4 split at 2 into [0, 1] and [2, 4], and end up as four nodes.
void add_bsp_range(std::vector<BspNode>& nodes, std::size_t lo, std::size_t hi) {
    // Left covers [lo, split − 1], right [split, hi]; a leaf on the left emits
    // lo and one on the right emits hi, so single-segment sides are leaves.
    const std::size_t split = lo + (hi - lo + 1) / 2;
    // Kept as an index because the recursive calls push nodes and may reallocate the vector, which
    // would invalidate a reference.
    const std::size_t index = nodes.size();
    nodes.push_back(BspNode{course::kBspLeaf, course::kBspLeaf, static_cast<std::uint8_t>(index % 3),
                            static_cast<std::uint8_t>(split)});
    if (split - 1 > lo) {
        // The child pushes its own node first, so the size before the call is the child's index.
        nodes[index].left = static_cast<std::uint16_t>(nodes.size());
        add_bsp_range(nodes, lo, split - 1);
    }
    if (hi > split) {
        nodes[index].right = static_cast<std::uint16_t>(nodes.size());
        add_bsp_range(nodes, split, hi);
    }
}

// Appends the four arrays of one segment and sets only their offsets in `at`; write_geometry sets
// the record and visibility offsets.
void write_segment(mods::Bytes& out, const CourseSegment& segment, CourseSegmentLayout& at) {
    const std::vector<FacetLink> links = segment.links.empty() ? strip_links(segment.triangles) : segment.links;

    at.vertices = align_end(out, 2);
    for (std::size_t v = 0; v < segment.vertex_count; ++v) {
        const std::size_t vertex = append_zeros(out, course::kVertexSize);
        // Vertices zigzag so that strip triangles have an area: the first coordinate grows by 16
        // while the one at byte 4 alternates between 0 and 16. Vertex 3 is (48, 0, 16).
        put16(out, vertex, static_cast<std::uint16_t>(v * 16));
        put16(out, vertex + 4, static_cast<std::uint16_t>(v % 2 * 16));
    }

    at.triangles = align_end(out, 4);
    for (const CourseTriangle& triangle : segment.triangles) {
        const std::size_t t = append_zeros(out, course::kTriangleSize);
        put8(out, t, static_cast<std::uint8_t>(triangle.kind));
        for (std::size_t k = 0; k < 3; ++k) put8(out, t + 1 + k, triangle.vertices[k]);
    }

    at.batches = align_end(out, 4);
    for (const CourseBatch& b : segment.batches) {
        const std::size_t batch = append_zeros(out, course::batch::kSize);
        put8(out, batch + course::batch::kTextureSlot, b.texture_slot);
        put16(out, batch + course::batch::kFirstVertex, b.first_vertex);
        put16(out, batch + course::batch::kFirstTriangle, b.first_triangle);
        put32(out, batch + course::batch::kFlags, b.flags);
    }
    // One extra batch closes the list with the vertex and triangle totals, so the last batch also
    // ends where the next one starts. The batch count in the segment record leaves it out.
    const std::size_t sentinel = append_zeros(out, course::batch::kSize);
    put8(out, sentinel + course::batch::kTextureSlot, 255);
    put16(out, sentinel + course::batch::kFirstVertex, segment.vertex_count);
    put16(out, sentinel + course::batch::kFirstTriangle, static_cast<std::uint16_t>(segment.triangles.size()));

    at.links = align_end(out, 2);
    for (const FacetLink& link : links) {
        const std::size_t l = append_zeros(out, course::kFacetLinkSize);
        put16(out, l, link.base_plane);
        for (std::size_t e = 0; e < 3; ++e) put16(out, l + 2 + 2 * e, link.edges[e]);
    }
}

}  // namespace

CourseSegment CourseSegment::strip(std::size_t triangles, std::uint8_t texture_slot) {
    // 253 triangles use 255 vertices, whose indexes run up to 254 and so fit the one-byte vertex
    // fields.
    if (triangles > 253) throw std::invalid_argument("a strip batch holds at most 253 triangles");
    CourseSegment segment;
    // An empty strip has neither vertices nor a batch, rather than the two vertices the formula
    // would give.
    segment.vertex_count = static_cast<std::uint16_t>(triangles == 0 ? 0 : triangles + 2);
    if (triangles > 0) segment.batches.push_back(CourseBatch{texture_slot, 0, 0, 0});
    segment.opaque_batches = static_cast<std::uint8_t>(segment.batches.size());
    for (std::size_t j = 0; j < triangles; ++j) {
        const auto v = static_cast<std::uint8_t>(j);
        // Neighbours share two vertices: triangle 0 uses 0, 1, 2 and triangle 1 uses 1, 2, 3.
        segment.triangles.push_back(CourseTriangle{0, {v, static_cast<std::uint8_t>(v + 1), static_cast<std::uint8_t>(v + 2)}});
    }
    return segment;
}

CourseSegment CourseSegment::empty() { return CourseSegment{}; }

// Gives one link per triangle, non-facets included. Facets must come first in the list, since
// positions are compared with the facet count and not with each triangle's kind.
std::vector<FacetLink> strip_links(const std::vector<CourseTriangle>& triangles) {
    const std::size_t facets = facet_count(triangles);
    std::vector<FacetLink> links(triangles.size());
    for (std::size_t j = 0; j < triangles.size(); ++j) {
        // Triangles after the facets reuse the last plane: five triangles with three facets get
        // planes 0, 1, 2, 2, 2. The test for 0 keeps facets - 1 from wrapping.
        const auto base = static_cast<std::uint16_t>(facets == 0 ? 0 : std::min(j, facets - 1));
        const auto own_plane = static_cast<std::uint16_t>(0x8000 | base);
        FacetLink& link = links[j];
        link.base_plane = base;
        // An edge without a neighbour holds the triangle's own plane with the top bit set, which
        // tells it from a neighbour's index. With three facets, link 1 gets the edges 0, 2 and
        // 0x8001.
        link.edges = {own_plane, own_plane, own_plane};
        if (j < facets && j > 0) link.edges[0] = static_cast<std::uint16_t>(j - 1);
        if (j + 1 < facets) link.edges[1] = static_cast<std::uint16_t>(j + 1);
    }
    return links;
}

std::vector<BspNode> balanced_bsp(std::size_t segments) {
    std::vector<BspNode> nodes;
    // Fewer than two segments leave nothing to split, so the list stays empty; the test also keeps
    // segments - 1 from wrapping at 0.
    if (segments >= 2) add_bsp_range(nodes, 0, segments - 1);
    return nodes;
}

mods::Bytes write_geometry(const CourseGeometry& geometry, CourseLayout* layout) {
    CourseLayout at;
    const std::size_t segments = geometry.segments.size();
    mods::Bytes out(course::kHeaderSize);

    at.texture_table = align_end(out, 4);
    for (const CourseTexture& texture : geometry.textures) {
        const std::size_t entry = append_zeros(out, course::kTextureEntrySize);
        put32(out, entry, texture.id);
        put8(out, entry + 4, texture.width);
        put8(out, entry + 5, texture.height);
    }

    at.segment_table = align_end(out, 4);
    // Only reserved here, because the records hold offsets of arrays that are appended further
    // down.
    append_zeros(out, course::segment::kSize * segments);

    at.bounds = align_end(out, 2);
    for (const CourseSegment& segment : geometry.segments) {
        const std::size_t box = append_zeros(out, course::kBoundsSize);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            put16(out, box + 2 * axis, static_cast<std::uint16_t>(segment.bounds.min[axis]));
            put16(out, box + 6 + 2 * axis, static_cast<std::uint16_t>(segment.bounds.max[axis]));
        }
    }

    // Every segment sees every segment.
    const std::size_t visibility_bytes = (segments + 7) / 8;
    // A row has one bit per segment, rounded up to whole bytes: nine segments take 2 bytes a row
    // and 18 in all. The spare bits of a row are set too.
    at.visibility_base = out.size();
    append_zeros(out, visibility_bytes * segments);
    // Filling up to the end is right only while this table is the last thing in the buffer.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at.visibility_base), out.end(), 0xFF);

    at.bsp = align_end(out, 4);
    for (const BspNode& node : geometry.bsp.empty() ? balanced_bsp(segments) : geometry.bsp) {
        const std::size_t n = append_zeros(out, course::kBspNodeSize);
        put16(out, n, node.left);
        put16(out, n + 2, node.right);
        put8(out, n + 4, node.axis);
        put8(out, n + 5, node.split);
    }

    // Sized once before the loop, so the references to its elements stay valid.
    at.segments.resize(segments);
    for (std::size_t i = 0; i < segments; ++i) {
        const CourseSegment& segment = geometry.segments[i];
        CourseSegmentLayout& seg = at.segments[i];
        // Grows the buffer and may move it, so the segment record is addressed by offset and
        // written afterwards.
        write_segment(out, segment, seg);
        seg.record = at.segment_table + course::segment::kSize * i;
        seg.visibility = at.visibility_base + visibility_bytes * i;
        put32(out, seg.record + course::segment::kVertices, static_cast<std::uint32_t>(seg.vertices));
        put32(out, seg.record + course::segment::kTriangles, static_cast<std::uint32_t>(seg.triangles));
        put32(out, seg.record + course::segment::kBatches, static_cast<std::uint32_t>(seg.batches));
        put32(out, seg.record + course::segment::kLinks, static_cast<std::uint32_t>(seg.links));
        put16(out, seg.record + course::segment::kVertexCount, segment.vertex_count);
        put16(out, seg.record + course::segment::kTriangleCount, static_cast<std::uint16_t>(segment.triangles.size()));
        put16(out, seg.record + course::segment::kBatchCount, static_cast<std::uint16_t>(segment.batches.size()));
        // Relative to the visibility base, unlike the absolute offset in the layout. With nine
        // segments, segment 3 stores 6.
        put16(out, seg.record + course::segment::kVisibility, static_cast<std::uint16_t>(visibility_bytes * i));
        put8(out, seg.record + course::segment::kOpaqueBatches, segment.opaque_batches);
    }

    if (geometry.pad_to != 0) {
        // A smaller size would make the resize cut off written content; 0 means no padding.
        if (geometry.pad_to < out.size()) throw std::invalid_argument("pad_to is smaller than the geometry's content");
        out.resize(geometry.pad_to);
    }
    at.size = out.size();

    put32(out, course::kTextureTable, static_cast<std::uint32_t>(at.texture_table));
    put32(out, course::kSegmentTable, static_cast<std::uint32_t>(at.segment_table));
    put32(out, course::kSegmentBounds, static_cast<std::uint32_t>(at.bounds));
    put32(out, course::kVisibilityBase, static_cast<std::uint32_t>(at.visibility_base));
    put32(out, course::kBspNodes, static_cast<std::uint32_t>(at.bsp));
    put16(out, course::kTextureCount, static_cast<std::uint16_t>(geometry.textures.size()));
    put16(out, course::kSegmentCount, static_cast<std::uint16_t>(segments));
    put_f32(out, course::kMinimapScale0, geometry.minimap_scales[0]);
    put_f32(out, course::kMinimapScale1, geometry.minimap_scales[1]);
    // Defaults to the size after padding, so it has to follow the resize. An explicit value
    // changes this field only, not the buffer.
    put32(out, course::kModelSize, geometry.model_size.value_or(static_cast<std::uint32_t>(out.size())));

    // Comes last because the move empties `at`, whose offsets the header needed. If a description
    // is rejected, the caller's layout stays as it was.
    if (layout) *layout = std::move(at);
    return out;
}

GeometryBuilder& GeometryBuilder::segments(std::size_t count, std::size_t triangles_each) {
    // Looks at the textures present at this moment; a later call to textures() does not change the
    // slots already given out, so set the textures first.
    const std::uint8_t slot = desc.textures.empty() ? 255 : 0;
    desc.segments.assign(count, CourseSegment::strip(triangles_each, slot));
    // Nodes made for another segment count would no longer fit; an empty list makes write_geometry
    // build a balanced tree.
    desc.bsp.clear();
    return *this;
}

// Replaces the earlier textures with ids that start at 1, so slot 0 holds id 1.
GeometryBuilder& GeometryBuilder::textures(std::size_t count) {
    desc.textures.clear();
    for (std::size_t k = 0; k < count; ++k) desc.textures.push_back(CourseTexture{static_cast<std::uint32_t>(k + 1), 32, 32});
    return *this;
}

// The description is left as it is, so it can be changed and built again; each successful build
// replaces the stored layout.
mods::Bytes GeometryBuilder::build() { return write_geometry(desc, &layout_); }

}  // namespace zuv::test

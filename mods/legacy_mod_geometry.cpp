/*
 * Checks decoded course geometry and texture, sprite and model records before they are used,
 * throwing `Error` at the first fault found. For a course, `validate_geometry` checks the shared
 * tables, then takes the segments in order through array bounds, batch sentinel, batch walk and
 * plane count, adding up the heap the collision data will need, and finishes with the BSP tree.
 * The order matters: later steps index with counts and offsets that earlier ones have bounded. The
 * sprite and model inspectors also return the texture ids their records name. Nothing is kept
 * between calls, and the input bytes are never changed.
 */
#include "mods/legacy_mod_geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zuv::mods {

namespace {

// The game inflates a course into this fixed heap and builds its collision
// data behind the file, so everything below is measured against it.
constexpr std::size_t kTrackHeap = 535'040;
constexpr std::size_t kGeometryHeader = 76;
constexpr std::size_t kSegmentRecord = 68;
constexpr std::size_t kBatch = 12;
constexpr std::size_t kTriangle = 16;
constexpr std::size_t kFacetLink = 8;
constexpr std::size_t kBspNode = 8;
// A binary tree has one inner node fewer than it has leaves, so 127 nodes are enough for the 128
// segments `validate_geometry` admits. The two limits have to move together.
constexpr std::size_t kBspNodeLimit = 127;
constexpr std::uint16_t kBspLeaf = 0xFFFF;
constexpr std::uint32_t kSpecialBatch = 0x2000;
constexpr std::uint32_t kNoCollisionEdges = 0x200;
constexpr std::uint32_t kPackedPlaneFlag = 0x8000;
// Bit 15 of a packed plane index is the flag, which leaves 15 bits for the index itself.
constexpr std::uint32_t kPackedPlaneLimit = 0x7FFF;
// As a batch's material slot, 255 means no material. It cannot clash with a real slot, because
// both validators cap their tables at 255 entries, numbered 0 to 254.
constexpr std::uint8_t kNoSlot = 255;

constexpr std::size_t kAssetLimit = 4 * 1024 * 1024;
constexpr std::size_t kTextureHeader = 32;
constexpr std::size_t kModelHeader = 88;

constexpr const char* kGeometryNegative = "Geometry contains a negative count or offset.";
constexpr const char* kAssetNegative = "Asset contains a negative array count.";

bool negative(std::uint16_t value) { return (value & 0x8000) != 0; }

// For counts and offsets, where a set bit 15 is a fault; 0x7FFF is the largest value returned.
// Fields that may carry the flag bit or 0xFFFF are read with `be16` instead.
std::uint16_t geometry_u16(ByteSpan view, std::size_t offset) {
    const std::uint16_t value = be16(view, offset);
    if (negative(value)) throw Error(kGeometryNegative);
    return value;
}

std::uint16_t asset_u16(ByteSpan bytes, std::size_t offset) {
    const std::uint16_t value = be16(bytes, offset);
    if (negative(value)) throw Error(kAssetNegative);
    return value;
}

std::uint8_t byte_at(ByteSpan bytes, std::size_t offset) { return slice(bytes, offset, 1)[0]; }

// Bounding box coordinates may be below zero, so here bit 15 is a sign and not a fault.
std::int16_t signed16(ByteSpan bytes, std::size_t offset) { return static_cast<std::int16_t>(be16(bytes, offset)); }

// Only the first modelSize bytes are what the game keeps; a modelSize a few
// bytes short of the file only drops its padding.
ByteSpan geometry_view(ByteSpan decoded) {
    const std::uint32_t model_size = be32(decoded, 72);
    // With a decoded file of 1000 bytes, a modelSize of 985 passes and 984 is refused. A modelSize
    // above the file's length is accepted up to the heap size; the view is then the whole file,
    // while the heap sum still starts from the larger number.
    if (model_size < kGeometryHeader || model_size > kTrackHeap || model_size + std::size_t{15} < decoded.size())
        throw Error("Geometry modelSize does not reserve the full decoded file.");
    return model_size < decoded.size() ? decoded.first(model_size) : decoded;
}

// Worked example: a compressed size of 100,001 leaves 435,039 bytes below it, rounded down to
// 435,024, and that is the largest decoded file accepted. The size tests come first so that the
// subtraction cannot wrap.
void check_heap_fit(ByteSpan decoded, std::size_t compressed_size) {
    // The compressed record sits at the top of the heap, 16-aligned, while
    // the decoded file grows from the bottom: the two must not meet.
    if (decoded.size() > kTrackHeap || compressed_size > kTrackHeap ||
        ((kTrackHeap - compressed_size) & ~std::size_t{15}) < decoded.size())
        throw Error("Track data cannot be inflated safely inside the retail track heap.");
}

// Refuses infinities and NaN; zero and negative scales pass.
void check_minimap_scale(ByteSpan view, std::size_t offset) {
    if (!std::isfinite(std::bit_cast<float>(be32(view, offset))))
        throw Error("Geometry has a non-finite minimap scale.");
}

// An entry is 8 bytes: a 32-bit texture id, then two dimension bytes at 4 and 5 that must not be
// zero. The ids come back in table order, duplicates included.
std::vector<std::uint32_t> read_texture_table(ByteSpan view, std::size_t table, std::size_t count) {
    std::vector<std::uint32_t> ids;
    ids.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const ByteSpan entry = slice(view, table + 8 * k, 8);
        const std::uint32_t id = be32(entry, 0);
        if (id > 0x7FFF || entry[4] == 0 || entry[5] == 0) throw Error("Invalid track texture reference or dimensions.");
        ids.push_back(id);
    }
    return ids;
}

// Counts and array offsets of one segment, the offsets measured from the start of the view. They
// are filled from `array_at`, so the arrays are known to fit; `batch_array` has room for `batches`
// + 1 records, the last being the sentinel.
struct SegmentArrays {
    std::uint16_t vertices = 0;
    std::uint16_t triangles = 0;
    std::uint16_t batches = 0;
    std::size_t triangle_array = 0;
    std::size_t batch_array = 0;
    std::size_t link_array = 0;
};

// What the batch walk learns for the collision build.
struct SegmentFacets {
    std::uint32_t facets = 0;   // F: every facet owns a base plane
    // Number of batches carrying `kSpecialBatch`; each adds two bytes to the heap sum.
    std::uint32_t specials = 0; // S
    std::vector<bool> edged;    // one bit per triangle: a facet that gets collision edges
};

// `record` holds three signed minimums followed by three signed maximums. A box with no extent
// along an axis is accepted.
void check_bounds(ByteSpan view, std::size_t record) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (signed16(view, record + 2 * axis) > signed16(view, record + 6 + 2 * axis))
            throw Error("Geometry segment bounding box is inverted.");
    }
}

// A batch stores only where its vertices and triangles start; its end is the start of the next
// record, so one extra record closes the list. Starting at zero and ending at the segment's totals
// means no vertex or triangle lies outside the batches. With no batches, the first record is the
// sentinel, and both totals must be zero.
void check_sentinel(ByteSpan view, const SegmentArrays& segment) {
    const std::size_t sentinel = segment.batch_array + kBatch * segment.batches;
    const std::uint16_t first_vertex = geometry_u16(view, segment.batch_array + 2);
    const std::uint16_t first_triangle = geometry_u16(view, segment.batch_array + 4);
    const std::uint16_t end_vertex = geometry_u16(view, sentinel + 2);
    const std::uint16_t end_triangle = geometry_u16(view, sentinel + 4);
    if (first_vertex != 0 || first_triangle != 0 || end_vertex != segment.vertices || end_triangle != segment.triangles)
        throw Error("Geometry batch sentinel does not cover its vertex/triangle arrays.");
}

// Relies on `check_sentinel` having run. Since starts may not decrease from one batch to the next,
// each triangle is visited exactly once, and `edged` ends up complete.
SegmentFacets walk_batches(ByteSpan view, const SegmentArrays& segment, std::size_t texture_count) {
    SegmentFacets result;
    result.edged.assign(segment.triangles, false);
    for (std::size_t b = 0; b < segment.batches; ++b) {
        const std::size_t batch = segment.batch_array + kBatch * b;
        const std::uint16_t first_vertex = geometry_u16(view, batch + 2);
        const std::uint16_t next_vertex = geometry_u16(view, batch + kBatch + 2);
        const std::uint16_t first_triangle = geometry_u16(view, batch + 4);
        const std::uint16_t next_triangle = geometry_u16(view, batch + kBatch + 4);
        const std::uint8_t slot = byte_at(view, batch);
        if (next_vertex < first_vertex || next_vertex > segment.vertices || next_triangle < first_triangle ||
            next_triangle > segment.triangles || (slot != kNoSlot && slot >= texture_count))
            throw Error("Geometry batch points outside its material/vertex/triangle arrays.");
        const std::uint32_t flags = be32(view, batch + 8);
        if (flags & kSpecialBatch) {
            // An empty batch may start at the very end of the vertex array, where there is no
            // vertex to read.
            if (first_vertex == segment.vertices) throw Error("Special batch has no vertex to inspect.");
            ++result.specials;
        }
        const std::size_t batch_vertices = next_vertex - first_vertex;
        for (std::size_t t = first_triangle; t < next_triangle; ++t) {
            const ByteSpan triangle = slice(view, segment.triangle_array + kTriangle * t, kTriangle);
            // Bytes 1 to 3 are vertex numbers counted from the batch's first vertex, so they are
            // held against the batch's own size and not the segment's.
            if (triangle[1] >= batch_vertices || triangle[2] >= batch_vertices || triangle[3] >= batch_vertices)
                throw Error("Geometry triangle indexes outside its vertex batch.");
            // Bit 7 of the first byte takes a triangle out of collision: it gets neither a base
            // plane nor edges.
            if (static_cast<std::int8_t>(triangle[0]) >= 0) {
                ++result.facets;
                result.edged[t] = (flags & kNoCollisionEdges) == 0;
            }
        }
    }
    return result;
}

// Replays the game's plane construction: every facet owns a base plane, and
// each edge that names a neighbouring facet creates one new plane. The
// neighbour's edges that still name this facet's base plane are repointed at
// the new plane (flagged), so the shared edge is built only once.
std::uint32_t count_planes(ByteSpan view, const SegmentArrays& segment, const SegmentFacets& facets) {
    const std::size_t triangles = segment.triangles;
    // A working copy, because the replay rewrites links while the view is read-only. Each triangle
    // has three entries; the base plane in the first two bytes of its link record stays in the
    // view.
    std::vector<std::uint32_t> links(3 * triangles);
    for (std::size_t t = 0; t < triangles; ++t) {
        const ByteSpan link = slice(view, segment.link_array + kFacetLink * t, kFacetLink);
        for (std::size_t e = 0; e < 3; ++e) links[3 * t + e] = be16(link, 2 + 2 * e);
    }
    // Example with two facets sharing an edge: links {1,0,0} with base 0 and {0,1,1} with base 1.
    // Counting starts at 2. Facet 0 makes plane 2 for the shared edge, turns facet 1's link into
    // 0x8002, then makes planes 3 and 4. Facet 1 finds plane 2 already built and adds 5 and 6, so
    // the total is 7.
    std::uint32_t planes = facets.facets;
    // Ascending order is part of the replay: links rewritten by one facet are read by later ones,
    // and a different order would number the planes differently.
    for (std::size_t j = 0; j < triangles; ++j) {
        if (!facets.edged[j]) continue;
        const std::uint32_t base = be16(view, segment.link_array + kFacetLink * j);
        if (base >= facets.facets) throw Error("Collision facet references an absent base plane.");
        for (std::size_t e = 0; e < 3; ++e) {
            const std::uint32_t link = links[3 * j + e];
            // Values below the facet count name a neighbour, and every plane made here is numbered
            // from the facet count up, so a rewritten link cannot be taken for a facet.
            if (link < facets.facets) {
                // A facet index is always a triangle index (F <= T); kept as
                // the bound of the working-table lookup below.
                if (link >= triangles) throw Error("Collision edge references an absent facet.");
                // An edge that names the facet's own base plane has no neighbour to update, but it
                // still gets a plane.
                if (link != base) {
                    for (std::size_t n = 0; n < 3; ++n) {
                        if (links[3 * link + n] == base) links[3 * link + n] = planes | kPackedPlaneFlag;
                    }
                }
                links[3 * j + e] = planes;
                ++planes;
            } else if ((link & kPackedPlaneLimit) >= planes) {
                throw Error("Collision edge references an unconstructed plane.");
            }
        }
    }
    return planes;
}

// Walks one tree and records which segments its leaves emit. The state builds up across the
// recursion, so an object serves a single walk from the root, after which `covered` gives the
// answer.
class BspWalk {
public:
    BspWalk(ByteSpan view, std::size_t nodes, std::uint32_t segments)
        : view_(view), nodes_(nodes), segments_(segments), emitted_(segments, false) {}

    // `lo` and `hi` are the inclusive segment range under node `n`. Refusing a node seen before
    // stops cycles, and the node limit bounds the recursion depth as well.
    void walk(std::uint16_t n, std::uint32_t lo, std::uint32_t hi) {
        if (visited_.size() == kBspNodeLimit || std::find(visited_.begin(), visited_.end(), n) != visited_.end())
            throw Error("Geometry BSP tree contains a cycle, shared child or too many nodes.");
        visited_.push_back(n);
        const ByteSpan node = slice(view_, nodes_ + kBspNode * n, kBspNode);
        if (node[4] > 2) throw Error("Geometry BSP axis is invalid.");
        const std::uint32_t split = node[5];
        // A left leaf emits the low end of the range and a right leaf the high end. For three
        // segments, a root split at 1 emits 0 on the left and hands 1..2 to a node split at 2,
        // which emits 1 and 2. A split of 0 wraps the left bound to a huge value, which `child`
        // refuses when an inner node follows.
        child(be16(node, 0), lo, split - 1, lo);
        child(be16(node, 2), split, hi, hi);
    }

    // Needed after the walk: a leaf over a range of several segments emits just one of them, and
    // the others are noticed only here.
    bool covered() const { return std::all_of(emitted_.begin(), emitted_.end(), [](bool e) { return e; }); }

private:
    void child(std::uint16_t c, std::uint32_t lo, std::uint32_t hi, std::uint32_t leaf_segment) {
        if (c == kBspLeaf) {
            if (leaf_segment >= segments_ || emitted_[leaf_segment])
                throw Error("Geometry BSP emits an absent or duplicate segment.");
            emitted_[leaf_segment] = true;
            return;
        }
        if (negative(c)) throw Error("Geometry BSP child has a negative index.");
        if (std::max(lo, hi) >= segments_ || hi < lo) throw Error("Geometry BSP child range is invalid.");
        walk(c, lo, hi);
    }

    ByteSpan view_;
    std::size_t nodes_;
    std::uint32_t segments_;
    std::vector<std::uint16_t> visited_;  // at most 127 entries
    std::vector<bool> emitted_;
};

// The low four bits of `format` must be at most 6, or the table is read past its end; the caller
// checks this first. Part bytes round up: 5 by 5 pixels at 4 bits make 100 bits, hence 13 bytes.
std::size_t image_bytes(std::uint8_t width, std::uint8_t height, std::uint8_t format) {
    static constexpr std::size_t kBitsPerPixel[] = {32, 16, 8, 4, 16, 8, 4};
    return (std::size_t{width} * height * kBitsPerPixel[format & 0x0F] + 7) / 8;
}

// A model array: its offset must keep its alignment and stay clear of the
// header, and its elements must fit the view.
std::size_t model_array(ByteSpan view, std::size_t field, std::size_t count, std::size_t element_size,
                        std::size_t alignment) {
    const std::uint32_t offset = be32(view, field);
    if (offset % alignment != 0 || offset < kModelHeader)
        throw Error("Model array is misaligned or overlaps its file header.");
    slice(view, offset, count * element_size);
    return offset;
}

// The vertex count does not include the extra vertices, so their room ends at the nearest other
// array offset above the vertex array, or at the end of the view if there is none.
std::size_t vertex_bound(ByteSpan view, std::size_t vertex_array) {
    std::size_t bound = view.size();
    for (std::size_t field : {0, 8, 20, 28, 56, 76}) {
        const std::uint32_t offset = be32(view, field);
        if (offset > vertex_array) bound = std::min<std::size_t>(bound, offset);
    }
    return bound;
}

}  // namespace

std::size_t array_at(ByteSpan view, std::size_t field, std::size_t count, std::size_t element_size,
                     std::size_t alignment) {
    // Dividing the view size, rather than multiplying the count, keeps the test free of overflow.
    // An empty array may have an offset inside the header, but the offset still goes through
    // `slice`.
    const std::uint32_t offset = be32(view, field);
    if (offset % alignment != 0 || view.size() / element_size < count)
        throw Error("Geometry array is misaligned or oversized.");
    if (count > 0 && offset < kGeometryHeader) throw Error("Geometry array overlaps its header.");
    slice(view, offset, count * element_size);
    return offset;
}

GeometryFacts validate_geometry(ByteSpan decoded, std::size_t compressed_size) {
    // Called for its check alone: the header must be present before modelSize is read from it.
    slice(decoded, 0, kGeometryHeader);
    check_heap_fit(decoded, compressed_size);
    const ByteSpan view = geometry_view(decoded);

    const std::uint16_t segment_count = geometry_u16(view, 26);
    const std::uint16_t texture_count = geometry_u16(view, 24);
    if (segment_count < 1 || segment_count > 128 || texture_count > 255)
        throw Error("Geometry exceeds the segment or material index capacity.");

    const std::size_t texture_table = array_at(view, 0, texture_count, 8, 4);
    const std::size_t segment_table = array_at(view, 4, segment_count, kSegmentRecord, 4);
    const std::size_t segment_bounds = array_at(view, 8, segment_count, 12, 2);

    GeometryFacts facts;
    facts.segment_count = segment_count;
    facts.texture_ids = read_texture_table(view, texture_table, texture_count);
    check_minimap_scale(view, 40);
    check_minimap_scale(view, 44);
    // The running sum starts at modelSize, since the collision data is built behind the file.
    facts.heap_bytes = be32(view, 72);

    const std::size_t visibility_base = be32(view, 16);
    // One bit per segment, rounded up to whole bytes: 9 segments take 2 bytes.
    const std::size_t visibility_bytes = (std::size_t{segment_count} + 7) / 8;
    for (std::size_t i = 0; i < segment_count; ++i) {
        const std::size_t record = segment_table + kSegmentRecord * i;
        SegmentArrays segment;
        segment.vertices = geometry_u16(view, record + 28);
        segment.triangles = geometry_u16(view, record + 30);
        segment.batches = geometry_u16(view, record + 32);
        if (segment.batches < byte_at(view, record + 64)) throw Error("Opaque batch count exceeds total batches.");
        array_at(view, record + 0, segment.vertices, 10, 2);
        segment.triangle_array = array_at(view, record + 4, segment.triangles, kTriangle, 4);
        // One record more than the batch count, so that the sentinel is inside the checked array.
        segment.batch_array = array_at(view, record + 12, std::size_t{segment.batches} + 1, kBatch, 4);
        segment.link_array = array_at(view, record + 20, segment.triangles, kFacetLink, 2);
        slice(view, visibility_base + geometry_u16(view, record + 40), visibility_bytes);
        check_bounds(view, segment_bounds + 12 * i);
        check_sentinel(view, segment);

        const SegmentFacets facets = walk_batches(view, segment, texture_count);
        std::uint64_t planes = 0;
        if (segment.triangles > 0) {
            planes = count_planes(view, segment, facets);
            if (planes > kPackedPlaneLimit) throw Error("Collision plane indices exceed their packed range.");
        }
        // Example: 1000 bytes in use, 10 triangles, 1 special batch and 30 planes. 1000 + 20 + 15
        // = 1035, raised to 1039 by the OR; adding 2 and 480 gives 1521, rounded down to 1520. The
        // next segment continues from there, so the rounding must be done per segment and not once
        // at the end.
        facts.heap_bytes = (((facts.heap_bytes + 2 * std::uint64_t{segment.triangles} + 15) | 15) +
                            2 * std::uint64_t{facets.specials} + 16 * planes) &
                           ~std::uint64_t{15};
        if (facts.heap_bytes > kTrackHeap)
            throw Error("Constructed track collision data would overflow the retail track heap.");
        facts.triangle_total += segment.triangles;
    }

    // A course with one segment has nothing to split, so its tree is not looked at.
    if (segment_count >= 2) {
        BspWalk bsp(view, be32(view, 20), segment_count);
        bsp.walk(0, 0, segment_count - 1u);
        if (!bsp.covered()) throw Error("Geometry BSP does not cover every segment exactly once.");
    }
    return facts;
}

void validate_texture_record(ByteSpan record) {
    const ByteSpan header = slice(record, 0, kTextureHeader);
    const std::size_t frame_count = header[18];
    if (frame_count == 0) throw Error("Texture has no frames.");
    // Declared outside the branch because `data` may point into it for the rest of the function.
    Bytes inflated;
    ByteSpan data = record;
    if (header[29] != 0) {
        inflated = inflate_asset(slice(record, kTextureHeader, record.size() - kTextureHeader), kAssetLimit);
        // The record is loaded at the end of the decoded frames' allocation.
        if (((inflated.size() + kTextureHeader) & ~std::size_t{15}) < record.size())
            throw Error("Texture compressed input overlaps its allocation.");
        data = inflated;
    }
    std::size_t frame = 0;
    for (std::size_t k = 0; k < frame_count; ++k) {
        // In an uncompressed record the first frame's header is the record's own. Decoded data
        // carries its own frame headers, while the frame count still comes from the outer header.
        const ByteSpan frame_header = slice(data, frame, kTextureHeader);
        const std::uint8_t format = frame_header[2];
        if (format > 0x3F) throw Error("Texture selects an unknown material render mode.");
        // This must come before `image_bytes`, whose table has seven entries.
        if ((format & 0x0F) > 6) throw Error("Colour-indexed or unknown texture format needs a palette adapter.");
        if (frame_header[0] == 0 || frame_header[1] == 0) throw Error("Texture dimensions cannot be zero.");
        const std::uint16_t stride = asset_u16(frame_header, 22);
        const std::size_t image = image_bytes(frame_header[0], frame_header[1], format);
        slice(data, frame + kTextureHeader, image);
        // A lone frame may leave its stride at zero, as there is no next frame to reach.
        if (frame_count == 1 && stride == 0) return;
        if (stride < image + kTextureHeader) throw Error("Texture frame stride cannot hold its image.");
        // The stride has to fit the data only when another frame follows; the last frame needs
        // just its header and image.
        if (k + 1 < frame_count) {
            slice(data, frame, stride);
            frame += stride;
        }
    }
}

// Returns consecutive ids starting at the sprite's first texture. With a first texture of 100 and
// offsets 0, 2, 5 the result is 100 to 104. Equal neighbouring offsets are allowed, and if all are
// zero the result is empty.
std::vector<std::uint32_t> inspect_sprite_textures(ByteSpan record) {
    if (record.size() > 512) throw Error("Sprite exceeds the retail scratch allocation.");
    slice(record, 0, 14);
    const std::uint32_t first_texture = asset_u16(record, 0);
    const std::uint16_t frame_count = asset_u16(record, 2);
    // 499 frames need 500 offset bytes, which with the 12 before them fill the 512-byte limit
    // exactly.
    if (frame_count < 1 || frame_count > 499) throw Error("Sprite has an invalid frame count.");
    const ByteSpan offsets = slice(record, 12, std::size_t{frame_count} + 1);
    if (offsets[0] != 0) throw Error("Sprite frame offsets do not start at zero.");
    if (!std::is_sorted(offsets.begin(), offsets.end())) throw Error("Sprite frame offsets are unordered.");
    const std::uint32_t texture_count = offsets.back();
    // The last id may be 0x7FFF, so the end of the range may equal 0x8000.
    if (first_texture + texture_count > 0x8000) throw Error("Sprite texture range exceeds the 2D namespace.");
    std::vector<std::uint32_t> textures(texture_count);
    for (std::uint32_t k = 0; k < texture_count; ++k) textures[k] = first_texture + k;
    return textures;
}

// Returns the ids in material order, duplicates included, once the model's arrays and indexes have
// been checked.
std::vector<std::uint32_t> inspect_model_textures(ByteSpan record) {
    const Bytes model = inflate_asset(record, kAssetLimit);
    slice(model, 0, kModelHeader);
    // The record is read in at the end of the model's allocation.
    if (model.size() + 128 < record.size()) throw Error("Model compressed input overlaps its allocation.");
    const std::uint32_t model_size = be32(model, 44);
    // Unlike course geometry, a model may not claim more bytes than were decoded; up to 15 bytes
    // of padding behind it are dropped.
    if (model_size < kModelHeader || model_size > model.size() || model.size() - model_size > 15)
        throw Error("Model file size is inconsistent with its decoded data.");
    const ByteSpan view = ByteSpan(model).first(model_size);

    const std::uint16_t vertex_count = asset_u16(view, 36);
    const std::uint16_t triangle_count = asset_u16(view, 38);
    const std::uint16_t batch_count = asset_u16(view, 40);
    const std::uint16_t material_count = asset_u16(view, 34);
    if (vertex_count == 0 || material_count > 255) throw Error("Model has no vertices or too many materials.");

    // The zero used for an empty table is never read from: without materials a batch can name only
    // `kNoSlot`, and the material loop does not run.
    const std::size_t materials = material_count ? model_array(view, 0, material_count, 8, 4) : 0;
    const std::size_t vertices = model_array(view, 4, vertex_count, 10, 2);
    const std::size_t triangles = triangle_count ? model_array(view, 8, triangle_count, kTriangle, 4) : 0;
    const std::size_t batches = model_array(view, 56, std::size_t{batch_count} + 1, kBatch, 4);
    const std::uint16_t attachment_count = asset_u16(view, 24);
    const std::size_t attachments = attachment_count ? model_array(view, 20, attachment_count, 2, 2) : 0;

    // Attachments may name the extra vertices stored after the model's own,
    // as long as those stay clear of whatever array comes next.
    const std::size_t bound = vertex_bound(view, vertices);
    for (std::size_t k = 0; k < attachment_count; ++k) {
        const std::size_t index = asset_u16(view, attachments + 2 * k);
        const std::size_t vertex = vertices + 10 * index;
        // With 100 vertices and 4 attachments, indexes up to 103 are allowed, provided that vertex
        // ends before the next array.
        if (index >= std::size_t{vertex_count} + attachment_count || vertex + 10 > bound)
            throw Error("Model attachment indexes an absent vertex.");
        slice(view, vertex, 10);
    }

    const std::uint16_t sphere_words = asset_u16(view, 32);
    if (sphere_words % 2 != 0) throw Error("Collision sphere data must contain vertex/radius pairs.");
    if (sphere_words != 0) {
        const std::size_t spheres = model_array(view, 28, sphere_words, 2, 2);
        // Steps by pairs and checks the vertex of each; the radius may hold any value.
        for (std::size_t p = 0; p < sphere_words; p += 2) {
            if (asset_u16(view, spheres + 2 * p) >= vertex_count) throw Error("Collision sphere indexes an absent vertex.");
        }
    }

    const std::uint16_t animated = asset_u16(view, 74);
    if (animated != 0) {
        const std::size_t indices = model_array(view, 76, vertex_count, 2, 2);
        for (std::size_t v = 0; v < vertex_count; ++v) {
            // Read with `be16` because 0xFFFF is a legal entry here, and `asset_u16` would refuse
            // it as negative.
            const std::uint16_t index = be16(view, indices + 2 * v);
            if (index >= animated && index != 0xFFFF) throw Error("Model animation index exceeds its animated vertices.");
        }
    }

    // Same scheme as `check_sentinel`: the extra record closes the last batch, and a model without
    // batches cannot pass, since its vertex count is not zero.
    const std::size_t sentinel = batches + kBatch * batch_count;
    const std::uint16_t first_vertex = asset_u16(view, batches + 2);
    const std::uint16_t first_triangle = asset_u16(view, batches + 4);
    const std::uint16_t end_vertex = asset_u16(view, sentinel + 2);
    const std::uint16_t end_triangle = asset_u16(view, sentinel + 4);
    if (first_vertex != 0 || first_triangle != 0 || end_vertex != vertex_count || end_triangle != triangle_count)
        throw Error("Model batch sentinel does not cover its arrays.");

    for (std::size_t b = 0; b < batch_count; ++b) {
        const std::size_t batch = batches + kBatch * b;
        const std::uint16_t batch_vertex = asset_u16(view, batch + 2);
        const std::uint16_t next_vertex = asset_u16(view, batch + kBatch + 2);
        const std::uint16_t batch_triangle = asset_u16(view, batch + 4);
        const std::uint16_t next_triangle = asset_u16(view, batch + kBatch + 4);
        const std::uint8_t material = byte_at(view, batch);
        if (next_vertex < batch_vertex || next_vertex > vertex_count || next_triangle < batch_triangle ||
            next_triangle > triangle_count || (material != kNoSlot && material >= material_count))
            throw Error("Model batch references an absent material/vertex/triangle.");
        const std::size_t batch_vertices = next_vertex - batch_vertex;
        for (std::size_t t = batch_triangle; t < next_triangle; ++t) {
            const ByteSpan triangle = slice(view, triangles + kTriangle * t, kTriangle);
            if (triangle[1] >= batch_vertices || triangle[2] >= batch_vertices || triangle[3] >= batch_vertices)
                throw Error("Model triangle exceeds its vertex batch.");
        }
    }

    // Reported last: every structural fault takes precedence over a texture
    // outside the namespace.
    std::vector<std::uint32_t> textures;
    textures.reserve(material_count);
    for (std::size_t k = 0; k < material_count; ++k) {
        const std::uint32_t id = be32(view, materials + 8 * k);
        if (id > 0x7FFF) throw Error("Model texture exceeds the 3D namespace.");
        textures.push_back(id);
    }
    return textures;
}

}  // namespace zuv::mods

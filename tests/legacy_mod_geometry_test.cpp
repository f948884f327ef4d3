/*
 * Builds course geometry, textures, sprites and models from small descriptions, then checks what
 * the validators report or the exact sentence they refuse with. A description is edited before the
 * writer turns it into bytes; where a fault cannot be described, the bytes are poked afterwards,
 * using the offsets the writer recorded in a layout. Models are poked while inflated and
 * compressed last. Most fault rows change one thing in a valid asset, so the expected sentence
 * also fixes which check catches it. The geometry tests work out heap use separately and compare
 * it with the validator's figure.
 */
#include "mods/legacy_mod_geometry.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tests/records/asset_writers.h"
#include "tests/records/geometry_writer.h"
#include "tests/support/test_support.h"
#include "tests/records/record_bytes.h"
#include "tests/support/compressed_asset.h"

namespace zuv::mods {
namespace {

using namespace zuv::test;

constexpr const char* kOutside = "Asset offset or size is outside its containing record.";
// Course geometry has its own sentence for a 16-bit field with its sign bit set; textures, sprites
// and models share the other one.
constexpr const char* kGeometryNegative = "Geometry contains a negative count or offset.";
constexpr const char* kAssetNegative = "Asset contains a negative array count.";
constexpr std::size_t kSmallRecord = 64;  // a compressed size far from the heap limits

// Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32, and 0 stays 0. The expected heap
// sizes below depend on that, because an asset without collision data must add nothing.
std::uint64_t align16(std::uint64_t x) { return (x + 15) / 16 * 16; }

// ---------------------------------------------------------------- geometry

// Two batches over six vertices: triangle 0 in the first, triangle 1 in the second.
CourseSegment two_batch_segment() {
    CourseSegment segment;
    segment.vertex_count = 6;
    // A batch names its texture slot, first vertex, first triangle and flags, and ends where the
    // next one starts. The first therefore owns vertices 0 to 2 and the second 3 to 5. Triangle
    // indexes count from the batch's first vertex, which is why both triangles can be the same
    // default one.
    segment.batches = {CourseBatch{0, 0, 0, 0}, CourseBatch{1, 3, 1, 0}};
    segment.triangles = {CourseTriangle{}, CourseTriangle{}};
    segment.opaque_batches = 2;
    return segment;
}

TEST(Geometry, ValidCoursesReportTheirFacts) {
    {
        GeometryBuilder g;  // one segment, a strip of 2 facets: 2 base planes + 1 shared edge
        const Bytes decoded = g.build();
        const GeometryFacts facts = validate_geometry(decoded, kSmallRecord);
        EXPECT_EQ(facts.segment_count, 1u);
        EXPECT_EQ(facts.triangle_total, 2u);
        // The estimate is the decoded file plus two bytes for each triangle, rounded up to 16,
        // then 16 bytes for each plane. Here that is 2 * 2 bytes and three planes.
        EXPECT_EQ(facts.heap_bytes, align16(decoded.size() + 2 * 2) + 16 * 3);
        EXPECT_EQ(facts.texture_ids, std::vector<std::uint32_t>{1});
    }
    {
        GeometryBuilder g;
        g.textures(3).segments(3, 5);
        g.desc.textures[2].id = 0x7FFF;  // the largest texture id
        // Replacing the middle segment gives 5 + 2 + 5 = 12 triangles, and a segment whose size
        // differs from its neighbours, so per-segment sums are really tested.
        g.desc.segments[1] = two_batch_segment();
        const Bytes decoded = g.build();
        const GeometryFacts facts = validate_geometry(decoded, kSmallRecord);
        EXPECT_EQ(facts.segment_count, 3u);
        EXPECT_EQ(facts.triangle_total, 12u);
        // Strips of n facets make 2n − 1 planes.
        std::uint64_t heap = decoded.size();
        // Rounding is repeated for each segment, because each segment's planes start on a 16-byte
        // boundary. Adding all 24 triangle bytes first and rounding once would give a smaller
        // total than the validator's.
        for (auto [triangles, planes] : {std::pair{5, 9}, std::pair{2, 3}, std::pair{5, 9}})
            heap = align16(heap + 2 * triangles) + 16 * planes;
        EXPECT_EQ(facts.heap_bytes, heap);
        // Identifiers come back in table order. The builder numbers them from 1, and the edit
        // above replaced the third.
        EXPECT_EQ(facts.texture_ids, (std::vector<std::uint32_t>{1, 2, 0x7FFF}));
    }
    {
        GeometryBuilder g;  // the most segments, whose tree has exactly 127 nodes
        // A binary tree with 128 leaves needs 127 inner nodes, so this course reaches the segment
        // limit and the node limit together.
        g.segments(128, 1);
        const GeometryFacts facts = validate_geometry(g.build(), kSmallRecord);
        EXPECT_EQ(facts.segment_count, 128u);
        EXPECT_EQ(facts.triangle_total, 128u);
    }
}

TEST(Geometry, DecodedAndCompressedSizesShareTheTrackHeap) {
    constexpr const char* kHeap = "Track data cannot be inflated safely inside the retail track heap.";
    struct Case {
        std::size_t decoded, compressed;
        bool fits;
    };
    // The compressed record, rounded up to 16 bytes, sits at the top of a 535,040-byte heap, and
    // the decoded file must fit below it. With 17 compressed bytes, 32 are taken and 535,040 - 32
    // = 535,008 remain. The last two rows have a small decoded file, so the refusal comes from the
    // record's size alone.
    const Case cases[] = {
        {535'024, 16, true},    // 16 compressed bytes leave 535,024 below them
        {535'025, 16, false},   // one byte more meets the compressed record
        {535'008, 17, true},    // 17 bytes round up to 32: 535,008 remain
        {535'009, 17, false},
        {535'040, 0, true},     // nothing compressed: the whole heap
        {535'041, 0, false},    // a decoded file larger than the heap
        {200, 535'041, false},  // a record larger than the heap, whatever it decodes to
        {200, 535'040, false},  // the record alone fills the heap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.decoded << " decoded, " << c.compressed << " compressed");
        GeometryBuilder g;  // an empty segment keeps the collision data from adding to the heap
        g.desc.segments = {CourseSegment::empty()};
        g.desc.pad_to = c.decoded;
        const Bytes decoded = g.build();
        if (c.fits) {
            // With no facets there are no triangle bytes or planes to add, so the estimate must
            // equal the decoded size exactly.
            EXPECT_EQ(validate_geometry(decoded, c.compressed).heap_bytes, c.decoded);
        } else {
            EXPECT_EQ(error_of([&] { validate_geometry(decoded, c.compressed); }), kHeap);
        }
    }
}

TEST(Geometry, ModelSizeMayOnlyDropTrailingPadding) {
    constexpr const char* kModel = "Geometry modelSize does not reserve the full decoded file.";
    GeometryBuilder g;
    const Bytes plain = g.build();
    // Sixteen spare bytes let modelSize fall short of the file by 15, which is accepted, or by 16,
    // which is not, without cutting into real data.
    g.desc.pad_to = plain.size() + 16;
    const Bytes padded = g.build();
    struct Case {
        const Bytes* file;
        std::uint32_t model_size;
        const char* error;  // nullptr: valid
    };
    // modelSize decides how much of the file the later checks may see. One byte less than the
    // unpadded file passes the 15-byte allowance but hides the end of the last array, so the
    // refusal is about bounds and not about modelSize. The last two rows lie just outside the
    // permitted range: the header takes 76 bytes and the heap 535,040.
    const Case cases[] = {
        {&padded, static_cast<std::uint32_t>(plain.size() + 1), nullptr},  // 15 below: the padding is ignored
        {&padded, static_cast<std::uint32_t>(plain.size()), kModel},      // 16 below
        {&plain, static_cast<std::uint32_t>(plain.size() - 1), kOutside},  // the view cuts the last facet link
        {&plain, static_cast<std::uint32_t>(plain.size() + 4000), nullptr},  // reserving more is fine
        {&plain, 75, kModel},       // smaller than the header
        {&plain, 535'041, kModel},  // larger than the heap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model_size);
        Bytes decoded = *c.file;
        put32(decoded, course::kModelSize, c.model_size);
        if (c.error) {
            EXPECT_EQ(error_of([&] { validate_geometry(decoded, kSmallRecord); }), c.error);
        } else {
            // The heap estimate starts from the modelSize read, not the view.
            EXPECT_EQ(validate_geometry(decoded, kSmallRecord).heap_bytes, align16(c.model_size + 4) + 16 * 3);
        }
    }
}

TEST(Geometry, OffsetsThatAreNeverUsedAreNotChecked) {
    {
        GeometryBuilder g;  // one segment: the BSP offset is never read
        Bytes decoded = g.build();
        // This offset is both odd and far beyond the file, so any alignment or bounds check on it
        // would fail. A single segment needs no tree to order it.
        put32(decoded, course::kBspNodes, 0xFFFF'FFF1);
        EXPECT_NO_THROW(validate_geometry(decoded, kSmallRecord));
    }
    GeometryBuilder g;
    g.textures(0);  // an empty texture table may sit anywhere 4-aligned up to the view's end
    g.desc.segments = {CourseSegment::strip(2)};
    const Bytes base = g.build();
    // Rounds down to a multiple of 4, giving the last aligned offset inside the file. A file of
    // 203 bytes would give 200; the row that adds 4 then lies past the end while still aligned, so
    // only the bounds check can refuse it.
    const std::size_t last = base.size() / 4 * 4;
    struct Case {
        std::uint32_t offset;
        const char* error;
    };
    // A texture count of zero lifts the header rule, so offsets 0 and 4 pass, but alignment and
    // the end of the view still apply to an empty table.
    const Case cases[] = {
        {0, nullptr},
        {4, nullptr},  // inside the header
        {static_cast<std::uint32_t>(last), nullptr},
        {2, "Geometry array is misaligned or oversized."},
        {static_cast<std::uint32_t>(last + 4), kOutside},  // beyond the view even with no entries
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes decoded = base;
        put32(decoded, course::kTextureTable, c.offset);
        if (c.error) {
            EXPECT_EQ(error_of([&] { validate_geometry(decoded, kSmallRecord); }), c.error);
        } else {
            EXPECT_TRUE(validate_geometry(decoded, kSmallRecord).texture_ids.empty());
        }
    }
}

// A fault is one change to a valid two-segment course: an edit of the
// description before writing, or a poke of the written bytes.
struct GeometryFault {
    const char* property;
    std::function<void(CourseGeometry&)> edit;
    // Runs on the finished bytes and may use the layout to find a record. Use it for values the
    // writer would not produce from a description, such as a misaligned offset or a count that
    // disagrees with its array.
    std::function<void(Bytes&, const CourseLayout&)> poke;
    const char* error;
    // Stays last so that rows may leave it out; only a fault that depends on the room left in the
    // heap needs to set it.
    std::size_t compressed = kSmallRecord;
};

// Each fault starts from a fresh course with two textures and two segments, so rows cannot affect
// each other. The edit must come before build() and the poke after it, because build() writes the
// bytes and the layout the poke relies on. An empty function is skipped, and a fault that goes
// unnoticed shows up as "(no error)".
void run_geometry_faults(const std::vector<GeometryFault>& faults) {
    for (const GeometryFault& fault : faults) {
        SCOPED_TRACE(fault.property);
        GeometryBuilder g;
        g.textures(2).segments(2);
        if (fault.edit) fault.edit(g.desc);
        Bytes decoded = g.build();
        if (fault.poke) fault.poke(decoded, g.layout());
        EXPECT_EQ(error_of([&] { validate_geometry(decoded, fault.compressed); }), fault.error);
    }
}

// The default is the second segment, so a validator that looked only at the first would miss these
// faults. at() throws if a row asks for a segment that was never laid out.
const CourseSegmentLayout& seg(const CourseLayout& l, std::size_t i = 1) { return l.segments.at(i); }

TEST(Geometry, EachHeaderAndArrayFaultHasItsSentence) {
    using L = const CourseLayout&;
    // The values are chosen to pass the checks that come before the intended one. A count of 255
    // textures is within the limit, but the file is too small for that many entries. Offset 72 is
    // 4-aligned yet lies inside the 76-byte header. Rounding the file size down to an even number
    // keeps the offset aligned, so the end of the file is what refuses it. The facet links need 16
    // bytes for two facets, and starting 8 bytes before the end leaves too few.
    run_geometry_faults({
        {"fewer bytes than the header", {}, [](Bytes& b, L) { b.resize(75); }, kOutside},
        {"segment count negative", {}, [](Bytes& b, L) { put16(b, course::kSegmentCount, 0x8002); }, kGeometryNegative},
        {"texture count negative", {}, [](Bytes& b, L) { put16(b, course::kTextureCount, 0x8000); }, kGeometryNegative},
        {"no segments", {}, [](Bytes& b, L) { put16(b, course::kSegmentCount, 0); },
         "Geometry exceeds the segment or material index capacity."},
        {"129 segments", {}, [](Bytes& b, L) { put16(b, course::kSegmentCount, 129); },
         "Geometry exceeds the segment or material index capacity."},
        {"256 textures", {}, [](Bytes& b, L) { put16(b, course::kTextureCount, 256); },
         "Geometry exceeds the segment or material index capacity."},
        {"texture table misaligned", {}, [](Bytes& b, L l) { put32(b, course::kTextureTable, l.texture_table + 2); },
         "Geometry array is misaligned or oversized."},
        {"more textures than the file could hold", {}, [](Bytes& b, L) { put16(b, course::kTextureCount, 255); },
         "Geometry array is misaligned or oversized."},
        {"segment table inside the header", {}, [](Bytes& b, L) { put32(b, course::kSegmentTable, 72); },
         "Geometry array overlaps its header."},
        {"segment bounds past the end", {}, [](Bytes& b, L) { put32(b, course::kSegmentBounds, b.size() / 2 * 2); },
         kOutside},
        {"texture id 0x8000", [](CourseGeometry& d) { d.textures[1].id = 0x8000; }, {},
         "Invalid track texture reference or dimensions."},
        {"texture width 0", [](CourseGeometry& d) { d.textures[0].width = 0; }, {},
         "Invalid track texture reference or dimensions."},
        {"texture height 0", [](CourseGeometry& d) { d.textures[1].height = 0; }, {},
         "Invalid track texture reference or dimensions."},
        {"first minimap scale NaN",
         [](CourseGeometry& d) { d.minimap_scales[0] = std::numeric_limits<float>::quiet_NaN(); }, {},
         "Geometry has a non-finite minimap scale."},
        {"second minimap scale infinite",
         [](CourseGeometry& d) { d.minimap_scales[1] = -std::numeric_limits<float>::infinity(); }, {},
         "Geometry has a non-finite minimap scale."},
        {"vertex count negative", {}, [](Bytes& b, L l) { put16(b, seg(l).record + course::segment::kVertexCount, 0x8000); },
         kGeometryNegative},
        {"batch count negative", {}, [](Bytes& b, L l) { put16(b, seg(l).record + course::segment::kBatchCount, 0xFFFF); },
         kGeometryNegative},
        {"opaque batches above the batch count", [](CourseGeometry& d) { d.segments[1].opaque_batches = 2; }, {},
         "Opaque batch count exceeds total batches."},
        {"vertex array at an odd offset", {},
         [](Bytes& b, L l) { put32(b, seg(l).record + course::segment::kVertices, seg(l).vertices + 1); },
         "Geometry array is misaligned or oversized."},
        {"triangle array 2-aligned", {},
         [](Bytes& b, L l) { put32(b, seg(l).record + course::segment::kTriangles, seg(l).triangles + 2); },
         "Geometry array is misaligned or oversized."},
        {"batch array inside the header", {}, [](Bytes& b, L l) { put32(b, seg(l).record + course::segment::kBatches, 4); },
         "Geometry array overlaps its header."},
        {"facet links past the end", {},
         [](Bytes& b, L l) { put32(b, seg(l).record + course::segment::kLinks, b.size() / 2 * 2 - 8); }, kOutside},
        {"visibility offset negative", {},
         [](Bytes& b, L l) { put16(b, seg(l).record + course::segment::kVisibility, 0x8000); }, kGeometryNegative},
        {"visibility bits past the end", {}, [](Bytes& b, L) { put32(b, course::kVisibilityBase, b.size()); }, kOutside},
        {"bounding box inverted on one axis", [](CourseGeometry& d) { d.segments[1].bounds.min[2] = 257; }, {},
         "Geometry segment bounding box is inverted."},
    });
}

TEST(Geometry, EachBatchAndCollisionFaultHasItsSentence) {
    using L = const CourseLayout&;
    constexpr const char* kSentinel = "Geometry batch sentinel does not cover its vertex/triangle arrays.";
    constexpr const char* kBatchOutside = "Geometry batch points outside its material/vertex/triangle arrays.";
    // Gives segment 1 a real second batch. The default segment has one batch followed by its
    // sentinel, so a poke at the second batch record would change the sentinel instead and bring
    // out a different sentence.
    const auto two_batches = [](CourseGeometry& d) { d.segments[1] = two_batch_segment(); };
    const auto second_batch = [](L l) { return seg(l).batches + course::batch::kSize; };
    // In the batch rows, 7 and 3 are one above the six vertices and two triangles, while the
    // sentinel stays correct. In the last row the first segment ends at align16(534,950 + 4) + 48
    // = 535,008, which still fits. The second would end at align16(535,008 + 4) + 48 = 535,072,
    // past the 535,040 bytes of the heap, so the total must be carried from one segment to the
    // next.
    run_geometry_faults({
        {"first batch starts past vertex 0", {},
         [](Bytes& b, L l) { put16(b, seg(l).batches + course::batch::kFirstVertex, 1); }, kSentinel},
        {"sentinel short of the triangle count", {},
         [](Bytes& b, L l) { put16(b, seg(l).batches + course::batch::kSize + course::batch::kFirstTriangle, 1); },
         kSentinel},
        {"first batch's vertex negative", {},
         [](Bytes& b, L l) { put16(b, seg(l).batches + course::batch::kFirstVertex, 0x8000); }, kGeometryNegative},
        {"texture slot not in the table", [](CourseGeometry& d) { d.segments[0].batches[0].texture_slot = 2; }, {},
         kBatchOutside},
        {"next batch's vertex beyond the vertex count", two_batches,
         [&](Bytes& b, L l) { put16(b, second_batch(l) + course::batch::kFirstVertex, 7); }, kBatchOutside},
        {"next batch's triangle beyond the triangle count", two_batches,
         [&](Bytes& b, L l) { put16(b, second_batch(l) + course::batch::kFirstTriangle, 3); }, kBatchOutside},
        {"special batch starting at the vertex count",
         [](CourseGeometry& d) {
             d.segments[1] = two_batch_segment();
             // Starting at 6 of 6 vertices and 2 of 2 triangles is within bounds for an empty
             // batch. The special flag adds the need for at least one vertex, and the row expects
             // that sentence even though 255 is not a slot in the table.
             d.segments[1].batches[1] = CourseBatch{255, 6, 2, course::kSpecialBatch};
         },
         {}, "Special batch has no vertex to inspect."},
        {"triangle vertex index beyond its batch", [](CourseGeometry& d) { d.segments[1].triangles[0].vertices[2] = 4; },
         {}, "Geometry triangle indexes outside its vertex batch."},
        {"triangle index within the segment but beyond its batch", two_batches,
         [](Bytes& b, L l) { put8(b, seg(l).triangles + course::kTriangleSize + 1, 3); },
         "Geometry triangle indexes outside its vertex batch."},
        {"base plane index equal to the facet count", {},
         [](Bytes& b, L l) { put16(b, seg(l).links, 2); }, "Collision facet references an absent base plane."},
        {"edge naming a plane not yet built", {},
         [](Bytes& b, L l) { put16(b, seg(l).links + 2, 0x8000 | 3); },
         "Collision edge references an unconstructed plane."},
        {"collision data of both segments beyond the heap", [](CourseGeometry& d) { d.pad_to = 534'950; }, {},
         "Constructed track collision data would overflow the retail track heap.", 16},
    });
}

TEST(Geometry, CollisionPlanesAreCountedAsTheGameBuildsThem) {
    struct Case {
        const char* property;
        std::function<void(CourseSegment&)> edit;
        std::uint64_t planes, specials;
    };
    // Every facet owns one base plane, and every edge not yet marked with bit 15 builds another.
    // For five facets in a strip that gives five base planes and four shared edges, nine in all.
    // The plane and special counts are kept apart because they are charged to the heap
    // differently.
    const Case cases[] = {
        // Facet j names facet j+1 whose edge holds j's base plane: that edge
        // is repointed at the new plane (bit 15 set) and builds nothing more.
        {"strip of 5: shared edges build one plane each", {}, 5 + 4, 0},
        {"shared edge not holding the base plane is built twice",
         [](CourseSegment& s) {
             s.links[0].base_plane = 1;  // facet 1's edge back to facet 0 holds 0, not 1
         },
         5 + 4 + 1, 0},
        {"facets of a 0x200 batch own base planes but no edges",
         [](CourseSegment& s) {
             // The links are filled with indexes that would be out of range if they were read, so
             // the row passes only when both the base plane and the edges of such a batch are left
             // alone.
             s.batches[0].flags = course::kNoCollisionEdges;
             for (FacetLink& link : s.links) link = FacetLink{0x7FFF, {0x7FFF, 0x7FFF, 0x7FFF}};  // never read
         },
         5, 0},
        {"triangles with a negative kind are no facets",
         [](CourseSegment& s) {
             // Only triangle 0 remains a facet. Its edges are pre-marked as plane 0, its own base
             // plane, so they build nothing and the total is one. The other four triangles still
             // count toward the two bytes charged per triangle.
             for (std::size_t j = 1; j < 5; ++j) s.triangles[j].kind = -1;
             s.links[0] = FacetLink{0, {0x8000, 0x8000, 0x8000}};
         },
         1, 0},
        {"a facet's edge naming itself still builds a plane",
         [](CourseSegment& s) {
             // Edge 4 names facet 4 itself and builds one plane, while both 0x8004 edges already
             // point at plane 4 and build none. The four planes of the strip's shared edges are
             // still built from facets 0 to 3, so the total is ten.
             s.links[4].edges = {4, 0x8004, 0x8004};
         },
         5 + 4 + 1, 0},
        {"special batches reserve two bytes each",
         [](CourseSegment& s) { s.batches[0].flags = course::kSpecialBatch; }, 5 + 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        GeometryBuilder g;
        g.segments(1, 5);
        CourseSegment& segment = g.desc.segments[0];
        // The links must be filled in before the edit runs, because several edits change single
        // entries. They are derived from the triangles, so they describe the unedited strip.
        segment.links = strip_links(segment.triangles);
        if (c.edit) c.edit(segment);
        const Bytes decoded = g.build();
        // Special batches are rounded up separately from the triangle bytes, so a single one costs
        // 16 bytes and not two. With no special batch the middle term is zero.
        EXPECT_EQ(validate_geometry(decoded, kSmallRecord).heap_bytes,
                  align16(decoded.size() + 2 * 5) + align16(2 * c.specials) + 16 * c.planes);
    }
}

TEST(Geometry, PlaneIndexesMustFitFifteenBits) {
    // 8,192 facets whose three edges each name the facet itself build three
    // planes apiece: 8,192 + 3·8,192 = 32,768, one past the packed range.
    // Without one of those edges the planes fit, but not the heap.
    constexpr std::size_t kFacets = 8192;
    CourseSegment segment;
    segment.vertex_count = 3;
    segment.batches = {CourseBatch{}};
    segment.triangles.assign(kFacets, CourseTriangle{});
    // Naming itself keeps every edge index in range and stops neighbouring facets from sharing a
    // plane, so the count grows as fast as it can.
    for (std::size_t j = 0; j < kFacets; ++j) {
        const auto self = static_cast<std::uint16_t>(j);
        segment.links.push_back(FacetLink{self, {self, self, self}});
    }
    GeometryBuilder g;
    g.desc.segments = {segment};
    EXPECT_EQ(error_of([&] { validate_geometry(g.build(), kSmallRecord); }),
              "Collision plane indices exceed their packed range.");
    // Bit 15 marks this edge as already built, pointing at plane 0, which leaves 32,767 planes.
    // They take 32,767 * 16 = 524,272 bytes, and the 8,192 links alone take another 65,536, so the
    // heap is now what refuses the course. The first call shows that the index range is reported
    // before the heap.
    g.desc.segments[0].links[0].edges[2] = 0x8000;
    EXPECT_EQ(error_of([&] { validate_geometry(g.build(), kSmallRecord); }),
              "Constructed track collision data would overflow the retail track heap.");
}

TEST(Geometry, BspShapes) {
    constexpr const char* kCycle = "Geometry BSP tree contains a cycle, shared child or too many nodes.";
    constexpr const char* kEmit = "Geometry BSP emits an absent or duplicate segment.";
    constexpr std::uint16_t leaf = course::kBspLeaf;
    // A node holds its left child, right child, axis and split. The root covers all the segments.
    // The left child takes the range up to split - 1 and the right child the range from split on;
    // a left leaf emits the first segment of its node's range and a right leaf the last.
    struct Case {
        const char* property;
        std::size_t segments;
        std::vector<BspNode> nodes;
        const char* error;  // nullptr: valid
    };
    const std::vector<BspNode> chain127 = [] {
        // Each node's left child is the next over the same two segments; the
        // right leaves emit segment 1 again and again.
        std::vector<BspNode> nodes;
        // A split of 2 over segments 0 and 1 gives the left child 0 to 1 again, so the chain can
        // grow without its range shrinking. Only the left side goes deeper.
        for (std::uint16_t n = 0; n < 127; ++n) nodes.push_back(BspNode{static_cast<std::uint16_t>(n + 1), leaf, 0, 2});
        // The loop gave node 126 a left child 127 that does not exist, so the chain is closed with
        // a leaf here.
        nodes.back().left = leaf;
        return nodes;
    }();
    std::vector<BspNode> chain128 = chain127;
    // Restores the link to node 127 and adds that node, the 128th. Its refusal names the node
    // limit and not a duplicate segment, so the depth must be reached before the repeated right
    // leaves are reported.
    chain128.back().left = 127;
    chain128.push_back(BspNode{leaf, leaf, 0, 1});
    // With three segments, a root splitting at 2 sends 0 to 1 to its left child and emits 2 on the
    // right; that child emits 0 and 1. In the row with the inverted range, the root gives node 1
    // the range 1 to 2, and node 1's split of 1 would leave its left child 1 to 0. In the row that
    // never emits a segment, the leaves give 0 and 2 and leave out 1.
    const Case cases[] = {
        {"the root's right leaf emits the last segment", 3, {{1, leaf, 0, 2}, {leaf, leaf, 1, 1}}, nullptr},
        {"two leaves under the root", 2, {{leaf, leaf, 2, 1}}, nullptr},
        {"axis 3", 2, {{leaf, leaf, 3, 1}}, "Geometry BSP axis is invalid."},
        {"child with bit 15 set", 3, {{0x8001, leaf, 0, 2}}, "Geometry BSP child has a negative index."},
        {"split 0 under a non-leaf left child", 3, {{1, leaf, 0, 0}, {leaf, leaf, 0, 1}},
         "Geometry BSP child range is invalid."},
        {"left range reaching past the last segment", 3, {{1, leaf, 0, 4}, {leaf, leaf, 0, 1}},
         "Geometry BSP child range is invalid."},
        {"range whose upper bound is below its lower", 3, {{leaf, 1, 0, 1}, {2, leaf, 0, 1}, {leaf, leaf, 0, 1}},
         "Geometry BSP child range is invalid."},
        {"the root as its own child", 2, {{0, leaf, 0, 2}}, kCycle},
        {"one child shared by both sides", 4, {{1, 1, 0, 2}, {leaf, leaf, 0, 1}}, kCycle},
        {"a segment emitted twice", 3, {{leaf, 1, 0, 0}, {leaf, leaf, 0, 1}}, kEmit},
        {"a segment never emitted", 3, {{leaf, leaf, 0, 1}}, "Geometry BSP does not cover every segment exactly once."},
        {"127 nodes are walked", 2, chain127, kEmit},
        {"the 128th node is refused", 2, chain128, kCycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        GeometryBuilder g;
        g.segments(c.segments);
        // Replaces the tree the builder would write for this number of segments, so it has to be
        // set before build().
        g.desc.bsp = c.nodes;
        const Bytes decoded = g.build();
        if (c.error) {
            EXPECT_EQ(error_of([&] { validate_geometry(decoded, kSmallRecord); }), c.error);
        } else {
            EXPECT_EQ(validate_geometry(decoded, kSmallRecord).segment_count, c.segments);
        }
    }
    GeometryBuilder g;  // nodes outside the view
    g.segments(2);
    Bytes decoded = g.build();
    // Four bytes before the end is too little room for even one node, so the tree must be checked
    // against the view before it is walked.
    put32(decoded, course::kBspNodes, static_cast<std::uint32_t>(decoded.size() - 4));
    EXPECT_EQ(error_of([&] { validate_geometry(decoded, kSmallRecord); }), kOutside);
}

TEST(Geometry, ArrayAtChecksAlignmentSizeHeaderAndFit) {
    Bytes view(200);
    struct Case {
        std::uint32_t offset;
        std::size_t count, size, alignment;
        const char* error;
    };
    // An array has to be aligned, no larger than the view could hold, outside the 76-byte header
    // unless empty, and within the view. The size is judged first by division: 200 / 10 = 20
    // entries at most, so 21 is refused as oversized before its end is worked out. Ten entries at
    // 104 pass that test but would end at 204.
    const Case cases[] = {
        {100, 10, 10, 2, nullptr},  // ends exactly at the view's end
        {101, 1, 10, 2, "Geometry array is misaligned or oversized."},
        {76, 21, 10, 2, "Geometry array is misaligned or oversized."},  // 200 / 10 < 21
        {72, 1, 8, 4, "Geometry array overlaps its header."},
        {76, 0, 8, 4, nullptr},
        {72, 0, 8, 4, nullptr},  // an empty array may sit in the header
        {202, 0, 8, 2, kOutside},
        {104, 10, 10, 2, kOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // array_at reads the offset from a field inside the view, here at position 0. The same
        // buffer can serve every row because only these four bytes change.
        put32(view, 0, c.offset);
        if (c.error) {
            EXPECT_EQ(error_of([&] { array_at(view, 0, c.count, c.size, c.alignment); }), c.error);
        } else {
            EXPECT_EQ(array_at(view, 0, c.count, c.size, c.alignment), c.offset);
        }
    }
}

// ---------------------------------------------------------------- textures

TextureDescription single(std::uint8_t width, std::uint8_t height, std::uint8_t format) {
    TextureDescription t;
    // The stride is left to the writer. A record with a single frame may have stride 0, since no
    // other frame has to be found from it.
    t.frames = {TextureFrame{width, height, format, std::nullopt}};
    return t;
}

TEST(Texture, ValidRecordsPass) {
    struct Case {
        const char* property;
        TextureDescription texture;
    };
    // A frame is a 32-byte header followed by its pixels. A 4x4 image at 4 bits takes 8 bytes, so
    // 40 is the smallest non-zero stride that holds it. For compressed records the stored size
    // matters as well: it may not exceed the inflated size plus 32, rounded down to a multiple of
    // 16.
    std::vector<Case> cases = {
        {"4x4 at 4 bits, stride 0", single(4, 4, 3)},
        {"4x4 at 4 bits, stride 40: header and image exactly", [] {
             TextureDescription t = single(4, 4, 3);
             t.frames[0].stride = 40;
             return t;
         }()},
        {"three frames of different sizes", [] {
             TextureDescription t;
             t.frames = {TextureFrame{8, 8, 0, {}}, TextureFrame{4, 4, 1, {}}, TextureFrame{2, 2, 6, {}}};
             return t;
         }()},
        {"strides with room to spare", [] {
             TextureDescription t;
             t.frames = {TextureFrame{4, 4, 3, 100}, TextureFrame{4, 4, 3, 64}};
             return t;
         }()},
        {"compressed, one frame", [] {
             TextureDescription t = single(16, 16, 2);
             t.compressed = true;
             return t;
         }()},
        {"compressed, several frames", [] {
             TextureDescription t;
             t.frames = {TextureFrame{16, 8, 1, {}}, TextureFrame{8, 8, 1, {}}};
             t.compressed = true;
             return t;
         }()},
        {"compressed record of 80 bytes for 60 inflated: (60 + 32) & ~15 is 80", [] {
             TextureDescription t = single(4, 7, 2);  // 32 + 28 = 60 bytes
             t.compressed = true;
             t.pad_to = 80;
             return t;
         }()},
    };
    // Formats 0 to 6 are the accepted pixel formats. 0x30 sets the two render-mode bits, which
    // must not disturb the format held in the low bits.
    for (std::uint8_t format = 0; format <= 6; ++format) {
        cases.push_back({"each pixel format", single(8, 4, format)});
        cases.push_back({"each pixel format with both render-mode bits", single(8, 4, static_cast<std::uint8_t>(format | 0x30))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_NO_THROW(validate_texture_record(write_texture(c.texture)));
    }
}

TEST(Texture, EachFaultHasItsSentence) {
    constexpr const char* kStride = "Texture frame stride cannot hold its image.";
    struct Case {
        const char* property;
        TextureDescription texture;
        std::function<void(Bytes&, const TextureLayout&)> poke;
        const char* error;
    };
    const auto two_frames = [] {
        TextureDescription t;
        t.frames = {TextureFrame{}, TextureFrame{}};
        return t;
    };
    // 4x4 at 4 bits needs 32 + 8 = 40 bytes, so a stride of 39 is one byte too small.
    const auto with_stride = [](std::uint16_t stride) {
        TextureDescription t = single(4, 4, 3);
        t.frames[0].stride = stride;
        return t;
    };
    // The format rows separate two checks. 0x47 combines a bit above the render-mode bits with
    // pixel format 7 and is refused for its render mode, so that check comes first; 0x37 has valid
    // mode bits and fails on its pixel format alone.
    const Case cases[] = {
        {"shorter than a frame header", single(4, 4, 3), [](Bytes& b, const TextureLayout&) { b.resize(31); }, kOutside},
        {"frame count 0", single(4, 4, 3), [](Bytes& b, const TextureLayout&) { put8(b, texture::kFrameCount, 0); },
         "Texture has no frames."},
        {"format byte 0x47", single(4, 4, 0x47), {}, "Texture selects an unknown material render mode."},
        {"format byte 0x37", single(4, 4, 0x37), {}, "Colour-indexed or unknown texture format needs a palette adapter."},
        {"pixel format 7", single(4, 4, 0x07), {}, "Colour-indexed or unknown texture format needs a palette adapter."},
        {"width 0", single(4, 4, 3), [](Bytes& b, const TextureLayout&) { put8(b, texture::kWidth, 0); },
         "Texture dimensions cannot be zero."},
        {"height 0", single(4, 4, 3), [](Bytes& b, const TextureLayout&) { put8(b, texture::kHeight, 0); },
         "Texture dimensions cannot be zero."},
        {"stride negative", with_stride(0x8000), {}, kAssetNegative},
        {"image cut short", single(4, 4, 3), [](Bytes& b, const TextureLayout&) { b.resize(39); }, kOutside},
        {"4x4 at 4 bits, stride 39", with_stride(39), {}, kStride},
        {"last frame's stride too small",
         [&] {
             // The last frame's stride leads to no further frame but still has to cover its image,
             // so the loop over the frames may not skip it.
             TextureDescription t = two_frames();
             t.frames[1].stride = 39;
             return t;
         }(),
         {}, kStride},
        {"stride reaching past the data", two_frames(),
         [](Bytes& b, const TextureLayout& l) { put16(b, l.frames[0] + texture::kStride, 0x7000); }, kOutside},
        {"second frame's header cut short", two_frames(),
         [](Bytes& b, const TextureLayout& l) { b.resize(l.frames[1] + 31); }, kOutside},
        {"second frame's format unknown", two_frames(),
         [](Bytes& b, const TextureLayout& l) { put8(b, l.frames[1] + texture::kFormat, 0x40); },
         "Texture selects an unknown material render mode."},
        {"compressed record of 100 bytes for 60 inflated",
         [] {
             TextureDescription t = single(4, 7, 2);
             t.compressed = true;
             // 100 bytes are more than the 80 available, which are (60 + 32) rounded down to a
             // multiple of 16.
             t.pad_to = 100;
             return t;
         }(),
         {}, "Texture compressed input overlaps its allocation."},
        {"compressed record of 81 bytes for 60 inflated: the allocation rounds down to 80",
         [] {
             TextureDescription t = single(4, 7, 2);
             t.compressed = true;
             t.pad_to = 81;
             return t;
         }(),
         {}, "Texture compressed input overlaps its allocation."},
        {"several frames with stride 0",
         [&] {
             TextureDescription t = two_frames();
             // Zero is allowed only when there is a single frame. Here it would place the second
             // frame on top of the first.
             t.frames[0].stride = 0;
             return t;
         }(),
         {}, kStride},
        {"compressed frames whose stream is cut",
         [] {
             TextureDescription t = single(16, 16, 0);
             t.compressed = true;
             return t;
         }(),
         [](Bytes& b, const TextureLayout&) { b.resize(b.size() - 4); },
         "Compressed asset is truncated or has an incorrect decoded size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        TextureLayout layout;
        // The layout is filled in while writing, and the poke that follows uses it to find the
        // second and later frames.
        Bytes record = write_texture(c.texture, &layout);
        if (c.poke) c.poke(record, layout);
        EXPECT_EQ(error_of([&] { validate_texture_record(record); }), c.error);
    }
}

// ---------------------------------------------------------------- sprites

TEST(Sprite, ReturnsItsConsecutiveTextures) {
    struct Case {
        const char* property;
        std::vector<std::uint32_t> textures;
        SpriteDescription sprite;  // last: GCC 12 at -O3 takes it for uninitialised before a member that follows
    };
    // A record with n frames holds n + 1 cumulative offsets after 12 other bytes, so 499 frames
    // give 12 + 500 = 512.
    std::vector<std::uint8_t> many(500, 0);  // 499 frames fill a 512-byte record
    many.back() = 3;
    // Offsets are running totals counted from the first texture. With first texture 5 and offsets
    // 0, 2, 2, 3, the frames use two, none and one, and the result is 5, 6 and 7. The last offset
    // alone sets how many identifiers come back. First texture 32,760 with eight textures ends at
    // 32,767, the last allowed identifier.
    const Case cases[] = {
        {"one frame, one texture", {1}, {}},
        {"cumulative counts per frame", {5, 6, 7}, {5, {0, 2, 2, 3}, 0}},
        {"offsets all 0: no textures", {}, {9, {0, 0, 0}, 0}},
        {"the namespace's last 8 textures", {32'760, 32'761, 32'762, 32'763, 32'764, 32'765, 32'766, 32'767}, {32'760, {0, 8}, 0}},
        {"512 bytes", {1}, {1, {0, 1}, 512}},
        {"499 frames", {2, 3, 4}, {2, many, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(inspect_sprite_textures(write_sprite(c.sprite)), c.textures);
    }
}

TEST(Sprite, EachFaultHasItsSentence) {
    constexpr const char* kFrames = "Sprite has an invalid frame count.";
    struct Case {
        const char* property;
        SpriteDescription sprite;
        std::function<void(Bytes&)> poke;
        const char* error;
    };
    // The 513-byte row also has a frame count of 0, so its sentence shows that the size is checked
    // first. A count of 500 would need 501 offsets and 513 bytes, which no accepted record can
    // hold; it is refused as a bad count even in a full 512-byte record. Nine textures from 32,760
    // would end at 32,768, one past the namespace.
    const Case cases[] = {
        {"513 bytes fail before anything is read", {1, {0, 1}, 513},
         [](Bytes& b) { put16(b, sprite::kFrameCount, 0); }, "Sprite exceeds the retail scratch allocation."},
        {"13 bytes", {1, {0}, 0}, {}, kOutside},
        {"first texture negative", {0x8000, {0, 1}, 0}, {}, kAssetNegative},
        {"frame count negative", {}, [](Bytes& b) { put16(b, sprite::kFrameCount, 0x8001); }, kAssetNegative},
        {"frame count 0", {}, [](Bytes& b) { put16(b, sprite::kFrameCount, 0); }, kFrames},
        {"frame count 500", {1, {0, 1}, 512}, [](Bytes& b) { put16(b, sprite::kFrameCount, 500); }, kFrames},
        {"offsets past the record", {}, [](Bytes& b) { put16(b, sprite::kFrameCount, 3); }, kOutside},
        {"offsets start at 1", {1, {1, 2}, 0}, {}, "Sprite frame offsets do not start at zero."},
        {"an offset decreasing", {1, {0, 3, 2, 4}, 0}, {}, "Sprite frame offsets are unordered."},
        {"one texture past the 2D namespace", {32'760, {0, 9}, 0}, {}, "Sprite texture range exceeds the 2D namespace."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Bytes record = write_sprite(c.sprite);
        if (c.poke) c.poke(record);
        EXPECT_EQ(error_of([&] { inspect_sprite_textures(record); }), c.error);
    }
}

// ---------------------------------------------------------------- models

TEST(Model, ValidModelsReturnTheirMaterialTextures) {
    struct Case {
        const char* property;
        ModelDescription model;
        std::vector<std::uint32_t> textures;
    };
    const auto model = [](auto edit) {
        ModelDescription m;
        edit(m);
        return m;
    };
    const Case cases[] = {
        {"one material, one triangle", {}, {1}},
        {"repeated textures are kept, in material order", model([](ModelDescription& m) {
             // Four materials but only two are used by batches: the result lists the whole table
             // in order, repeats included, and not just the textures in use. Callers that need
             // distinct identifiers must remove duplicates themselves.
             m.materials = {7, 3, 7, 0x7FFF};
             m.vertex_count = 6;
             m.batches = {ModelBatch{3, 0, 0}, ModelBatch{1, 3, 1}};
             m.triangles = {ModelTriangle{}, ModelTriangle{{2, 1, 0}}};
         }),
         {7, 3, 7, 0x7FFF}},
        {"no materials", model([](ModelDescription& m) {
             m.materials.clear();
             // 255 stands for no material, so a batch can exist without a table to index.
             m.batches[0].material = 255;
         }),
         {}},
        {"attachments past the vertex count but below count + attachments, before the next array",
         model([](ModelDescription& m) {
             // Three vertices plus three attachments allow indexes below 6. Indexes 3 and 4 also
             // need real bytes behind them, which the two spare vertices provide before the next
             // array begins.
             m.spare_vertices = 2;
             m.attachments = {3, 4, 0};
         }),
         {1}},
        {"no materials: the empty table's offset does not bound the vertices", model([](ModelDescription& m) {
             m.materials.clear();
             m.batches[0].material = 255;
             // Vertex 2 is the last real one. It must pass even though the offset of the empty
             // material table is still in the header, because a table without entries takes up no
             // room.
             m.attachments = {2};
         }),
         {}},
        {"collision spheres", model([](ModelDescription& m) { m.spheres = {{0, 16}, {2, 4}}; }), {1}},
        {"animation indices below the animated count", model([](ModelDescription& m) { m.animated_vertex_count = 2; }), {1}},
        {"animation indices all 0xFFFF", model([](ModelDescription& m) {
             m.animated_vertex_count = 1;
             // 0xFFFF is exempt from the comparison with the animated vertex count, which would
             // otherwise refuse it for any count.
             m.animation_indices = {0xFFFF, 0xFFFF, 0xFFFF};
         }),
         {1}},
        {"15 bytes after the model size", model([](ModelDescription& m) { m.padding = 15; }), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(inspect_model_textures(write_model_record(c.model)), c.textures);
    }

    // Arrays with no entries are not checked: a model without triangles may
    // leave the triangle offset misaligned.
    ModelDescription bare;
    bare.triangles.clear();
    Bytes inflated = write_model(bare);
    // The offset is changed in the inflated model, because the stored record holds it only in
    // compressed form. An offset of 3 would break the 4-byte alignment if the array had entries.
    put32(inflated, model::kTriangles, 3);
    EXPECT_EQ(inspect_model_textures(compress_asset(inflated)), std::vector<std::uint32_t>{1});

    // The stored record may be at most 128 bytes longer than the model.
    Bytes record = write_model_record(ModelDescription{});
    const std::size_t inflated_size = write_model(ModelDescription{}).size();
    // resize appends zeros after the compressed stream, where they are ignored when decoding, so
    // only the length of the stored record changes.
    record.resize(inflated_size + 128);
    EXPECT_EQ(inspect_model_textures(record), std::vector<std::uint32_t>{1});
    record.resize(inflated_size + 129);
    EXPECT_EQ(error_of([&] { inspect_model_textures(record); }), "Model compressed input overlaps its allocation.");
}

TEST(Model, EachFaultHasItsSentence) {
    constexpr const char* kArray = "Model array is misaligned or overlaps its file header.";
    constexpr const char* kSize = "Model file size is inconsistent with its decoded data.";
    constexpr const char* kCounts = "Model has no vertices or too many materials.";
    constexpr const char* kAttachment = "Model attachment indexes an absent vertex.";
    constexpr const char* kBatch = "Model batch references an absent material/vertex/triangle.";
    constexpr const char* kSentinel = "Model batch sentinel does not cover its arrays.";
    using L = const ModelLayout&;
    struct Case {
        const char* property;
        std::function<void(ModelDescription&)> edit;
        std::function<void(Bytes&, L)> poke;  // on the inflated model, before compression
        const char* error;
    };
    // Two batches are needed to show that limits belong to a batch and not to the whole model:
    // each has three vertices, so index 3 is refused although the model has six.
    const auto two_batches = [](ModelDescription& m) {
        m.vertex_count = 6;
        m.batches = {ModelBatch{0, 0, 0}, ModelBatch{0, 3, 1}};
        m.triangles = {ModelTriangle{}, ModelTriangle{}};
    };
    // As with courses, the pokes stay clear of earlier checks. Offsets 84 and 86 are aligned for
    // their arrays but lie inside the 88-byte header. Masking the model size with ~3u gives an
    // aligned offset at the end, so a batch array placed there is refused for its bounds. A sphere
    // word count of 1 cannot form a vertex and radius pair.
    const Case cases[] = {
        {"inflated model shorter than its header", {}, [](Bytes& b, L) { b.resize(87); }, kOutside},
        {"16 bytes after the model size", [](ModelDescription& m) { m.padding = 16; }, {}, kSize},
        {"model size past the inflated size", {}, [](Bytes& b, L l) { put32(b, model::kModelSize, l.size + 1); }, kSize},
        {"model size inside the header", {}, [](Bytes& b, L) { put32(b, model::kModelSize, 87); }, kSize},
        {"vertex count negative", {}, [](Bytes& b, L) { put16(b, model::kVertexCount, 0x8000); }, kAssetNegative},
        {"triangle count negative", {}, [](Bytes& b, L) { put16(b, model::kTriangleCount, 0x8000); }, kAssetNegative},
        {"batch count negative", {}, [](Bytes& b, L) { put16(b, model::kBatchCount, 0x8000); }, kAssetNegative},
        {"material count negative", {}, [](Bytes& b, L) { put16(b, model::kMaterialCount, 0x8000); }, kAssetNegative},
        {"no vertices", {}, [](Bytes& b, L) { put16(b, model::kVertexCount, 0); }, kCounts},
        {"256 materials", {}, [](Bytes& b, L) { put16(b, model::kMaterialCount, 256); }, kCounts},
        {"material table 2-aligned", {}, [](Bytes& b, L l) { put32(b, model::kMaterials, l.materials + 2); }, kArray},
        {"material table inside the header", {}, [](Bytes& b, L) { put32(b, model::kMaterials, 84); }, kArray},
        {"vertex array at an odd offset", {}, [](Bytes& b, L l) { put32(b, model::kVertices, l.vertices + 1); }, kArray},
        {"more vertices than the model holds", {}, [](Bytes& b, L) { put16(b, model::kVertexCount, 0x7000); }, kOutside},
        {"triangle array 2-aligned", {}, [](Bytes& b, L l) { put32(b, model::kTriangles, l.triangles + 2); }, kArray},
        {"batch array inside the header", {}, [](Bytes& b, L) { put32(b, model::kBatches, 84); }, kArray},
        {"batch array past the end", {}, [](Bytes& b, L l) { put32(b, model::kBatches, l.model_size & ~3u); }, kOutside},
        {"attachment count negative", {}, [](Bytes& b, L) { put16(b, model::kAttachmentCount, 0x8000); }, kAssetNegative},
        {"attachment array at an odd offset", [](ModelDescription& m) { m.attachments = {0}; },
         [](Bytes& b, L l) { put32(b, model::kAttachments, l.attachments + 1); }, kArray},
        {"attachment index negative", [](ModelDescription& m) { m.attachments = {0x8000}; }, {}, kAssetNegative},
        {"attachment at vertex count + attachment count",
         [](ModelDescription& m) {
             // The three spare vertices provide bytes for index 5, so the room before the next
             // array is not what refuses it. The limit is three vertices plus two attachments, and
             // 5 is not below 5.
             m.spare_vertices = 3;
             m.attachments = {5, 0};
         },
         {}, kAttachment},
        {"attachment below count + attachments, but its vertex runs into the next array",
         [](ModelDescription& m) { m.attachments = {3, 0}; }, {}, kAttachment},
        {"odd collision sphere word count", {}, [](Bytes& b, L) { put16(b, model::kSphereWords, 1); },
         "Collision sphere data must contain vertex/radius pairs."},
        {"collision spheres at an odd offset", [](ModelDescription& m) { m.spheres = {{0, 1}}; },
         [](Bytes& b, L l) { put32(b, model::kSpheres, l.spheres + 1); }, kArray},
        {"collision sphere at the vertex count", [](ModelDescription& m) { m.spheres = {{1, 1}, {3, 1}}; }, {},
         "Collision sphere indexes an absent vertex."},
        {"collision sphere vertex negative", [](ModelDescription& m) { m.spheres = {{0x8000, 1}}; }, {}, kAssetNegative},
        {"animated vertex count negative", {}, [](Bytes& b, L) { put16(b, model::kAnimatedVertexCount, 0x8000); },
         kAssetNegative},
        {"animation indices inside the header", [](ModelDescription& m) { m.animated_vertex_count = 3; },
         [](Bytes& b, L) { put32(b, model::kAnimationIndices, 86); }, kArray},
        {"animation index equal to the animated count",
         [](ModelDescription& m) {
             // Two animated vertices allow indexes 0 and 1, so 2 is the first one refused; 0xFFFF
             // passes beside it.
             m.animated_vertex_count = 2;
             m.animation_indices = {0, 2, 0xFFFF};
         },
         {}, "Model animation index exceeds its animated vertices."},
        {"first batch starting past vertex 0", {},
         [](Bytes& b, L l) { put16(b, l.batches + model::batch::kFirstVertex, 1); }, kSentinel},
        {"sentinel short of the triangle count", {},
         [](Bytes& b, L l) { put16(b, l.batches + model::batch::kSize + model::batch::kFirstTriangle, 0); }, kSentinel},
        {"sentinel vertex negative", {},
         [](Bytes& b, L l) { put16(b, l.batches + model::batch::kSize + model::batch::kFirstVertex, 0x8003); },
         kAssetNegative},
        {"batch material not in the table", [](ModelDescription& m) { m.batches[0].material = 1; }, {}, kBatch},
        {"next batch's vertex beyond the vertex count", two_batches,
         [](Bytes& b, L l) { put16(b, l.batches + model::batch::kSize + model::batch::kFirstVertex, 7); }, kBatch},
        {"triangle index beyond its batch", two_batches,
         [](Bytes& b, L l) { put8(b, l.triangles + model::kTriangleSize + 3, 3); }, "Model triangle exceeds its vertex batch."},
        {"texture id 0x8000", [](ModelDescription& m) { m.materials = {1, 0x8000}; }, {},
         "Model texture exceeds the 3D namespace."},
        {"texture id 0x8000 is reported after every other fault",
         [](ModelDescription& m) {
             // This model has two faults, an identifier outside the namespace and a vertex index
             // one past the batch's three. The expected sentence fixes their order: texture
             // identifiers are judged after the model's structure.
             m.materials = {0x8000};
             m.triangles[0].vertices[0] = 3;
         },
         {}, "Model triangle exceeds its vertex batch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        ModelDescription description;
        if (c.edit) c.edit(description);
        ModelLayout layout;
        Bytes inflated = write_model(description, &layout);
        if (c.poke) c.poke(inflated, layout);
        // Compression comes last so that the stream and its declared size match the poked bytes. A
        // model shortened to 87 bytes therefore inflates correctly and fails on its header, not as
        // a damaged stream.
        EXPECT_EQ(error_of([&] { inspect_model_textures(compress_asset(inflated)); }), c.error);
    }
}

}  // namespace
}  // namespace zuv::mods

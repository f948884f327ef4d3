/*
 * Finds each record a track root depends on in the patched image by following references from
 * record to record, checking contents on the way. One central step marks a record as seen, hashes
 * it, compares it with the original image and passes it to the handler for its section, which
 * decodes it and calls back for what it names. The walk is therefore recursive and depth first,
 * with the seen set and the report shared by all handlers. The first Error stops it and becomes a
 * blocker beside the records gathered so far.
 */
#include "mods/legacy_mod_dependencies.h"

#include <algorithm>
#include <tuple>

#include "mods/legacy_mod_geometry.h"

namespace zuv::mods {
namespace {

constexpr std::size_t kVisitLimit = 8'192;
constexpr std::size_t kAssetInflateLimit = 4'194'304;
constexpr std::size_t kTrackHeapBytes = 535'040;
constexpr std::size_t kObjectMapBytes = 12'288;
constexpr std::uint32_t kPlacedObjectLimit = 512;
constexpr std::uint16_t kNone = 0xFFFF;
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;

constexpr const char* kNegative = "Asset contains a negative array count.";
constexpr const char* kMapBounds = "Combined object maps exceed their entry or allocation bounds.";

// Values of 0x8000 and above throw, so an id read from a table lies in 0..0x7FFF.
std::uint16_t non_negative16(ByteSpan table, std::size_t offset) {
    const std::uint16_t value = be16(table, offset);
    if (value & 0x8000) throw Error(kNegative);
    return value;
}

class Walk {
public:
    // Both images are held by reference and must outlive the walk.
    Walk(const AssetImage& source, const AssetImage& target)
        : source_(source),
          target_(target),
          model_animations_(target.sections()[30]),
          object_types_(target.sections()[35]) {}

    void visit(std::uint32_t section, std::uint32_t record) {
        // Marking comes before any other work, so a record shared by many objects is hashed,
        // checked and reported once.
        if (!visited_.insert({section, record}).second) return;
        if (visited_.size() > kVisitLimit) throw Error("Static dependency graph exceeds its bounded capacity.");
        if (section >= AssetImage::kSectionCount || record >= target_.records(section).size())
            throw Error("A referenced asset is missing from the patch.");
        const ByteSpan bytes = target_.records(section)[record];
        // Listed before its contents are checked, so a record that fails its handler still appears
        // in the report. If the comparison itself throws while inflating, the record is not
        // listed.
        report_.records.push_back({section, record, sha256(bytes), changed(section, record)});
        switch (section) {
        case 2:
        case 4:
            validate_texture_record(bytes);
            break;
        case 12:
            for (std::uint32_t texture : inspect_sprite_textures(bytes)) visit(4, texture);
            break;
        case 21:
            visit_object_map(bytes);
            break;
        case 27:
            visit_geometry(bytes);
            break;
        case 29:
            visit_model(record, bytes);
            break;
        case 32:
            check_animation(bytes);
            break;
        case 34:
            visit_object_header(bytes);
            break;
        // The carrier in section 23 ends here: it is hashed and compared, but no references are
        // followed from it.
        default:
            break;
        }
    }

    // Moves the report out, so it must be the last call on the walk. Sorting replaces discovery
    // order with one that depends only on the keys.
    DependencyReport finish() {
        std::sort(report_.records.begin(), report_.records.end(), [](const auto& a, const auto& b) {
            return std::tie(a.section, a.record) < std::tie(b.section, b.record);
        });
        return std::move(report_);
    }

    void block(const Error& failure) { report_.blockers.emplace_back(failure.what()); }

private:
    // Compressed sections are compared by content, every other by bytes.
    bool changed(std::uint32_t section, std::uint32_t record) const {
        // A record number beyond the original section's end is an added record.
        if (record >= source_.records(section).size()) return true;
        const ByteSpan before = source_.records(section)[record];
        const ByteSpan after = target_.records(section)[record];
        if (same_bytes(before, after)) return false;
        if (!is_compressed_section(section)) return true;
        const Bytes decoded_after = inflate_asset(after, kAssetInflateLimit);
        return inflate_asset(before, kAssetInflateLimit) != decoded_after;
    }

    void visit_object_map(ByteSpan record) {
        const Bytes map = inflate_asset(record, kObjectMapBytes);
        const std::size_t length = be32(map, 0);
        // The result is dropped; the call is there to prove that the declared length fits the
        // decoded map.
        slice(map, 16, length);
        const std::size_t end = 16 + length;
        for (std::size_t at = 16; at < end;) {
            const ByteSpan entry = slice(map, at, 8);
            const std::size_t size = entry[1] & 0x7F;
            // With bits 0x78 clear the size would be below 8, so accepted entries take 8 to 127
            // bytes and the loop always advances.
            if ((entry[1] & 0x78) == 0 || size > end - at) throw Error(kMapBounds);
            // The count lives in the report and is not reset, so both object maps share the limit
            // of 512.
            if (++report_.placed_objects > kPlacedObjectLimit) throw Error(kMapBounds);
            // The second byte's top bit is bit 8 of the type: bytes 0x2C 0x90 give size 16 and
            // type 300, looked up at table offset 600.
            const std::size_t type = entry[0] | (entry[1] & 0x80) << 1;
            visit(34, non_negative16(object_types_, 2 * type));
            at += size;
        }
    }

    void visit_geometry(ByteSpan record) {
        const Bytes geometry = inflate_asset(record, kTrackHeapBytes);
        for (std::uint32_t texture : validate_geometry(geometry, record.size()).texture_ids) visit(2, texture);
    }

    void visit_model(std::uint32_t model, ByteSpan record) {
        for (std::uint32_t texture : inspect_model_textures(record)) visit(2, texture);
        // A model's range ends where the next entry begins: entries 40 and 43 mean animations 40,
        // 41 and 42, and equal entries mean none. The last model therefore needs one entry after
        // its own.
        const std::uint16_t first = non_negative16(model_animations_, 2 * std::size_t{model});
        const std::uint16_t last = non_negative16(model_animations_, 2 * std::size_t{model} + 2);
        if (last < first || last - first > 128) throw Error("Model animation range is invalid.");
        for (std::uint32_t animation = first; animation < last; ++animation) visit(32, animation);
    }

    static void check_animation(ByteSpan record) {
        const Bytes animation = inflate_asset(record, kAssetInflateLimit);
        const std::uint32_t frames = be32(animation, 0);
        // The stored record may exceed its decoded size by at most 128 bytes: 1000 decoded bytes
        // allow 1128 stored.
        if (animation.size() + 128 < record.size() || frames > 0x7FFF)
            throw Error("Animation allocation or frame count is invalid.");
    }

    void visit_object_header(ByteSpan header) {
        const ByteSpan fixed = slice(header, 0, 120);
        const std::uint32_t type = fixed[83];
        const std::uint32_t count = fixed[85];
        if (count >= 128 || type > 4) throw Error("Object header model type/count is invalid.");
        const std::uint32_t offset = be32(fixed, 16);
        // A header without ids may carry an offset below 120, even zero, but it must still be a
        // multiple of 4.
        if (offset % 4 != 0 || (count != 0 && offset < 120)) throw Error("Object model ID array is invalid.");
        const ByteSpan ids = slice(header, offset, 4 * std::size_t{count});
        report_.behaviours.insert(fixed[84]);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t id = be32(ids, 4 * i);
            if (id == kEmptySlot) continue;
            if (type == 0) {
                visit(29, id);
            } else if (type <= 3) {
                visit(12, id);
            } else {
                // For type 4, bit 0x8000 picks the section and the low 15 bits the record: 0x8005
                // is record 5 of section 2, 0x0005 record 5 of section 4.
                visit(id & 0x8000 ? 2 : 4, id & 0x7FFF);
            }
        }
    }

    const AssetImage& source_;
    const AssetImage& target_;
    ByteSpan model_animations_;
    ByteSpan object_types_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> visited_;
    DependencyReport report_;
};

}  // namespace

DependencyReport inspect_track_dependencies(const AssetImage& source, const AssetImage& target, const Root& root) {
    Walk walk(source, target);
    try {
        walk.visit(23, root.carrier);
        walk.visit(27, root.geometry);
        if (root.object_map != kNone) walk.visit(21, root.object_map);
        if (root.collectables != kNone) walk.visit(21, root.collectables);
    } catch (const Error& failure) {
        // Roots after the failing one are not visited, so a report with a blocker may list only
        // part of the dependencies.
        walk.block(failure);
    }
    return walk.finish();
}

}  // namespace zuv::mods

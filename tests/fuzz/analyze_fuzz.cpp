// Input: edits of the stock synthetic image (see fuzz_inputs.h), which is
// then analysed against the unedited stock image. The target is patched in
// place and restored after each run, so a run costs the analysis itself.
// An analysis that returns must describe its inputs: the source's revision,
// changed records in ascending order, at most one
// blocker per course, a blocker when nothing was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mods/legacy_mod_format.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/gamepak/synthetic_gamepak.h"
#include "tests/support/compressed_asset.h"

namespace {

using namespace zuv;

constexpr std::size_t kEditLimit = 64;
constexpr std::uint32_t kCompressedSections[] = {21, 27, 29, 32};

struct Stock {
    mods::Bytes source = test::gamepak::synthetic_image("us.v77");
    mods::Bytes target = source;
    std::string revision = mods::verified_revision(source);
    mods::AssetImage view{source, revision};
};

Stock& stock() {
    static Stock instance;
    return instance;
}

// Where in the image an edit's region starts, and how long it is.
struct Region {
    std::size_t start = 0;
    std::size_t size = 0;
};

std::size_t offset_of(mods::ByteSpan part) { return static_cast<std::size_t>(part.data() - stock().source.data()); }

std::optional<Region> region_of(const fuzz::Edit& edit) {
    const std::uint8_t section = edit.region & ~fuzz::kInflatedFlag;
    if (section >= mods::AssetImage::kSectionCount) return Region{0, stock().source.size()};
    const std::vector<mods::ByteSpan> records = stock().view.records(section);
    const mods::ByteSpan part =
        edit.record < records.size() ? records[edit.record] : stock().view.sections()[section];
    if (part.empty()) return std::nullopt;
    return Region{offset_of(part), part.size()};
}

bool compressed(std::uint8_t section) {
    for (const std::uint32_t s : kCompressedSections)
        if (s == section) return true;
    return false;
}

// The target bytes an edit replaced, to put back after the run.
struct Undo {
    std::size_t start;
    std::size_t size;
};

void write(const Region& region, std::size_t at, mods::ByteSpan bytes, std::vector<Undo>& undo) {
    const std::size_t length = std::min(bytes.size(), region.size - at);
    std::copy_n(bytes.begin(), length, stock().target.begin() + static_cast<std::ptrdiff_t>(region.start + at));
    undo.push_back({region.start + at, length});
}

// Edits the inflated record and stores it compressed again, zero-padded to
// the record's size (bytes after the stream are never read).
void edit_inflated(const fuzz::Edit& edit, const Region& region, std::vector<Undo>& undo) {
    const mods::ByteSpan current(stock().target.data() + region.start, region.size);
    mods::Bytes contents;
    try {
        contents = mods::inflate_asset(current, 1u << 22);
    } catch (const mods::Error&) {
        return;
    }
    const std::size_t at = edit.offset % contents.size();
    const std::size_t length = std::min(edit.bytes.size(), contents.size() - at);
    std::copy_n(edit.bytes.begin(), length, contents.begin() + static_cast<std::ptrdiff_t>(at));
    mods::Bytes packed = test::compress_asset(contents);
    if (packed.size() > region.size) return;
    packed.resize(region.size);
    write(region, 0, packed, undo);
}

// The length of the target after the edits.
std::size_t apply(mods::ByteSpan input, std::vector<Undo>& undo) {
    std::size_t length = stock().target.size();
    for (std::size_t count = 0; count < kEditLimit; ++count) {
        const std::optional<fuzz::Edit> edit = fuzz::next_edit(input);
        if (!edit) break;
        if (edit->region == fuzz::kTruncate) {
            length = std::min<std::size_t>(length, edit->offset % stock().target.size());
            continue;
        }
        const std::optional<Region> region = region_of(*edit);
        if (!region) continue;
        if ((edit->region & fuzz::kInflatedFlag) != 0 && compressed(edit->region & ~fuzz::kInflatedFlag) &&
            edit->record < stock().view.records(edit->region & ~fuzz::kInflatedFlag).size()) {
            edit_inflated(*edit, *region, undo);
        } else {
            write(*region, edit->offset % region->size, edit->bytes, undo);
        }
    }
    return length;
}

void check(const mods::Analysis& analysis) {
    if (analysis.source_revision != stock().revision) fuzz::contract_broken("another source revision reported");
    if (analysis.patch_sha256 != "fuzz") fuzz::contract_broken("the patch digest was not copied");
    for (std::size_t i = 1; i < analysis.changed_records.size(); ++i)
        if (!(analysis.changed_records[i - 1] < analysis.changed_records[i]))
            fuzz::contract_broken("changed records not strictly ascending");
    for (const mods::Root& root : analysis.tracks)
        if (root.blockers.size() > 1) fuzz::contract_broken("a course with more than one blocker");
    if (analysis.characters.size() != analysis.character_roots.size())
        fuzz::contract_broken("racer labels and roots differ in number");
    if (analysis.tracks.empty() && analysis.character_roots.empty() && analysis.blockers.empty())
        fuzz::contract_broken("nothing found and no blocker");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Undo> undo;
    const std::size_t length = apply(mods::ByteSpan(data, size), undo);
    const mods::ByteSpan target(stock().target.data(), length);
    try {
        check(mods::analyze(stock().source, target, "fuzz"));
    } catch (const mods::Error&) {
    }
    for (const Undo& u : undo)
        std::copy_n(stock().source.begin() + static_cast<std::ptrdiff_t>(u.start), u.size,
                    stock().target.begin() + static_cast<std::ptrdiff_t>(u.start));
    return 0;
}

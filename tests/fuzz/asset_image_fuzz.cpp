// Input: a Game Pak image in any byte order. It is canonicalised, then viewed
// as the asset directory of both revisions. A view that was built must split
// every section without failing (construction checked every table), inside
// the image, and `record` must agree with `records`. On images small enough
// for it to stay quick, the literal reading of the rules, which checks every
// candidate alone, must find the same directory or fail with the same
// sentence.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mods/legacy_mod_format.h"
#include "tests/fuzz/fuzz_inputs.h"
#include "tests/support/literal_directory.h"

namespace {

using namespace zuv;

// The literal reading costs up to a table read per candidate and table:
// beyond this size one input could take seconds.
constexpr std::size_t kLiteralLimit = 32'768;

// An empty part passes before its pointer is looked at, since it need not point into the image. A
// part may end exactly at the image's end.
bool inside(mods::ByteSpan part, const mods::Bytes& image) {
    return part.empty() || (part.data() >= image.data() && part.data() + part.size() <= image.data() + image.size());
}

// `image` must be the very buffer the view was built on, because positions are compared as
// addresses. The splitting calls stand outside any try, so an Error from them escapes and ends the
// run.
void check_view(const mods::AssetImage& view, const mods::Bytes& image) {
    if (view.directory_offset() + 208 > image.size()) fuzz::contract_broken("the directory lies outside the image");
    for (std::uint32_t section = 0; section < mods::AssetImage::kSectionCount; ++section) {
        if (!inside(view.sections()[section], image)) fuzz::contract_broken("a section lies outside the image");
        const std::vector<mods::ByteSpan> records = view.records(section);
        for (const mods::ByteSpan record : records)
            if (!inside(record, image)) fuzz::contract_broken("a record lies outside the image");
        // First, middle and last: 5 records give 0, 2 and 4. With no records the last index wraps
        // to the largest size_t, and the guard below skips it.
        for (const std::size_t index : {std::size_t{0}, records.size() / 2, records.size() - 1}) {
            if (index >= records.size()) continue;
            const mods::ByteSpan record = view.record(section, static_cast<std::uint32_t>(index));
            // Compares address and length, not contents, so an identical record elsewhere in the
            // image would not pass.
            if (record.data() != records[index].data() || record.size() != records[index].size())
                fuzz::contract_broken("record() disagrees with records()");
        }
        try {
            // The count is the first index past the end; Error is the only accepted refusal.
            view.record(section, static_cast<std::uint32_t>(records.size()));
            fuzz::contract_broken("a record past the end was returned");
        } catch (const mods::Error&) {
        }
    }
    try {
        view.records(mods::AssetImage::kSectionCount);
        fuzz::contract_broken("section 50 was split");
    } catch (const mods::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mods::Bytes image(data, data + size);
    try {
        mods::canonicalize_rom(image);
    } catch (const mods::Error&) {
        if (image != mods::Bytes(data, data + size)) fuzz::contract_broken("a refused image was changed");
        return 0;
    }
    if (fuzz::read_be32(image.data()) != 0x80371240) fuzz::contract_broken("the image is not canonical");
    for (const std::string revision : {"us.v77", "us.v80"}) {
        std::optional<mods::AssetImage> view;
        std::string outcome;
        try {
            view.emplace(image, revision);
        } catch (const mods::Error& failure) {
            outcome = failure.what();
        }
        // Outside the handler: an Error from a built view is a finding, not an outcome.
        if (view) {
            check_view(*view, image);
            outcome = "found at " + std::to_string(view->directory_offset());
        }
        if (image.size() <= kLiteralLimit && outcome != test::literal_directory_outcome(image, revision))
            fuzz::contract_broken("the search disagrees with the literal reading of the rules");
    }
    return 0;
}

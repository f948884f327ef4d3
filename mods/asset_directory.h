// Splitting a section of the native asset directory into its records.
//
// `AssetImage` is the library's only caller: it splits every section of the
// directory it found, once. It lives here rather than in an unnamed
// namespace because a view can never exist over a broken table (the
// directory check reads every table first), so the tests reach the split's
// own refusals through this function.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

// The records of `section`: split by its offset table when it has one, else
// the whole section as one record.
std::vector<ByteSpan> split_records(const std::array<ByteSpan, AssetImage::kSectionCount>& sections,
                                    std::uint32_t section);

}  // namespace zuv::mods

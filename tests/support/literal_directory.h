// The native asset directory of an image found the slow way, as the format's
// rules read: the fixed offset of the revision, else every candidate below
// 2 MiB checked on its own, table by table and entry by entry, with nothing
// shared between candidates and nothing cut short. The library's directory
// search must give the same answer on every image; the tests and the fuzz
// target hold it to this one. Written from the rules alone: nothing here
// calls the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zuv::test {

// "found at N" with the directory offset a view of `image` as `revision`
// takes, or the sentence its construction fails with.
std::string literal_directory_outcome(std::span<const std::uint8_t> image, std::string_view revision);

}  // namespace zuv::test

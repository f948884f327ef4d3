// Most of a compressed record is a DEFLATE stream that random mutation almost
// never keeps valid, so the targets whose validator inflates take a mode byte
// first: odd compresses (part of) the input before validating it, so the
// fuzzer explores the decoded structure; even passes the input as it stands.
#pragma once

#include <cstdint>

namespace zuv::fuzz {

inline constexpr std::uint8_t kRawMode = 0;
inline constexpr std::uint8_t kCompressMode = 1;

inline bool compress_mode(std::uint8_t mode) { return (mode & 1) != 0; }

}  // namespace zuv::fuzz

// Patch intake: the user's patch file or archive becomes a list of patches,
// and each patch is applied to a Game Pak image entirely in memory.
//
// - `read_patch_inputs` takes one ".xdelta" file, or the ".xdelta" members of
//   a ZIP archive treated as hostile: its directory is read and judged whole
//   before its entries are counted, and every name, type, flag and declared
//   size is checked before any member is extracted, and only patches ever are.
// - `decode_patch` applies one VCDIFF patch under 64 MiB caps (patch, source,
//   output and the LZMA decoder's memory) and returns a canonical image.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

struct PatchInput {
    std::string name;  // file name, or the member's normalised path
    Bytes bytes;
};

std::vector<PatchInput> read_patch_inputs(const std::filesystem::path& source);

Bytes decode_patch(ByteSpan source, ByteSpan patch);

// A patch is made against whatever byte order its author's copy had: it is
// applied to `canonical` as it is, then with its 16-bit pairs swapped, then
// with its 32-bit words reversed, and the first that decodes wins. Only an
// `Error` makes an attempt fail; `before_attempt`, when set, runs before each
// one (and may throw to stop them all).
std::optional<Bytes> decode_patch_in_any_order(const Bytes& canonical, ByteSpan patch,
                                               const std::function<void()>& before_attempt = {});

}  // namespace zuv::mods

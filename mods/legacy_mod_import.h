// Patch intake: the user's patch file or archive becomes a list of patches,
// and each patch is applied to a Game Pak image entirely in memory.
//
// - `decode_patch` applies one VCDIFF patch under 64 MiB caps (patch, source,
//   output and the LZMA decoder's memory) and returns a canonical image.
#pragma once

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

Bytes decode_patch(ByteSpan source, ByteSpan patch);

}  // namespace zuv::mods

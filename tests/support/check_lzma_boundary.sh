#!/bin/sh
# check_lzma_boundary.sh OBJECT: the patch decoder's object must create its
# LZMA decoder through zuv_mods_lzma_stream_decoder, which caps its memory,
# and must not reference liblzma's uncapped lzma_stream_decoder at all.
set -eu
symbols=$(nm -P "$1")
if ! printf '%s\n' "$symbols" | awk '$1 == "zuv_mods_lzma_stream_decoder" && $2 == "U" { found = 1 } END { exit !found }'; then
    echo "$1 does not call zuv_mods_lzma_stream_decoder" >&2
    exit 1
fi
if printf '%s\n' "$symbols" | awk '$1 == "lzma_stream_decoder" { found = 1 } END { exit !found }'; then
    echo "$1 references lzma_stream_decoder directly" >&2
    exit 1
fi

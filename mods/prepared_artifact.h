// The conventions every prepared artifact follows, in one place for both
// kinds (characters and tracks), each passing its own sentences.
//
// An artifact is a directory the caller names inside an existing ordinary
// directory, holding only its manifest and "blobs/", where every blob is
// named by the SHA-256 of its bytes and written once however many entries
// share it. Every file is new, private and synced (`write_new_file`). The
// manifest is one compact JSON object with sorted keys, at most 1 MiB,
// written last: its SHA-256 is the artifact's identity, which the writer
// returns and every reader requires. Readers trust nothing on disk: links are
// refused, the manifest and every blob are checked against their digests,
// parsing is strict and nests at most 8 containers deep, text fields are 1 to
// 256 bytes with no byte below 0x20.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "mods/legacy_mod_format.h"

namespace zuv::mods {

// What one artifact kind calls its manifest and says when a shared check fails.
struct ArtifactKind {
    const char* manifest_name;       // "character.json", "track.json"
    const char* directory;           // a path is not an ordinary directory
    const char* overwrite;           // the artifact directory exists already
    const char* text;                // a text field breaks the text rule
    const char* nesting;             // the manifest nests more than 8 containers deep
    const char* manifest_too_large;  // the serialised manifest exceeds 1 MiB
    const char* manifest_link;       // the manifest is a symbolic link
    const char* manifest_integrity;  // the manifest's SHA-256 is not the one asked for
};

inline constexpr std::size_t kManifestLimit = 1'048'576;

// The artifact directory as a writer or reader names it from then on:
// absolute and lexically normal (`normal_path`), without a trailing
// separator, so that "dir/" is "dir" and a bare name lies in the working
// directory. Every function below takes a directory so spelt.
std::filesystem::path artifact_path(const std::filesystem::path& artifact_dir);

// Not a symbolic link itself, and a directory; a missing path fails too.
// File-system errors other than "not found" pass through.
void require_ordinary_directory(const std::filesystem::path& path, const ArtifactKind& kind);

// Creates `artifact_dir` and its "blobs" inside an ordinary directory (the
// one holding its last component). An existing directory is refused with the kind's sentence and
// left as it was; a file in the way fails with the file-system library's
// error.
void create_artifact_directory(const std::filesystem::path& artifact_dir, const ArtifactKind& kind);

// The blobs of one artifact being written, each content once.
class BlobWriter {
public:
    explicit BlobWriter(std::filesystem::path artifact_dir) : blobs_(std::move(artifact_dir) / "blobs") {}

    bool written(const std::string& digest) const { return written_.contains(digest); }
    // Writes "blobs/<digest>" unless this writer already did.
    void write(const std::string& digest, ByteSpan bytes);
    // The bytes' digest, written once.
    std::string store(ByteSpan bytes);

private:
    std::filesystem::path blobs_;
    std::set<std::string> written_;
};

// Serialises compactly (refusing invalid UTF-8 and more than 1 MiB), syncs
// the blobs' names, writes the manifest (`commit_new_file`: it appears whole
// or not at all) and returns the SHA-256 of exactly the bytes written.
std::string write_manifest(const std::filesystem::path& artifact_dir, const nlohmann::json& manifest,
                           const ArtifactKind& kind);

// The manifest of `artifact_dir`, which with its "blobs" must be an ordinary
// directory. The manifest is refused when it is a link, longer than 1 MiB or
// not the bytes whose digest is `manifest_sha256`, and parsed strictly under
// the depth guard: one value, no comments, nothing after it, and no key,
// value or opening container inside more than 8 containers. The caller has
// checked the digest's form.
nlohmann::json read_manifest(const std::filesystem::path& artifact_dir, const std::string& manifest_sha256,
                             const ArtifactKind& kind);

// The text under `key`: a JSON string of 1 to 256 bytes, none below 0x20.
// A missing key or another JSON type fails with the JSON library's error.
std::string manifest_text(const nlohmann::json& object, const char* key, const ArtifactKind& kind);

// Whether the manifest holds `expected` under `key`, compared as JSON values:
// any number equal to it passes, a value of another type or a missing key
// does not.
bool manifest_holds(const nlohmann::json& manifest, const char* key, const nlohmann::json& expected);

// A number read as an unsigned integer: a whole number the integer holds
// (1 and 1.0 alike). A fraction, a negative number or one too large fails
// with the JSON library's out-of-range error, and a value that is no number
// with its type error, where the library's own conversion would cut, wrap
// or (for a float out of range) be undefined.
std::uint32_t manifest_u32(const nlohmann::json& value);
std::uint64_t manifest_u64(const nlohmann::json& value);

// The blob named `digest` of exactly `size` bytes. The caller has checked
// the descriptor; a link fails with `link_sentence`, a wrong size or digest
// with `integrity_sentence`, a longer file inside `read_file`.
Bytes load_blob(const std::filesystem::path& artifact_dir, const std::string& digest, std::uint64_t size,
                const char* link_sentence, const char* integrity_sentence);

}  // namespace zuv::mods

#include "mods/prepared_artifact.h"

#include <cmath>
#include <limits>

namespace zuv::mods {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDepthLimit = 8;

constexpr std::size_t kTextLimit = 256;

// The library converts whatever number it holds with a plain cast: a fraction
// is cut, a negative or too large integer wraps round, and a float out of
// range is undefined behaviour. Only a whole number the type can hold is
// taken; any other number fails as the library fails an overflow.
template <typename Unsigned>
Unsigned unsigned_number(const json& value) {
    constexpr std::uint64_t kMax = std::numeric_limits<Unsigned>::max();
    bool whole_and_in_range = true;
    if (value.is_number_unsigned()) {
        whole_and_in_range = value.get<std::uint64_t>() <= kMax;
    } else if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        whole_and_in_range = number >= 0 && static_cast<std::uint64_t>(number) <= kMax;
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        const double limit = static_cast<double>(kMax) + 1.0;  // a power of two: exact
        whole_and_in_range = number >= 0 && number < limit && number == std::floor(number);
    }
    if (!whole_and_in_range)
        throw json::out_of_range::create(406, "number overflow converting " + value.dump(), &value);
    return value.get<Unsigned>();  // a value of another JSON type fails here with the library's type error
}

}  // namespace

fs::path artifact_path(const fs::path& artifact_dir) {
    const fs::path path = normal_path(artifact_dir);
    return path.has_filename() || path == path.root_path() ? path : path.parent_path();
}

void require_ordinary_directory(const fs::path& path, const ArtifactKind& kind) {
    if (!ordinary_directory(path)) throw Error(kind.directory);
}

void create_artifact_directory(const fs::path& artifact_dir, const ArtifactKind& kind) {
    require_ordinary_directory(containing_directory(artifact_dir), kind);
    if (!create_new_directory(artifact_dir)) throw Error(kind.overwrite);
    fs::create_directory(artifact_dir / "blobs");
}

void BlobWriter::write(const std::string& digest, ByteSpan bytes) {
    if (written(digest)) return;
    write_new_file(blobs_ / digest, bytes);
    written_.insert(digest);
}

std::string BlobWriter::store(ByteSpan bytes) {
    std::string digest = sha256(bytes);
    write(digest, bytes);
    return digest;
}

std::string write_manifest(const fs::path& artifact_dir, const json& manifest, const ArtifactKind& kind) {
    const std::string text = manifest.dump(-1, ' ', false, json::error_handler_t::strict);
    if (text.size() > kManifestLimit) throw Error(kind.manifest_too_large);
    // The blobs, and the name of their directory, are durable before the
    // manifest that names them appears.
    sync_directory(artifact_dir / "blobs");
    sync_directory(artifact_dir);
    commit_new_file(artifact_dir / kind.manifest_name, text_bytes(text));
    return sha256(text_bytes(text));
}

json read_manifest(const fs::path& artifact_dir, const std::string& manifest_sha256, const ArtifactKind& kind) {
    require_ordinary_directory(artifact_dir, kind);
    require_ordinary_directory(artifact_dir / "blobs", kind);
    const fs::path path = artifact_dir / kind.manifest_name;
    if (is_symbolic_link(path)) throw Error(kind.manifest_link);
    const Bytes bytes = read_file(path, kManifestLimit, Links::refuse);
    if (sha256(bytes) != manifest_sha256) throw Error(kind.manifest_integrity);
    // Fails at the first event too deep, before any deeper input is read.
    const json::parser_callback_t guard = [&kind](int depth, json::parse_event_t, json&) {
        if (depth > kDepthLimit) throw Error(kind.nesting);
        return true;
    };
    return json::parse(bytes.begin(), bytes.end(), guard, true, false);
}

std::string manifest_text(const json& object, const char* key, const ArtifactKind& kind) {
    const std::string& text = object.at(key).get_ref<const std::string&>();
    if (!single_line_text(text, kTextLimit)) throw Error(kind.text);
    return text;
}

bool manifest_holds(const json& manifest, const char* key, const json& expected) {
    return manifest.is_object() && manifest.contains(key) && manifest.at(key) == expected;
}

std::uint32_t manifest_u32(const json& value) { return unsigned_number<std::uint32_t>(value); }

std::uint64_t manifest_u64(const json& value) { return unsigned_number<std::uint64_t>(value); }

Bytes load_blob(const fs::path& artifact_dir, const std::string& digest, std::uint64_t size,
                const char* link_sentence, const char* integrity_sentence) {
    const fs::path path = artifact_dir / "blobs" / digest;
    if (is_symbolic_link(path)) throw Error(link_sentence);
    Bytes bytes = read_file(path, size, Links::refuse);
    if (bytes.size() != size || sha256(bytes) != digest) throw Error(integrity_sentence);
    return bytes;
}

}  // namespace zuv::mods

#include "mods/legacy_mod_format.h"

#include "mods/raw_deflate.h"

#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>

namespace zuv::mods {

Error::~Error() = default;

namespace {

constexpr const char* kOutsideRecord = "Asset offset or size is outside its containing record.";

int sha256_once(ByteSpan bytes, unsigned char* out) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha256(bytes.data(), bytes.size(), out, 0);
#else
    return mbedtls_sha256_ret(bytes.data(), bytes.size(), out, 0);
#endif
}

}  // namespace

ByteSpan slice(ByteSpan bytes, std::size_t offset, std::size_t length) {
    // Comparing against what remains keeps offset + length from overflowing.
    if (offset > bytes.size() || length > bytes.size() - offset) throw Error(kOutsideRecord);
    return bytes.subspan(offset, length);
}

std::uint16_t be16(ByteSpan bytes, std::size_t offset) {
    const ByteSpan field = slice(bytes, offset, 2);
    return static_cast<std::uint16_t>(field[0] << 8 | field[1]);
}

std::uint32_t be32(ByteSpan bytes, std::size_t offset) {
    const ByteSpan field = slice(bytes, offset, 4);
    return std::uint32_t{field[0]} << 24 | std::uint32_t{field[1]} << 16 |
           std::uint32_t{field[2]} << 8 | std::uint32_t{field[3]};
}

std::string sha256(ByteSpan bytes) {
    std::array<unsigned char, 32> digest{};
    if (sha256_once(bytes, digest.data()) != 0) throw Error("Content identity could not be calculated.");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

std::filesystem::path utf8_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw Error("A file path contains a NUL byte.");
    return std::filesystem::path(std::string(text));
}

std::filesystem::path private_storage_path(const std::filesystem::path& path) {
    if (path.empty()) throw Error("A private storage path is required.");
    return std::filesystem::absolute(path).lexically_normal();
}

Bytes read_file(const std::filesystem::path& path, std::size_t limit) {
    const std::filesystem::path resolved = private_storage_path(path);
    std::ifstream stream(resolved, std::ios::binary | std::ios::ate);
    if (!stream.is_open()) throw Error("The selected file could not be opened.");
    const std::streamoff size = stream.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > limit)
        throw Error("The file exceeds the legacy import size limit.");
    Bytes bytes(static_cast<std::size_t>(size));
    if (!bytes.empty()) {
        stream.seekg(0);
        stream.read(reinterpret_cast<char*>(bytes.data()), size);
        if (stream.fail() || stream.bad()) throw Error("The file changed or could not be read completely.");
    }
    return bytes;
}

void write_new_file(const std::filesystem::path& path, ByteSpan bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("Could not create a new private import file.");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (written < bytes.size() || ::fsync(fd) != 0) {
        ::close(fd);
        throw Error("The private import file could not be written completely.");
    }
    ::close(fd);
}

std::string utf8_prefix(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    // A character is at most 4 bytes, so at most 3 continuation bytes go.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    text.resize(cut);
    return text;
}

void canonicalize_rom(Bytes& image) {
    if (image.size() < 4096 || image.size() > 67'108'864 || image.size() % 4 != 0)
        throw Error("Invalid Nintendo 64 image length.");
    switch (be32(image, 0)) {
    case 0x80371240:
        return;
    case 0x37804012:
        for (std::size_t i = 0; i < image.size(); i += 2) std::swap(image[i], image[i + 1]);
        return;
    case 0x40123780:
        for (std::size_t i = 0; i < image.size(); i += 4) std::reverse(image.begin() + i, image.begin() + i + 4);
        return;
    default:
        throw Error("The patch did not produce a recognized Nintendo 64 image.");
    }
}

Bytes inflate_asset(ByteSpan bytes, std::size_t limit) {
    const ByteSpan header = slice(bytes, 0, 6);
    const std::uint32_t size = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    if (size == 0 || size > limit || header[4] > 9) throw Error("Compressed asset exceeds its engine allocation limit.");
    Bytes output(size);
    switch (inflate_raw(bytes.subspan(5), output)) {
    case InflateOutcome::exact:
        return output;
    case InflateOutcome::unavailable:
        throw Error("Could not initialize asset decoder.");
    case InflateOutcome::mismatch:
        break;
    }
    throw Error("Compressed asset is truncated or has an incorrect decoded size.");
}

}  // namespace zuv::mods

// Input: the bytes of a ".zip" file the user chose. They are written to one
// private temporary file per process, which `read_patch_inputs` then reads
// like any archive. A returned list must hold 1 to 32 ".xdelta" members with
// distinct contents.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "mods/legacy_mod_import.h"
#include "tests/fuzz/fuzz_inputs.h"

namespace {

namespace fs = std::filesystem;

// One directory per process, removed when the process ends.
class Scratch {
public:
    Scratch() : directory_(fs::temp_directory_path() / ("zuv-fuzz-patch-inputs-" + std::to_string(getpid()))) {
        fs::create_directories(directory_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    fs::path archive() const { return directory_ / "input.zip"; }

private:
    fs::path directory_;
};

const fs::path& archive_path() {
    static const Scratch scratch;
    static const fs::path path = scratch.archive();
    return path;
}

void write_archive(const std::uint8_t* data, std::size_t size) {
    std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) zuv::fuzz::contract_broken("the temporary archive could not be written");
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void check(const std::vector<zuv::mods::PatchInput>& patches) {
    using zuv::fuzz::contract_broken;
    if (patches.empty() || patches.size() > 32) contract_broken("0 or more than 32 patches returned");
    std::set<std::string> digests;
    for (const zuv::mods::PatchInput& patch : patches) {
        if (!lower(patch.name).ends_with(".xdelta")) contract_broken("a member other than a patch returned");
        if (patch.name.starts_with('/') || patch.name.find('\\') != std::string::npos)
            contract_broken("a patch name is absolute or not normalised");
        if (!digests.insert(zuv::mods::sha256(patch.bytes)).second) contract_broken("a repeated patch returned");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_archive(data, size);
    try {
        check(zuv::mods::read_patch_inputs(archive_path()));
    } catch (const zuv::mods::Error&) {
    }
    return 0;
}

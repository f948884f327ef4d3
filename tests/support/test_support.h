// Helpers every test uses: a private temporary directory that removes itself,
// whole-file reads and writes, the names in a directory, and running a
// program to completion with its standard output and error captured.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mods/legacy_mod_format.h"

namespace zuv::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
void write_file(const std::filesystem::path& path, mods::ByteSpan bytes);
// A new file in place of the one at `path`: what a link or another name of
// the old file reaches stays as it was.
void replace_file(const std::filesystem::path& path, std::string_view text);
void replace_file(const std::filesystem::path& path, mods::ByteSpan bytes);
std::string read_text(const std::filesystem::path& path);
mods::Bytes read_bytes(const std::filesystem::path& path);
// The bytes of a text: a view, and a copy of its own.
mods::ByteSpan bytes_of(std::string_view text);
mods::Bytes to_bytes(std::string_view text);

// The name of every entry of `dir` (not below it).
std::set<std::string> names_in(const std::filesystem::path& dir);

// The sentence of the `Error` that `f` throws, or "(no error)" when it returns.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const mods::Error& e) {
        return e.what();
    }
    return "(no error)";
}

struct ProgramResult {
    int exit_code = -1;  // 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments in `directory`, waits for it and
// returns what it printed.
ProgramResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& directory = {});

}  // namespace zuv::test

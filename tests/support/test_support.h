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

// A new FIFO at `path`: opening it to read waits for a writer, unless the
// open asks not to wait.
void make_fifo(const std::filesystem::path& path);

// Copies the tree `dir` to `copy` (which must not exist), then replaces
// every regular file below `dir` with a symbolic link to its copy: the same
// bytes under every name, reached through links.
void link_to_copy(const std::filesystem::path& dir, const std::filesystem::path& copy);

// `dir` is the working directory while this lives, then the earlier one again.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path earlier_;
};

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

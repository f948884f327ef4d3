/*
 * Gives tests their files, directories and child processes. The byte versions of the read and
 * write helpers pass through the text versions, so both handle errors alike, and a fixture that
 * cannot be set up throws instead of letting the test run on. `TempDir` and `WorkingDirectory`
 * undo their effect when destroyed. `run_program` drains both output pipes before it collects the
 * exit status.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zuv::test {

TempDir::TempDir() {
    // `mkdtemp` replaces the six X's in place, so the pattern must be a writable string;
    // afterwards it holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "zuv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload that takes an error code is used because a destructor must not throw. A
    // directory that cannot be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, mods::ByteSpan bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void replace_file(const std::filesystem::path& path, std::string_view text) {
    // Unlinking first makes the write create a new file. Opening the old one would truncate it in
    // place, or follow a symbolic link and change its target. A missing file is no error here.
    std::filesystem::remove(path);
    write_file(path, text);
}

void replace_file(const std::filesystem::path& path, mods::ByteSpan bytes) {
    std::filesystem::remove(path);
    write_file(path, bytes);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // For an empty file this sets the fail state of `text`, as nothing was inserted, but `str()`
    // still returns the empty string.
    text << stream.rdbuf();
    return text.str();
}

// The result points into `text` and must not outlive it.
mods::ByteSpan bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

mods::Bytes read_bytes(const std::filesystem::path& path) { return to_bytes(read_text(path)); }

mods::Bytes to_bytes(std::string_view text) { return mods::Bytes(text.begin(), text.end()); }

// Directory order is unspecified; the sorted set lets tests compare names directly. Subdirectories
// are included by name.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

void make_fifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path.string());
}

void link_to_copy(const std::filesystem::path& dir, const std::filesystem::path& copy) {
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
    // The files are collected before any is replaced: changing a directory during iteration may or
    // may not show the new entries, and a link to a regular file would itself pass
    // `is_regular_file`.
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    for (const std::filesystem::path& file : files) {
        std::filesystem::remove(file);
        // `dir`/a/b becomes a link to `copy`/a/b. A relative link target is resolved from the
        // link's own directory, so `copy` should be absolute.
        std::filesystem::create_symlink(copy / file.lexically_relative(dir), file);
    }
}

// The earlier path is saved before the change. The working directory belongs to the whole process,
// so other threads see the change too.
WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir) : earlier_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() { std::filesystem::current_path(earlier_); }

ProgramResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& directory) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies `dup2` makes
    // on 1 and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // `_exit` leaves without running the parent's exit handlers or flushing its copied stdio
        // buffers. Status 126 means the directory change failed and 127 that the program did not
        // start. `execv` does not search PATH, and a relative `argv[0]` is resolved after this
        // change of directory.
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProgramResult result;
    // Both pipes are watched together: reading one to its end first could block forever while the
    // program waits for room in the other. End of file arrives only because the parent has closed
    // its own write ends.
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not only POLLIN, since a hangup with no data left must
            // still reach the read that returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // `poll` ignores negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace zuv::test

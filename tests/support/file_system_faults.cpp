// file_system_faults: preloaded into a worker (LD_PRELOAD) to give it the
// file systems and the failures a test cannot get from the machine. Every
// fault is off unless its variable is set:
//
// - ZUV_FAULT_RENAME_ERRNO=EINVAL, ENOSYS or EPERM: a rename that must not
//   replace anything fails with that error; the first two are what the Linux
//   NFS client and several FUSE file systems answer, which know no such
//   rename.
// - ZUV_FAULT_SYNC_AFTER=<name>: once a rename or a hard link has given a
//   file the last component <name>, the next fsync fails with EIO, once:
//   a commit that fails after its name appeared.
// - ZUV_FAULT_KILL_AT_REMOVAL=<n>: after that failure, the n-th call that
//   removes a name (remove, unlink, unlinkat, rmdir) kills the process with
//   SIGKILL before it removes anything: a kill inside the cleanup.
// - ZUV_FAULT_FULL=<name>:<n>: the disk fills once a file whose last
//   component is <name> holds <n> bytes: a write that would pass them is cut
//   short there, and any later write to it fails with ENOSPC.
// - ZUV_FAULT_SYNC_FAILS=<name>: every fsync of a file whose last component
//   is <name> fails with EIO.
// - ZUV_FAULT_REMOVAL_FAILS=<name>: every call that removes a name whose
//   last component is <name> fails with EIO: a file that cannot be removed.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool sync_failure_pending = false;
bool sync_failed = false;
long removals_after_failure = 0;

// The error a no-replace rename fails with, or 0.
int rename_refusal() {
    const char* name = std::getenv("ZUV_FAULT_RENAME_ERRNO");
    if (name == nullptr) return 0;
    static constexpr struct {
        std::string_view name;
        int error;
    } kErrors[] = {{"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EPERM", EPERM}};
    for (const auto& known : kErrors)
        if (known.name == name) return known.error;
    return 0;
}

std::string_view last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Whether the file open as `fd` has the last component `wanted`.
bool descriptor_named(int fd, std::string_view wanted) {
    char link[32];
    char path[PATH_MAX + 1];
    ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, PATH_MAX);
    if (length <= 0) return false;
    path[length] = '\0';
    return last_component(path) == wanted;
}

// After a successful rename or link to `path`.
void named(const char* path) {
    const char* wanted = std::getenv("ZUV_FAULT_SYNC_AFTER");
    if (wanted == nullptr || sync_failed) return;
    if (last_component(path) == wanted) sync_failure_pending = true;
}

// Before any call that removes `path`: false when the removal must fail.
bool removing(const char* path) {
    const char* stuck = std::getenv("ZUV_FAULT_REMOVAL_FAILS");
    if (stuck != nullptr && last_component(path) == stuck) {
        errno = EIO;
        return false;
    }
    const char* kill_at = std::getenv("ZUV_FAULT_KILL_AT_REMOVAL");
    if (kill_at != nullptr && sync_failed && ++removals_after_failure == std::atol(kill_at))
        ::kill(::getpid(), SIGKILL);
    return true;
}

// How many of `count` bytes a write to `fd` may take before the disk is
// full; -1 when it is full already.
ssize_t room_for(int fd, size_t count) {
    const char* setting = std::getenv("ZUV_FAULT_FULL");
    const char* colon = setting == nullptr ? nullptr : std::strrchr(setting, ':');
    if (colon == nullptr || !descriptor_named(fd, std::string_view(setting, colon - setting)))
        return static_cast<ssize_t>(count);
    // The file was created for this write, so its offset is what it holds.
    const off_t held = ::lseek(fd, 0, SEEK_CUR);
    const off_t capacity = std::atol(colon + 1);
    if (held >= capacity) return -1;
    return static_cast<ssize_t>(std::min<off_t>(static_cast<off_t>(count), capacity - held));
}

}  // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if ((flags & RENAME_NOREPLACE) != 0) {
        if (const int refused = rename_refusal(); refused != 0) {
            errno = refused;
            return -1;
        }
    }
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    const int result = next<Renameat2>("renameat2")(from_dir, from, to_dir, to, flags);
    if (result == 0) named(to);
    return result;
}

int link(const char* from, const char* to) {
    using Link = int (*)(const char*, const char*);
    const int result = next<Link>("link")(from, to);
    if (result == 0) named(to);
    return result;
}

ssize_t write(int fd, const void* bytes, size_t count) {
    const ssize_t room = room_for(fd, count);
    if (room < 0) {
        errno = ENOSPC;
        return -1;
    }
    using Write = ssize_t (*)(int, const void*, size_t);
    return next<Write>("write")(fd, bytes, static_cast<size_t>(room));
}

int fsync(int fd) {
    if (sync_failure_pending) {
        sync_failure_pending = false;
        sync_failed = true;
        errno = EIO;
        return -1;
    }
    const char* failing = std::getenv("ZUV_FAULT_SYNC_FAILS");
    if (failing != nullptr && descriptor_named(fd, failing)) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    return next<Fsync>("fsync")(fd);
}

int remove(const char* path) {
    if (!removing(path)) return -1;
    using Remove = int (*)(const char*);
    return next<Remove>("remove")(path);
}

int unlink(const char* path) {
    if (!removing(path)) return -1;
    using Unlink = int (*)(const char*);
    return next<Unlink>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
    if (!removing(path)) return -1;
    using Unlinkat = int (*)(int, const char*, int);
    return next<Unlinkat>("unlinkat")(dir, path, flags);
}

int rmdir(const char* path) {
    if (!removing(path)) return -1;
    using Rmdir = int (*)(const char*);
    return next<Rmdir>("rmdir")(path);
}

}  // extern "C"

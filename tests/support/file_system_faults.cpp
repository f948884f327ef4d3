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
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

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

// After a successful rename or link to `path`.
void named(const char* path) {
    const char* wanted = std::getenv("ZUV_FAULT_SYNC_AFTER");
    if (wanted == nullptr || sync_failed) return;
    const char* slash = std::strrchr(path, '/');
    if (std::string_view(slash == nullptr ? path : slash + 1) == wanted) sync_failure_pending = true;
}

// Before any call that removes a name.
void removing() {
    const char* kill_at = std::getenv("ZUV_FAULT_KILL_AT_REMOVAL");
    if (kill_at == nullptr || !sync_failed) return;
    if (++removals_after_failure == std::atol(kill_at)) ::kill(::getpid(), SIGKILL);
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

int fsync(int fd) {
    if (sync_failure_pending) {
        sync_failure_pending = false;
        sync_failed = true;
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    return next<Fsync>("fsync")(fd);
}

int remove(const char* path) {
    removing();
    using Remove = int (*)(const char*);
    return next<Remove>("remove")(path);
}

int unlink(const char* path) {
    removing();
    using Unlink = int (*)(const char*);
    return next<Unlink>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
    removing();
    using Unlinkat = int (*)(int, const char*, int);
    return next<Unlinkat>("unlinkat")(dir, path, flags);
}

int rmdir(const char* path) {
    removing();
    using Rmdir = int (*)(const char*);
    return next<Rmdir>("rmdir")(path);
}

}  // extern "C"

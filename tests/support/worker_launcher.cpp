// worker-launcher: starts a program in a situation the worker must refuse,
// and checks that the situation really holds before it execs.
//
//   worker-launcher orphan PROGRAM ARGS...
//       PROGRAM runs with its parent already gone, adopted by process 1. The
//       launcher makes a new PID namespace (with its own /proc) whose init
//       it controls, so no subreaper on the machine can adopt the orphan
//       instead; that init exits with PROGRAM's status.
//   worker-launcher hard-limit cpu|fsize|as VALUE PROGRAM ARGS...
//       PROGRAM runs with soft and hard limit VALUE and without
//       CAP_SYS_RESOURCE (bounding, ambient, effective, permitted and
//       inheritable sets), so that even root cannot raise the limit again.
//
// Exit status 97 (with a line on standard error) when the situation cannot
// be made, 77 when the machine offers no PID namespace.
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "worker-launcher: %s (%s)\n", why, std::strerror(errno));
    std::_Exit(97);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 97;
}

pid_t wait_any(int& status) {
    for (;;) {
        const pid_t pid = ::wait(&status);
        if (pid >= 0 || errno != EINTR) return pid;
    }
}

// Runs as process 1 of the new namespace: the orphan's adopter.
int adopt_orphan(char** program) {
    const pid_t middle = ::fork();
    if (middle < 0) give_up("fork failed");
    if (middle == 0) {
        const pid_t orphan = ::fork();
        if (orphan < 0) give_up("fork failed");
        if (orphan == 0) {
            // Adoption happens when the middle process has exited.
            for (int tries = 0; ::getppid() != 1; ++tries) {
                if (tries == 5'000) give_up("the orphan was never adopted by process 1");
                const timespec millisecond{0, 1'000'000};
                ::nanosleep(&millisecond, nullptr);
            }
            ::execv(program[0], program);
            give_up("exec failed");
        }
        std::_Exit(0);
    }
    int orphan_status = -1;
    int status = 0;
    for (pid_t pid; (pid = wait_any(status)) > 0;)
        if (pid != middle) orphan_status = status;
    if (orphan_status == -1) give_up("the orphan was never reaped");
    return exit_code_of(orphan_status);
}

// The namespace gets a /proc of its own: one showing the outer namespace's
// process ids would mislead whatever inspects itself there (LeakSanitizer
// attaches to the threads it lists).
void mount_own_proc() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("could not make mounts private");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        give_up("could not mount /proc");
}

int run_orphaned(char** program) {
    constexpr int kNamespaces = CLONE_NEWPID | CLONE_NEWNS;
    if (::unshare(kNamespaces) != 0 && ::unshare(CLONE_NEWUSER | kNamespaces) != 0) {
        std::fprintf(stderr, "worker-launcher: no PID namespace available (%s)\n", std::strerror(errno));
        return 77;
    }
    const pid_t init = ::fork();
    if (init < 0) give_up("fork failed");
    if (init == 0) {
        mount_own_proc();
        std::_Exit(adopt_orphan(program));
    }
    int status = 0;
    if (wait_any(status) != init) give_up("wait failed");
    // The namespace died with its init, and this process can start no more
    // children: leave without exit handlers (LeakSanitizer's would fork).
    std::_Exit(exit_code_of(status));
}

void drop_sys_resource() {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Without CAP_SETPCAP this fails; the check below then decides.
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) give_up("capget failed");
    const unsigned bit = 1u << (CAP_SYS_RESOURCE % 32);
    __user_cap_data_struct& word = data[CAP_SYS_RESOURCE / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) give_up("capset failed");
    // Root regains the bounding set's capabilities at exec.
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE, 0, 0, 0) != 0)
        give_up("CAP_SYS_RESOURCE stays in the bounding set");
}

int run_with_hard_limit(const std::string& name, const char* value_text, char** program) {
    int resource;
    if (name == "cpu") {
        resource = RLIMIT_CPU;
    } else if (name == "fsize") {
        resource = RLIMIT_FSIZE;
    } else if (name == "as") {
        resource = RLIMIT_AS;
    } else {
        errno = EINVAL;
        give_up("unknown resource");
    }
    const rlim_t value = std::strtoull(value_text, nullptr, 10);
    const rlimit lowered{value, value};
    if (::setrlimit(resource, &lowered) != 0) give_up("could not lower the limit");
    drop_sys_resource();
    const rlimit raised{value + 1, value + 1};
    if (::setrlimit(resource, &raised) == 0) {
        errno = 0;
        give_up("the hard limit can still be raised");
    }
    ::execv(program[0], program);
    give_up("exec failed");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "orphan" && argc > 2) return run_orphaned(argv + 2);
    if (mode == "hard-limit" && argc > 4) return run_with_hard_limit(argv[2], argv[3], argv + 4);
    std::fprintf(stderr, "usage: worker-launcher orphan PROGRAM ARGS... | hard-limit cpu|fsize|as VALUE PROGRAM ARGS...\n");
    return 2;
}

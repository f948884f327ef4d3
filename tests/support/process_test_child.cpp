// process-test-child REQUEST: a stand-in worker for launcher tests. It first
// publishes its process id in REQUEST.pid, then does what the request file
// says:
//   "exit N"  exit with status N
//   "sleep"   sleep (30 s at most)
//   "fork"    start a grandchild, which stays in the child's process group
//             and publishes its id in REQUEST.grandchild; then both sleep
// Files are published by rename, so a reader never sees them half-written.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void publish_pid(const std::string& path) {
    const std::string partial = path + ".partial";
    {
        std::ofstream stream(partial, std::ios::trunc);
        stream << ::getpid();
        if (!stream) std::_Exit(120);
    }
    std::filesystem::rename(partial, path);
}

[[noreturn]] void sleep_then_exit() {
    ::sleep(30);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 121;
    const std::string request = argv[1];
    publish_pid(request + ".pid");
    std::ifstream stream(request);
    std::string behaviour;
    stream >> behaviour;
    if (behaviour == "exit") {
        int code = 0;
        stream >> code;
        return code;
    }
    if (behaviour == "sleep") sleep_then_exit();
    if (behaviour == "fork") {
        const pid_t grandchild = ::fork();
        if (grandchild < 0) return 122;
        if (grandchild == 0) {
            publish_pid(request + ".grandchild");
            sleep_then_exit();
        }
        sleep_then_exit();
    }
    return 123;
}

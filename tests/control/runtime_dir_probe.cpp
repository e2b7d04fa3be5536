// Decides the runtime directory in a fresh process (it is computed once per process) and shows
// what listing and sending do with it:
//   dir=<path>  mode=<octal or none>  listed=<count>  sent=<0|1>  exists=<0|1>
// Given the test game's path, it first runs the game once and prints game=<process name> when
// the game's layer left a status file where this library looks for it, else game=none.

#include "control/hook.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int runGameOnce(const char* game) {
    const std::string command = std::string("'") + game + "' --once";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr)
        return 0;
    int pid = 0;
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        if (std::string(line).rfind("pid=", 0) == 0)
            pid = std::atoi(line + 4);
    }
    ::pclose(out);
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const int pid = runGameOnce(argv[1]);
        const std::optional<corvane::HookStatus> status =
            pid > 0 ? corvane::readStatus(pid) : std::nullopt;
        std::printf("game=%s\n", status ? status->process.c_str() : "none");
    }
    const std::filesystem::path dir = corvane::runtimeDir();
    std::printf("dir=%s\n", dir.c_str());

    struct stat st {};

    if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0)
        std::printf("mode=%o\n", static_cast<unsigned>(st.st_mode & 07777));
    else
        std::printf("mode=none\n");
    std::printf("listed=%zu\n", corvane::listHooked().size());
    corvane::HookCommand command{.active = true, .profile = "auto", .sequence = 0};
    std::printf("sent=%d\n", corvane::sendCommand(4242, command) ? 1 : 0);
    std::error_code ec;
    std::printf("exists=%d\n", !dir.empty() && std::filesystem::exists(dir, ec) ? 1 : 0);
    return 0;
}

// Decides the runtime directory in a fresh process (it is computed once per process) and shows
// what listing and sending do with it:
//   dir=<path>  mode=<octal or none>  listed=<count>  sent=<0|1>  exists=<0|1>

#include "control/hook.h"

#include <sys/stat.h>

#include <cstdio>

int main() {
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

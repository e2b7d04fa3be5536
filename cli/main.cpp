// corvane-cli: one subcommand per start, chosen by the first word.
#include "cli/fgtest/fgtest.h"
#include "cli/gpus_command.h"
#include "cli/hook_command.h"
#include "cli/layer_command.h"
#include "cli/profiles_command.h"
#include "cli/run_command.h"
#include "cli/usage.h"
#include "control/terminal_text.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> wordsFrom(int first, int argc, char** argv) {
    return first < argc ? std::vector<std::string>(argv + first, argv + argc)
                        : std::vector<std::string>{};
}

int dispatch(int argc, char** argv) {
    using namespace corvane;
    if (argc < 2) {
        printUsage();
        return 1;
    }
    const char* word = argv[1];
    if (std::strcmp(word, "gpus") == 0)
        return gpusCommand();
    if (std::strcmp(word, "profiles") == 0)
        return profilesCommand();
    if (std::strcmp(word, "hook") == 0)
        return hookCommand(wordsFrom(2, argc, argv));
    if (std::strcmp(word, "fgtest") == 0)
        return fgtestCommand(argc - 2, argv + 2);
    if (std::strcmp(word, "layer") == 0)
        return layerCommand(argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt);
    if (std::strcmp(word, "run") == 0)
        return runCommand(wordsFrom(2, argc, argv));
    printUsage();
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // The subcommands report their own failures; what still escapes is a file-system
    // error they do not expect (for example the program's own directory that cannot be
    // found), which must end as one line and status 1 rather than an abort.
    try {
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        // File-system errors name their paths, which come from HOME and the like.
        std::fprintf(stderr, "corvane-cli: %s\n", corvane::escapeControlChars(e.what()).c_str());
        return 1;
    }
}

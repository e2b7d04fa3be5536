/*
 * Starts another program in place of this one, with the layer switched on through environment
 * variables. parseRunArgs finds where the options end, and runCommand changes the environment
 * before execvp, because the new program inherits it.
 */
#include "cli/run_command.h"

#include "cli/usage.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace corvane {

std::optional<RunArgs> parseRunArgs(const std::vector<std::string>& words) {
    RunArgs args;
    std::size_t i = 0;
    for (;;) {
        if (i >= words.size())
            return std::nullopt;
        // The first "--" ends the options and is skipped; a later one belongs to the command.
        // Without it, the first word that is not an option starts the command.
        if (words[i] == "--") {
            ++i;
            break;
        }
        // The word after -p is the profile whatever it is, "--" included.
        if ((words[i] == "-p" || words[i] == "--profile") && i + 1 < words.size()) {
            args.profile = words[i + 1];
            i += 2;
            continue;
        }
        break;
    }
    if (i >= words.size())
        return std::nullopt;
    args.commandStart = i;
    return args;
}

int runCommand(const std::vector<std::string>& words) {
    const std::optional<RunArgs> args = parseRunArgs(words);
    if (!args) {
        printUsage();
        return 1;
    }
    // The layer's manifest loads it only with CORVANE=1 and never with DISABLE_CORVANE set.
    setenv("CORVANE", "1", 1);
    unsetenv("DISABLE_CORVANE");
    // Without -p, a CORVANE_PROFILE already in the environment is passed on unchanged.
    if (args->profile)
        setenv("CORVANE_PROFILE", args->profile->c_str(), 1);

    std::vector<char*> argv;
    for (std::size_t i = args->commandStart; i < words.size(); ++i)
        argv.push_back(const_cast<char*>(words[i].c_str()));
    // execvp finds the end of the arguments by this null pointer. The others point into words,
    // which outlives the call.
    argv.push_back(nullptr);
    // A successful exec discards unwritten stdio buffers, so they are flushed first.
    std::fflush(stdout);
    execvp(argv[0], argv.data());
    std::perror(argv[0]);
    return 127;
}

} // namespace corvane

// `corvane-cli run`: starts a program with the environment that enables the layer in
// launch-option mode.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct RunArgs {
    std::optional<std::string> profile;
    std::size_t commandStart = 0; // index of the command word in the words after `run`
};

// Reads the run options; none when no command follows them (a usage error).
std::optional<RunArgs> parseRunArgs(const std::vector<std::string>& words);

// Replaces the process with the command; returns only on failure (127) or a usage error (1).
int runCommand(const std::vector<std::string>& words);

} // namespace corvane

// Runs the built corvane-cli as a child process, the way a user's shell would.
#pragma once

#include "tests/support/test_support.h"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

inline ProcessResult runCli(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv{CORVANE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCapture(argv, options);
}

// Writes the configuration file of a temporary home, creating its directory.
inline void writeConfig(const ScopedHome& home, const std::string& text) {
    std::filesystem::create_directories(home.configFile().parent_path());
    writeFile(home.configFile(), text);
}

// A copy of corvane-cli in a directory of its own, with or without the layer beside it.
struct CliCopy {
    explicit CliCopy(bool withLayer) {
        std::filesystem::copy_file(CORVANE_CLI_PATH, dir / "corvane-cli");
        if (withLayer)
            std::filesystem::copy_file(CORVANE_STAND_IN_LAYER, dir / "libVkLayer_corvane.so");
    }

    ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
        std::vector<std::string> argv{(dir / "corvane-cli").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCapture(argv, options);
    }

    std::string library() const {
        return std::filesystem::weakly_canonical(dir / "libVkLayer_corvane.so").string();
    }

    TempDir dir;
};

} // namespace corvane::test

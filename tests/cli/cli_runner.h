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

// The lines of a program's output without their line breaks; a last line without one counts.
inline std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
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

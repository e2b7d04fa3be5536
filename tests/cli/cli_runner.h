// Runs the built corvane-cli as a child process, the way a user's shell would.
#pragma once

#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace corvane::test {

inline ProcessResult runCli(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> argv{CORVANE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCapture(argv, options);
}

} // namespace corvane::test

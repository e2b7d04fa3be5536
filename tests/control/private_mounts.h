// Runs a program in a child with a mount namespace of its own, in which chosen directories are
// covered by empty tmpfs mounts: tests can then use fixed system paths (/tmp, the system layer
// directories) without touching the real ones. The build tree stays visible at its own path
// even when it lies under a covered directory. Needs root, as the tests run here.
#pragma once

#include "tests/support/test_support.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

struct CoveredDir {
    std::filesystem::path dir;
    const char* mode = "0755";  // of the tmpfs root
    const char* size = nullptr; // the tmpfs's size limit ("256k"); none: the default
};

// setup runs in the child after the mounts and before the program starts; an exception there
// ends the child with status 126 and its text on standard error. env entries are KEY=VALUE to
// set or KEY to remove. The result's status is the exit status (128 + signal when killed).
ProcessResult runWithPrivateMounts(const std::vector<CoveredDir>& covered,
                                   const std::function<void()>& setup,
                                   const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {});

// For a forked child: gives it a mount namespace of its own with a fresh tmpfs mounted at dir
// (mount options such as "size=64k"), so the test's own mounts stay as they are. False when
// any step fails.
bool mountPrivateTmpfs(const std::filesystem::path& dir, const char* options);

} // namespace corvane::test

// Where the control library finds the user's files: home, data and configuration
// directories and the running program's own directory, all read afresh from the environment.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// The variable's value as a path, or an empty path when it is unset or empty.
std::filesystem::path envPath(const std::string& name);

// $HOME, or /tmp when it is unset or empty.
std::filesystem::path homeDir();

// $XDG_DATA_HOME, or homeDir()/.local/share.
std::filesystem::path dataHome();

// The directory holding the running executable (the current directory when /proc/self/exe
// cannot be read). Throws std::filesystem::filesystem_error only when both fail.
std::filesystem::path exeDir();

// $CORVANE_CONFIG as is, else ($XDG_CONFIG_HOME or homeDir()/.config)/corvane/config.toml.
std::filesystem::path configPath();

} // namespace corvane

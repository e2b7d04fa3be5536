/*
 * Derives the user's directories from environment variables on each call and keeps nothing between
 * calls, so a changed variable counts from the next call on. envPath turns both unset and empty
 * into an empty path, so the functions built on it need a single test before falling back.
 */
#include "control/paths.h"

#include <cstdlib>
#include <system_error>

namespace corvane {

std::filesystem::path envPath(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0')
        return {};
    return std::filesystem::path(value);
}

std::filesystem::path homeDir() {
    std::filesystem::path home = envPath("HOME");
    if (home.empty())
        return "/tmp";
    return home;
}

std::filesystem::path dataHome() {
    std::filesystem::path data = envPath("XDG_DATA_HOME");
    if (data.empty())
        return homeDir() / ".local/share";
    return data;
}

std::filesystem::path exeDir() {
    std::error_code ec;
    // The link names the executable itself, whatever the current directory or the command used to
    // start it.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path();
    return std::filesystem::current_path();
}

std::filesystem::path configPath() {
    std::filesystem::path explicitPath = envPath("CORVANE_CONFIG");
    if (!explicitPath.empty())
        return explicitPath;
    std::filesystem::path base = envPath("XDG_CONFIG_HOME");
    if (base.empty())
        base = homeDir() / ".config";
    return base / "corvane" / "config.toml";
}

} // namespace corvane

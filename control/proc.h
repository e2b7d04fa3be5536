// The user's running programs and process parents, read from /proc. Wine and Proton games are
// named by their Windows executable instead of the loader that runs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvane {

struct RunningProgram {
    int pid = 0;
    std::string name;  // as shown, case kept
    bool wine = false; // name came from a Windows ".exe" argument

    bool operator==(const RunningProgram&) const = default;
};

// Byte-wise tolower; without a selected locale only A to Z change.
std::string toLower(std::string_view text);

// Shells, desktop services, Wine service processes and the like, never offered as games.
// Exact, case-sensitive names.
const std::unordered_set<std::string>& excludedProgramNames();

// The parent pid from the text of a /proc/<pid>/stat file, 0 when it cannot be found.
int parentPidFromStat(std::string_view stat);

// The parent of a process, 0 when its stat file cannot be read.
int parentPid(int pid);

// The base name of the first argument ending in ".exe" (any case) of a NUL-separated command
// line, split at '/' and '\'.
std::optional<std::string> windowsExeName(std::string_view cmdline);

// Wine programs first, then by lower-cased name in byte order.
bool runningProgramLess(const RunningProgram& a, const RunningProgram& b);

// Programs of the real user id, without excluded names and case-insensitive duplicates, sorted
// by runningProgramLess. Never throws; an unreadable /proc gives what was found so far.
std::vector<RunningProgram> listRunningPrograms();

} // namespace corvane

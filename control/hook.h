// Hook control through the runtime directory: the layer inside each game writes
// <pid>.status there and reads <pid>.cmd, which the programs write.
#pragma once

#include "control/runtime_dir.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One hooked process as its status file reports it.
struct HookStatus {
    std::int32_t pid = 0; // from the file name, never from the content
    std::string process;
    bool active = false;
    std::string profile;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0.0;
    double output_fps = 0.0;
    std::string note;
    std::int64_t updated = 0; // the layer's time stamp, kept as is
};

// What one command file carries. sequence 0 asks sendCommand to take the next number.
struct HookCommand {
    bool active = false;
    std::string profile;
    std::uint64_t sequence = 0;
};

// runtimeDir()/<pid>.status and runtimeDir()/<pid>.cmd; empty without a runtime directory.
std::filesystem::path statusPath(int pid);
std::filesystem::path commandPath(int pid);

// key=value lines split at line feeds; lines without '=' are skipped, a later key wins.
std::map<std::string, std::string> parseKv(std::string_view text);

// parseKv of a file, read without following a symbolic link or blocking, only when it is a
// regular file of at most kKvFileLimit bytes; otherwise an empty map.
inline constexpr std::size_t kKvFileLimit = 64 * 1024;
std::map<std::string, std::string> readKvFile(const std::filesystem::path& path);

// A status record from the pairs of a status file.
HookStatus hookStatusFromKv(int pid, const std::map<std::string, std::string>& kv);

// The pid a runtime directory entry stands for: only "<pid>.status" with the pid written the
// way statusPath writes it, so no other name can lead to another process's files.
std::optional<int> statusFilePid(std::string_view name);

// The three lines of a command file.
std::string commandText(const HookCommand& command);

// The sequence number that follows the old command file's sequence value: one more than the
// number (like strtoull, so no number reads as 0), and 1 when it is negative or has no
// successor in 64 bits.
std::uint64_t nextSequence(const std::string& old);

std::optional<HookStatus> readStatus(int pid);

// Every live process with a readable status file, in listing order. Removes the status and
// command files of dead processes.
std::vector<HookStatus> listHooked();

// Replaces the command file of a process whole, filling in command.sequence with the number
// written; true when the new file is in place.
bool sendCommand(int pid, HookCommand& command);

} // namespace corvane

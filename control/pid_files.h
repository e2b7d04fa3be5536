// Files named after the process that made them ("<prefix><pid><suffix>"): status files of
// hooked games, temporaries of writers, scripts of desktop instances. A file whose process
// has ended is a leftover that its finder may remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The number in name when name is prefix, an int32 written as std::to_string writes it (no
// '+', no leading zero, no "-0"), then suffix; none for any other name, so no name can stand
// for another process's files. 0 and negative numbers are returned: they name no process.
std::optional<std::int32_t>
pidFromFileName(std::string_view name, std::string_view prefix, std::string_view suffix);

// Whether no process has this pid: always for 0 and negative numbers (never signalled, as
// kill would take them for process groups), else when kill with signal 0 finds none. A
// process of another user still runs (the check is refused with EPERM): it is not gone.
bool processGone(std::int32_t pid);

struct PidFile {
    std::filesystem::path path;
    std::int32_t pid = 0;
};

// The entries of dir whose names pidFromFileName accepts, in directory order. An error while
// reading the directory ends the list with what was found so far.
std::vector<PidFile>
pidFilesIn(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);

// The pidFilesIn entries with a positive pid (the names a running writer gives its files) whose
// process is gone; this process's own files are never among them.
std::vector<PidFile> filesOfGoneProcesses(const std::filesystem::path& dir,
                                          std::string_view prefix,
                                          std::string_view suffix);

} // namespace corvane

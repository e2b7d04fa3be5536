/*
 * Finds files named after a process id and picks out those whose process no longer exists.
 * pidFilesIn passes each directory entry through pidFromFileName, and filesOfGoneProcesses narrows
 * that list with processGone; deleting is left to the caller.
 */
#include "control/pid_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace corvane {

std::optional<std::int32_t>
pidFromFileName(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The length test leaves at least one character between prefix and suffix, so number[0] exists
    // and the two cannot overlap.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return std::nullopt;
    const std::string_view number =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::string_view digits = number[0] == '-' ? number.substr(1) : number;
    // One form per number: "0" alone, else no leading zero and no "-0".
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && number != "0"))
        return std::nullopt;
    std::int32_t pid = 0;
    const char* end = number.data() + number.size();
    // A value beyond 32 bits, such as 2147483648, sets ec; trailing characters, as in 12x, leave
    // stop short of end.
    const auto [stop, ec] = std::from_chars(number.data(), end, pid);
    if (ec != std::errc() || stop != end)
        return std::nullopt;
    return pid;
}

bool processGone(std::int32_t pid) {
    // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
    // counts as gone. Zero and negative values never reach kill, where they would address process
    // groups.
    return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

std::vector<PidFile>
pidFilesIn(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
    std::vector<PidFile> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
    // An error ends the listing with what was found so far, so a missing directory gives an empty
    // list.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::optional<std::int32_t> pid =
            pidFromFileName(it->path().filename().string(), prefix, suffix);
        if (pid)
            files.push_back(PidFile{.path = it->path(), .pid = *pid});
    }
    return files;
}

std::vector<PidFile> filesOfGoneProcesses(const std::filesystem::path& dir,
                                          std::string_view prefix,
                                          std::string_view suffix) {
    std::vector<PidFile> gone;
    for (PidFile& file : pidFilesIn(dir, prefix, suffix)) {
        // processGone reports zero and negative numbers as gone; the first test keeps files with
        // such names off the list.
        if (file.pid > 0 && file.pid != ::getpid() && processGone(file.pid))
            gone.push_back(std::move(file));
    }
    return gone;
}

} // namespace corvane

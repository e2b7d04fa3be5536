/*
 * Reads /proc to find a process's parent and to list the user's running programs. Both go through
 * readWholeFile, where a vanished process looks like an empty file: parentPid then gives 0 and the
 * listing skips the entry. The listing names each program by a Windows executable in its command
 * line or else by its exe link, drops excluded and repeated names, and sorts what is left with
 * Wine programs first.
 */
#include "control/proc.h"

#include "control/file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace corvane {

namespace {

// A command line holds at most 6 MiB of arguments (three quarters of the kernel's 8 MiB stack
// limit for them), so the cap never cuts a real one.
constexpr std::size_t kMaxProcFileBytes = std::size_t(8) << 20;

// A whole /proc file; an unreadable one reads as empty.
std::string readWholeFile(const std::string& path) {
    return readRegularFile(path, kMaxProcFileBytes).bytes;
}

// Rejects "self" and "12a"; the empty text needs its own test because all_of is true for an empty
// range.
bool isDecimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cast matters where char is signed: std::isspace is undefined for the negative values that
// bytes from 0x80 up would become.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

std::string toLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

const std::unordered_set<std::string>& excludedProgramNames() {
    static const std::unordered_set<std::string> names = {
        "bash",
        "zsh",
        "fish",
        "sh",
        "sudo",
        "systemd",
        "dbus-daemon",
        "dbus-broker",
        "pipewire",
        "wireplumber",
        "pipewire-pulse",
        "Xwayland",
        "kwin_wayland",
        "gnome-shell",
        "plasmashell",
        "xdg-desktop-portal",
        "gvfsd",
        "at-spi-bus-launcher",
        "at-spi2-registryd",
        "ssh-agent",
        "gpg-agent",
        "wineserver",
        "services.exe",
        "winedevice.exe",
        "plugplay.exe",
        "explorer.exe",
        "svchost.exe",
        "rpcss.exe",
        "tabtip.exe",
        "conhost.exe",
        "start.exe",
        "steam.exe",
        "steamwebhelper",
        "reaper",
        "pressure-vessel-wrap",
        "srt-bwrap",
        "pv-adverb",
    };
    return names;
}

// For "42 (a) b) S 7 1" the last ')' leaves " S 7 1"; dropping the blank, the state and the next
// blank leaves "7 1", where from_chars stops at the blank with 7. Text that ends early or has no
// number there gives 0, which ends a parent walk.
int parentPidFromStat(std::string_view stat) {
    // The command name in parentheses may itself hold spaces and ')', so fields are counted
    // from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return 0;
    std::string_view rest = stat.substr(close + 1);
    auto skipSpace = [&rest] {
        while (!rest.empty() && isSpace(rest.front()))
            rest.remove_prefix(1);
    };
    skipSpace();
    if (rest.empty())
        return 0;
    while (!rest.empty() && !isSpace(rest.front())) // the process state
        rest.remove_prefix(1);
    skipSpace();
    // std::from_chars accepts a minus sign but no plus sign.
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    int ppid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    return ec == std::errc() ? ppid : 0;
}

int parentPid(int pid) {
    return parentPidFromStat(readWholeFile("/proc/" + std::to_string(pid) + "/stat"));
}

// Arguments are separated by NUL bytes, and the first one ending in .exe in any letter case wins.
// "C:\Games\Foo.EXE" gives "Foo.EXE": the directory goes, the spelling stays.
std::optional<std::string> windowsExeName(std::string_view cmdline) {
    while (!cmdline.empty()) {
        const std::size_t nul = cmdline.find('\0');
        const std::string_view arg = cmdline.substr(0, nul);
        cmdline = nul == std::string_view::npos ? std::string_view() : cmdline.substr(nul + 1);
        if (arg.size() >= 4 && toLower(arg.substr(arg.size() - 4)) == ".exe") {
            const std::size_t slash = arg.find_last_of("/\\");
            return std::string(slash == std::string_view::npos ? arg : arg.substr(slash + 1));
        }
    }
    return std::nullopt;
}

// Names differing only in case compare as equal here; the listing holds no such pair, because it
// removes duplicates by lower-case name.
bool runningProgramLess(const RunningProgram& a, const RunningProgram& b) {
    if (a.wine != b.wine)
        return a.wine;
    // std::string compares its bytes as unsigned characters.
    return toLower(a.name) < toLower(b.name);
}

std::vector<RunningProgram> listRunningPrograms() {
    std::vector<RunningProgram> programs;
    // Error-code forms throughout: processes vanish during the walk, and a failure to advance
    // ends the list instead of throwing into the interface. The catch covers what remains
    // (memory), so the caller still gets the programs found so far.
    try {
        const std::unordered_set<std::string>& excluded = excludedProgramNames();
        std::unordered_set<std::string> taken;
        const uid_t uid = ::getuid();
        std::error_code ec;
        std::filesystem::directory_iterator it("/proc", ec);
        const std::filesystem::directory_iterator end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (!isDecimal(entry))
                continue;
            const std::string dir = "/proc/" + entry;

            struct stat info {};

            // A process that ended since the directory was read fails the stat and is skipped like
            // another user's.
            if (::stat(dir.c_str(), &info) != 0 || info.st_uid != uid)
                continue;
            const std::string cmdline = readWholeFile(dir + "/cmdline");
            // Kernel threads and zombies have an empty command line.
            if (cmdline.empty())
                continue;
            int pid = 0;
            const auto [ptr, parsed] =
                std::from_chars(entry.data(), entry.data() + entry.size(), pid);
            if (parsed != std::errc())
                continue;

            RunningProgram program;
            program.pid = pid;
            // Tried before the exe link, which for a Windows program under Wine leads to Wine's
            // own loader rather than to the game.
            if (std::optional<std::string> exe = windowsExeName(cmdline)) {
                program.name = std::move(*exe);
                program.wine = true;
            } else {
                std::error_code linkError;
                const std::filesystem::path target =
                    std::filesystem::read_symlink(dir + "/exe", linkError);
                if (linkError)
                    continue;
                program.name = target.filename().string();
            }
            // An exact match, letter case included, so a new entry in the set must be spelled as
            // the file name appears.
            if (excluded.count(program.name) != 0)
                continue;
            // The first process met under a name stands for all of them: after "Game.exe" with pid
            // 100, a "game.exe" with pid 200 is dropped, and the list keeps 100.
            if (!taken.insert(toLower(program.name)).second)
                continue;
            programs.push_back(std::move(program));
        }
    } catch (const std::exception&) {
    }
    // Outside the try block, so a list cut short by an exception is sorted too.
    std::sort(programs.begin(), programs.end(), runningProgramLess);
    return programs;
}

} // namespace corvane

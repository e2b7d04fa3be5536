#include "control/hook.h"

#include "control/atomic_write.h"
#include "control/file_read.h"
#include "control/pid_files.h"

#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string valueOf(const std::map<std::string, std::string>& kv, const char* key) {
    const auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
}

// The status file's numbers use a decimal point whatever locale the program runs in.
double parsePosixDouble(const std::string& text) {
    static const locale_t posix = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (posix == static_cast<locale_t>(0))
        return std::strtod(text.c_str(), nullptr);
    return ::strtod_l(text.c_str(), nullptr, posix);
}

fs::path runtimeFile(int pid, const char* suffix) {
    const fs::path dir = runtimeDir();
    if (dir.empty())
        return {};
    return dir / (std::to_string(pid) + suffix);
}

} // namespace

fs::path statusPath(int pid) {
    return runtimeFile(pid, ".status");
}

fs::path commandPath(int pid) {
    return runtimeFile(pid, ".cmd");
}

std::map<std::string, std::string> parseKv(std::string_view text) {
    std::map<std::string, std::string> kv;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return kv;
}

std::map<std::string, std::string> readKvFile(const fs::path& path) {
    if (path.empty())
        return {};
    // Not through a link: the layer never writes one, and one planted in the directory could
    // point the reader at any file.
    const FileReadResult file = readRegularFile(path, kKvFileLimit, FileLinks::refuse);
    if (!file.ok())
        return {};
    return parseKv(file.bytes);
}

HookStatus hookStatusFromKv(int pid, const std::map<std::string, std::string>& kv) {
    HookStatus status;
    status.pid = pid;
    status.process = valueOf(kv, "process");
    status.active = valueOf(kv, "active") == "1";
    status.profile = valueOf(kv, "profile");
    status.width =
        static_cast<std::uint32_t>(std::strtoul(valueOf(kv, "width").c_str(), nullptr, 10));
    status.height =
        static_cast<std::uint32_t>(std::strtoul(valueOf(kv, "height").c_str(), nullptr, 10));
    status.fps = parsePosixDouble(valueOf(kv, "fps"));
    status.output_fps = parsePosixDouble(valueOf(kv, "output_fps"));
    status.note = valueOf(kv, "note");
    status.updated = std::strtoll(valueOf(kv, "updated").c_str(), nullptr, 10);
    return status;
}

std::optional<int> statusFilePid(std::string_view name) {
    return pidFromFileName(name, "", ".status");
}

std::string commandText(const HookCommand& command) {
    std::string profile = command.profile;
    for (char& c : profile) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return std::string("active=") + (command.active ? "1" : "0") + "\nprofile=" + profile +
           "\nsequence=" + std::to_string(command.sequence) + "\n";
}

std::uint64_t nextSequence(const std::string& old) {
    // Leading blanks and a sign, as strtoull reads them: it would turn -1 into the largest
    // number, whose successor wraps to 0.
    const std::size_t start = old.find_first_not_of(" \t\n\v\f\r");
    if (start != std::string::npos && old[start] == '-')
        return 1;
    errno = 0;
    const unsigned long long value = std::strtoull(old.c_str(), nullptr, 10);
    // 0 would tell the layer to take the next number itself, so a value without a successor
    // in 64 bits starts the count again.
    if (errno == ERANGE || value == UINT64_MAX)
        return 1;
    return value + 1;
}

std::optional<HookStatus> readStatus(int pid) {
    const std::map<std::string, std::string> kv = readKvFile(statusPath(pid));
    if (kv.empty())
        return std::nullopt;
    return hookStatusFromKv(pid, kv);
}

std::vector<HookStatus> listHooked() {
    std::vector<HookStatus> list;
    const fs::path dir = runtimeDir();
    if (dir.empty())
        return list;
    for (const PidFile& file : pidFilesIn(dir, "", ".status")) {
        if (processGone(file.pid)) {
            std::error_code ignored;
            fs::remove(statusPath(file.pid), ignored);
            fs::remove(commandPath(file.pid), ignored);
            continue;
        }
        if (std::optional<HookStatus> status = readStatus(file.pid))
            list.push_back(std::move(*status));
    }
    return list;
}

bool sendCommand(int pid, HookCommand& command) {
    const fs::path target = commandPath(pid);
    if (target.empty())
        return false;
    if (command.sequence == 0)
        command.sequence = nextSequence(valueOf(readKvFile(target), "sequence"));
    removeStaleTemporaries(target, ".tmp");
    // The writer's pid in the temporary name keeps the desktop and the command-line program
    // from ever sharing one.
    return writeFileAtomically(target, temporaryPathFor(target, ".tmp"), commandText(command)).ok();
}

} // namespace corvane

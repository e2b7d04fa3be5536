#include "control/atomic_write.h"

#include "control/pid_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane {

namespace {

std::error_code lastError() {
    return std::error_code(errno, std::system_category());
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename itself durable; a failure here does not undo the replacement.
void syncDirectory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

AtomicWriteResult writeFileAtomically(const std::filesystem::path& target,
                                      const std::filesystem::path& temporary,
                                      std::string_view bytes,
                                      std::optional<mode_t> mode,
                                      FailedTemporary onFailure) {
    AtomicWriteResult result;
    // A temporary left by an earlier failure, or a link planted under its name, goes first;
    // O_EXCL|O_NOFOLLOW then refuses anything that appears in between.
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.failed = AtomicWriteStep::open;
        result.error = lastError();
        return result;
    }

    bool written = writeAll(fd, bytes);
    if (written && mode && ::fchmod(fd, *mode) != 0)
        written = false;
    // Without the flush a crash after the rename can leave an empty file under the target name.
    if (written && ::fsync(fd) != 0)
        written = false;
    std::error_code writeError = written ? std::error_code() : lastError();
    if (::close(fd) != 0 && written) {
        written = false;
        writeError = lastError();
    }
    if (!written) {
        if (onFailure == FailedTemporary::remove)
            ::unlink(temporary.c_str());
        result.failed = AtomicWriteStep::write;
        result.error = writeError;
        return result;
    }

    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        result.failed = AtomicWriteStep::rename;
        result.error = lastError();
        if (onFailure == FailedTemporary::remove)
            ::unlink(temporary.c_str());
        return result;
    }
    syncDirectory(target.parent_path());
    return result;
}

std::filesystem::path temporaryPathFor(const std::filesystem::path& target,
                                       std::string_view suffix) {
    std::string name = target.string();
    name += suffix;
    name += std::to_string(::getpid());
    return name;
}

void removeStaleTemporaries(const std::filesystem::path& target, std::string_view suffix) {
    const std::string prefix = target.filename().string() + std::string(suffix);
    for (const PidFile& file : filesOfGoneProcesses(target.parent_path(), prefix, ""))
        ::unlink(file.path.c_str());
}

} // namespace corvane

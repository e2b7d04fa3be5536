/*
 * Opens the path once and makes each check on that descriptor, so a name swapped after the open
 * cannot change which file is read. A failure replaces the whole result, which drops the bytes
 * gathered so far. The stamp is a separate look by name and may describe another file than a read
 * beside it.
 */
#include "control/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

FileReadResult failure(FileReadStep step, int error) {
    FileReadResult result;
    result.failed = step;
    result.error = error;
    return result;
}

} // namespace

FileReadResult
readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, FileLinks links) {
    // O_NOCTTY keeps a terminal at the path from becoming the controlling one; O_CLOEXEC keeps the
    // descriptor from programs this process executes.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (links == FileLinks::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return failure(FileReadStep::open, errno);

    struct stat st {};

    FileReadResult result;
    if (::fstat(fd, &st) != 0) {
        result = failure(FileReadStep::status, errno);
    } else if (!S_ISREG(st.st_mode)) {
        result = failure(FileReadStep::notRegular, 0);
    } else if (static_cast<std::size_t>(st.st_size) > maxBytes) {
        result = failure(FileReadStep::tooLarge, 0);
    } else {
        // Read to the end whatever the size said: the file may have grown since fstat, and
        // files under /proc report none.
        std::string& bytes = result.bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result = failure(FileReadStep::read, errno);
                break;
            }
            if (n == 0)
                break;
            // Checked before appending, so bytes never outgrows maxBytes: with a limit of 100000,
            // a read of 65536 fits, and 40000 more would make 105536 and fails.
            if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
                result = failure(FileReadStep::tooLarge, 0);
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

FileStamp fileStamp(const std::filesystem::path& path) {
    struct stat st {};

    // When stat fails the defaults are returned, so two stamps of a missing file compare equal.
    FileStamp stamp;
    if (::stat(path.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedSeconds = st.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = st.st_mtim.tv_nsec;
    stamp.changedSeconds = st.st_ctim.tv_sec;
    stamp.changedNanoseconds = st.st_ctim.tv_nsec;
    return stamp;
}

} // namespace corvane

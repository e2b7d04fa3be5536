// Reading a small file that another process or user may have put in place: only a regular
// file, at most a given size, opened without blocking (a FIFO under the name would hang the
// reader) and, where asked, without following a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

enum class FileLinks {
    follow,
    refuse, // a symbolic link at the path itself fails to open
};

enum class FileReadStep {
    none,       // success
    open,       // the file could not be opened (missing, no rights, a refused link)
    status,     // its status could not be read
    notRegular, // a directory, FIFO, device or socket
    tooLarge,   // more than the limit, whether its size says so or the bytes do
    read,       // reading failed
};

struct FileReadResult {
    std::string bytes; // the whole file on success, empty otherwise
    FileReadStep failed = FileReadStep::none;
    int error = 0; // errno of the failed open, status or read

    bool ok() const { return failed == FileReadStep::none; }
};

// Reads the whole file when it is a regular file of at most maxBytes. Files that report no
// size (those under /proc) are read to their end, within the same limit.
FileReadResult readRegularFile(const std::filesystem::path& path,
                               std::size_t maxBytes,
                               FileLinks links = FileLinks::follow);

// What stat says about a file, to notice that another program changed or replaced it: a write
// in place changes its size or times, a rename over it its inode. Links are followed.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    // Seconds and nanoseconds apart: a date far in the future (a file touched to the year 3000)
    // holds more nanoseconds than an int64 does.
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

// exists false when the path cannot be stat'ed (missing, or no rights on a directory above).
FileStamp fileStamp(const std::filesystem::path& path);

} // namespace corvane

// Replacing a file that other processes read, so that a reader sees the old or the new
// content and never a partial file, even after a crash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvane {

enum class AtomicWriteStep {
    none,   // success
    open,   // the temporary file could not be created
    write,  // writing, changing the mode, flushing to disk or closing failed
    rename, // the temporary file could not be moved over the target
};

struct AtomicWriteResult {
    AtomicWriteStep failed = AtomicWriteStep::none;
    std::error_code error; // the system's error of the failed step

    bool ok() const { return failed == AtomicWriteStep::none; }
};

// What becomes of the temporary file when writing or renaming it fails.
enum class FailedTemporary {
    remove,
    keep, // left with whatever was written; the next write removes it before starting
};

// Writes bytes to temporary (which must be in the target's directory for the rename to be
// atomic) and renames it over target. The temporary is created fresh (any file or link of that
// name is removed first, then O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600), so a planted link
// cannot redirect the write; it is flushed to disk before the rename. mode, when given,
// replaces 0600 before the rename. On failure target is untouched.
AtomicWriteResult writeFileAtomically(const std::filesystem::path& target,
                                      const std::filesystem::path& temporary,
                                      std::string_view bytes,
                                      std::optional<mode_t> mode = std::nullopt,
                                      FailedTemporary onFailure = FailedTemporary::remove);

// target's text followed by suffix and this process's id, beside target: writers in different
// processes never share a temporary file.
std::filesystem::path temporaryPathFor(const std::filesystem::path& target,
                                       std::string_view suffix);

// Removes the temporaries of temporaryPathFor(target, suffix) beside target whose writing
// process no longer runs: a writer killed between creating its temporary and the rename
// leaves it behind, and no later write uses that name again. Errors are ignored.
void removeStaleTemporaries(const std::filesystem::path& target, std::string_view suffix);

} // namespace corvane

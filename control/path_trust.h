// Whether a directory is one that no other user can change, swap or reach into, judged over
// the whole way to it: every directory above it and every symbolic link on the way. Files that
// other programs load from there (KWin scripts) or that must stay ours (the window lock) are
// created relative to a descriptor of the checked directory, never through its path again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace corvane {

// Owners whose names and links no other user can have put in place: the user and root.
inline bool trustedOwner(uid_t owner, uid_t uid) {
    return owner == uid || owner == 0;
}

// Links followed in one walk before it gives up, as the kernel does (ELOOP).
inline constexpr int kMaxLinksInWalk = 40;

// What lstat (or fstat of a descriptor opened without following links) says about one name.
struct PathRecord {
    uid_t owner = 0;
    mode_t mode = 0; // file type and permission bits, as st_mode
};

// One name of a path, looked up in a directory during the walk from / down. A symbolic link is
// a step of its own; the names of its target follow it, from / again for an absolute target.
struct PathStep {
    PathRecord directory; // where the name was looked up
    PathRecord entry;     // what the name is there
    std::string path;     // the entry's path as walked, for messages
};

// The rule, over the steps of a walk that ends at a directory. Each directory looked in must
// belong to uid or root and be writable by no one else, except a sticky one, which counts only
// for entries of uid or root (others cannot rename or remove those). Each link on the way must
// belong to uid or root. The last entry must be a directory of uid's own that no one else may
// write. Returns why the walk fails the rule, or an empty text when it passes.
std::string untrustedBecause(std::span<const PathStep> steps, uid_t uid);

// An open directory that passed the rule; moves, and closes its descriptor at the end.
class TrustedDirectory {
public:
    TrustedDirectory() = default;
    ~TrustedDirectory();
    TrustedDirectory(TrustedDirectory&& other) noexcept;
    TrustedDirectory& operator=(TrustedDirectory&& other) noexcept;
    TrustedDirectory(const TrustedDirectory&) = delete;
    TrustedDirectory& operator=(const TrustedDirectory&) = delete;

    bool ok() const { return descriptor >= 0; }

    // An O_PATH descriptor of the directory: for openat, unlinkat and the like.
    int fd() const { return descriptor; }

    // The directory's path with every link resolved, as the walk found it; empty unless ok().
    const std::filesystem::path& path() const { return resolved; }

    // Why the directory is not usable (unless ok()).
    const std::string& problem() const { return why; }

private:
    friend TrustedDirectory openTrustedDirectory(const std::filesystem::path& path, uid_t uid);

    int descriptor = -1;
    std::filesystem::path resolved;
    std::string why;
};

// Walks path from / (a relative path from the current directory), opening each name without
// following links and following each link by hand, and checks the walk with untrustedBecause.
TrustedDirectory openTrustedDirectory(const std::filesystem::path& path, uid_t uid);

// The same for the calling process's real user id.
TrustedDirectory openTrustedDirectory(const std::filesystem::path& path);

} // namespace corvane

/*
 * Resolves a path one component at a time to the name a write should replace, following a symbolic
 * link only when its owner and the directory holding it pass the ownership rule. pathForWriting
 * keeps the part already walked in resolved and the part still to walk in a queue. A followed link
 * puts the components of its target at the front of that queue, so they go through the same
 * checks.
 */
#include "control/write_links.h"

#include "control/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The components of path after its root, in order, to be walked.
void pushFront(std::deque<fs::path>& rest, const fs::path& path) {
    std::deque<fs::path> parts;
    for (const fs::path& part : path.relative_path())
        parts.push_back(part);
    // Goes before what is left of the walk: with c still to come, a link to a/b leaves a, b, c.
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

} // namespace

bool mayFollowLinkForWriting(uid_t linkOwner, uid_t dirOwner, mode_t dirMode, uid_t uid) {
    if (trustedOwner(dirOwner, uid) && (dirMode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (dirMode & S_ISVTX) != 0 && trustedOwner(linkOwner, uid);
}

std::optional<fs::path> pathForWriting(const fs::path& path) {
    const uid_t uid = ::geteuid();
    // Every component of resolved exists and is no link, so ".." may be taken lexically.
    fs::path resolved = path.root_path();
    std::deque<fs::path> rest;
    pushFront(rest, path);
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part == "." || part.empty())
            continue;
        if (part == "..") {
            // A relative path that has climbed above its start keeps its ".." parts, so ../../x is
            // not shortened to x; at the root, ".." stays at the root.
            if (resolved.empty() || resolved.filename() == "..")
                resolved /= part;
            else if (resolved != resolved.root_path())
                resolved = resolved.parent_path();
            continue;
        }
        const fs::path candidate = resolved / part;

        struct stat entry {};

        if (::lstat(candidate.c_str(), &entry) != 0) {
            // Missing, to be created: nothing below it can be a link yet.
            resolved = candidate;
            for (const fs::path& missing : rest)
                resolved /= missing;
            break;
        }
        if (!S_ISLNK(entry.st_mode)) {
            resolved = candidate;
            continue;
        }

        struct stat dir {};

        // stat of an empty name fails, so the start of a relative path is asked for as ".".
        const fs::path dirPath = resolved.empty() ? fs::path(".") : resolved;
        const bool trusted = ::stat(dirPath.c_str(), &dir) == 0 &&
                             mayFollowLinkForWriting(entry.st_uid, dir.st_uid, dir.st_mode, uid);
        if (!trusted) {
            if (!rest.empty())
                return std::nullopt;
            return candidate;
        }
        if (++links > kMaxLinksInWalk)
            return path;
        std::error_code ec;
        const fs::path next = fs::read_symlink(candidate, ec);
        if (ec)
            return candidate;
        // A relative target continues from the directory that holds the link, which resolved still
        // names.
        if (next.is_absolute())
            resolved = next.root_path();
        pushFront(rest, next);
    }
    return resolved;
}

} // namespace corvane

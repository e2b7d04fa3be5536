/*
 * Walks a path from / one name at a time on open descriptors, records what each look-up saw, and
 * judges the whole record at the end. openTrustedDirectory keeps the directories it stands in on a
 * WalkStack and the names still to visit in a queue, into which the targets of links are spliced.
 * Each look-up adds a PathStep. Only when untrustedBecause finds nothing against the finished list
 * does the top descriptor leave the stack for the result; every other way out returns a reason and
 * no descriptor.
 */
#include "control/path_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool writableByOthers(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string parentOf(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "/" : parent;
}

// Why a name may not be taken from this directory, or an empty text.
std::string lookUpRefused(const PathStep& step, uid_t uid) {
    const PathRecord& dir = step.directory;
    if (!S_ISDIR(dir.mode))
        return parentOf(step.path) + " is not a directory";
    if (!trustedOwner(dir.owner, uid))
        return parentOf(step.path) + " belongs to another user";
    // A root-owned directory of mode 1777 passes the sticky test, and then the entry's owner
    // decides: for uid 1000, an entry of 1000 or 0 goes on and one of 1001 is refused.
    if (writableByOthers(dir.mode)) {
        if ((dir.mode & S_ISVTX) == 0)
            return parentOf(step.path) + " is writable by other users";
        if (!trustedOwner(step.entry.owner, uid))
            return step.path + " belongs to another user, in a directory other users can write";
    }
    // Only the link's owner counts, as Linux does not use a link's permission bits. Where it leads
    // is judged by the steps that follow it.
    if (S_ISLNK(step.entry.mode))
        return trustedOwner(step.entry.owner, uid)
                   ? std::string()
                   : "the link " + step.path + " belongs to another user";
    if (!S_ISDIR(step.entry.mode))
        return step.path + " is not a directory";
    if (!trustedOwner(step.entry.owner, uid))
        return step.path + " belongs to another user";
    return {};
}

// Empty names vanish, so "/a//b/" gives a and b; whether the text was absolute is lost, and the
// caller has to look at the first character itself. After the last slash find returns npos, which
// min cuts to the size, so the next at lies past the end and stops the loop.
std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The target of the link open as fd (O_PATH | O_NOFOLLOW); empty when it cannot be read.
std::string linkTarget(int fd) {
    std::string target(4096, '\0');
    // The empty name makes readlinkat read the link behind fd itself, the same one whose owner was
    // recorded. A result that fills all 4096 bytes may be cut short and counts as unreadable.
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

struct OpenDirectory {
    int fd = -1;
    PathRecord record;
    std::string path;
};

// The directories the walk stands in, / first; their descriptors close with it unless taken.
class WalkStack {
public:
    ~WalkStack() {
        for (const OpenDirectory& dir : dirs)
            ::close(dir.fd);
    }

    std::vector<OpenDirectory> dirs;

    void pop() {
        ::close(dirs.back().fd);
        dirs.pop_back();
    }

    // The caller owns the returned descriptor. The entry is dropped without a close, so the
    // destructor no longer reaches it.
    int takeTop() {
        const int fd = dirs.back().fd;
        dirs.pop_back();
        return fd;
    }
};

PathRecord recordOf(const struct stat& st) {
    return PathRecord{.owner = st.st_uid, .mode = st.st_mode};
}

std::string errorText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

} // namespace

std::string untrustedBecause(std::span<const PathStep> steps, uid_t uid) {
    if (steps.empty())
        return "no directory";
    for (const PathStep& step : steps) {
        std::string refused = lookUpRefused(step, uid);
        if (!refused.empty())
            return refused;
    }
    const PathStep& last = steps.back();
    if (!S_ISDIR(last.entry.mode))
        return last.path + " is not a directory";
    // Stricter than for the directories on the way: root may own those, but a root-owned last
    // directory fails for uid 1000.
    if (last.entry.owner != uid)
        return last.path + " belongs to another user";
    if (writableByOthers(last.entry.mode))
        return last.path + " is writable by other users";
    return {};
}

TrustedDirectory::~TrustedDirectory() {
    if (descriptor >= 0)
        ::close(descriptor);
}

// The source keeps -1, so its destructor closes nothing and its ok() turns false.
TrustedDirectory::TrustedDirectory(TrustedDirectory&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)),
      resolved(std::move(other.resolved)),
      why(std::move(other.why)) {}

TrustedDirectory& TrustedDirectory::operator=(TrustedDirectory&& other) noexcept {
    if (this != &other) {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = std::exchange(other.descriptor, -1);
        resolved = std::move(other.resolved);
        why = std::move(other.why);
    }
    return *this;
}

TrustedDirectory openTrustedDirectory(const fs::path& path, uid_t uid) {
    TrustedDirectory result;
    if (path.empty()) {
        result.why = "no directory";
        return result;
    }
    std::string text = path.string();
    if (!path.is_absolute()) {
        const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) {
            result.why = errorText("cannot tell the current directory", errno);
            return result;
        }
        // The current directory's own path is walked from / too, so the directories above it are
        // judged like the rest.
        text = std::string(cwd.get()) + "/" + text;
    }

    WalkStack stack;
    {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);

        struct stat st {};

        if (root < 0 || ::fstat(root, &st) != 0) {
            // The message is built before the close, which could change errno.
            result.why = errorText("cannot open /", errno);
            if (root >= 0)
                ::close(root);
            return result;
        }
        stack.dirs.push_back({root, recordOf(st), "/"});
    }

    const std::vector<std::string> given = namesOf(text);
    std::deque<std::string> names(given.begin(), given.end());
    std::vector<PathStep> steps;
    bool atLastStep = true; // the walk stands in the entry of the last step
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == ".")
            continue;
        // Returns to the directory the walk came through, and stays put at /. No step is added,
        // because the look-ups that led there are already recorded.
        if (name == "..") {
            if (stack.dirs.size() > 1)
                stack.pop();
            atLastStep = false;
            continue;
        }
        const OpenDirectory& here = stack.dirs.back();
        const std::string entryPath = (fs::path(here.path) / name).string();
        // O_PATH needs no read permission on the entry and, with O_NOFOLLOW, yields a link itself.
        // The status and the later look-ups both use this descriptor, so a rename in between
        // cannot swap the directory that was recorded.
        const int fd = ::openat(here.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            result.why = errorText("cannot open " + entryPath, errno);
            return result;
        }

        struct stat st {};

        if (::fstat(fd, &st) != 0) {
            result.why = errorText("cannot read the status of " + entryPath, errno);
            ::close(fd);
            return result;
        }
        // here points into stack.dirs, so its record is copied before a pop or push_back below can
        // invalidate it.
        steps.push_back({here.record, recordOf(st), entryPath});
        if (S_ISLNK(st.st_mode)) {
            const std::string target = linkTarget(fd);
            ::close(fd);
            if (target.empty() || ++links > kMaxLinksInWalk) {
                result.why = "cannot follow the link " + entryPath;
                return result;
            }
            const std::vector<std::string> parts = namesOf(target);
            // Target names go ahead of those left: if /a links to b/c, then /a/d continues with b,
            // c, d. A relative target starts in the directory holding the link, which is still the
            // top of the stack.
            names.insert(names.begin(), parts.begin(), parts.end());
            if (target.front() == '/') {
                while (stack.dirs.size() > 1)
                    stack.pop();
            }
            atLastStep = false;
            continue;
        }
        // The stack top is now the parent of this entry, but it is never handed out, because the
        // step just added fails the rule.
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd); // the rule names it
            atLastStep = true;
            break;
        }
        stack.dirs.push_back({fd, recordOf(st), entryPath});
        atLastStep = true;
    }
    // A walk that ends after ".." or a link to "." stands in a directory it looked up earlier:
    // that look-up is the last step again, so the rule judges where the walk really is.
    if (!atLastStep || steps.empty()) {
        // For /a/b/.. the last step is b while the walk stands in /a, so a step for /a, looked up
        // in /, is added. / has no parent, and its own record serves as both.
        const OpenDirectory& top = stack.dirs.back();
        const PathRecord parent =
            stack.dirs.size() > 1 ? stack.dirs[stack.dirs.size() - 2].record : top.record;
        steps.push_back({parent, top.record, top.path});
    }

    result.why = untrustedBecause(steps, uid);
    if (!result.why.empty())
        return result;
    // The path is read first, since takeTop removes the entry that holds it.
    result.resolved = stack.dirs.back().path;
    result.descriptor = stack.takeTop();
    return result;
}

TrustedDirectory openTrustedDirectory(const fs::path& path) {
    return openTrustedDirectory(path, ::getuid());
}

} // namespace corvane

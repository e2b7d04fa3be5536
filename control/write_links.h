// Which symbolic links a program may follow when it writes through them. Another user who can
// change a link can point it at any of our files, so a write follows a link only where no one
// else could have put it: the same rule the kernel applies with protected_symlinks, which
// many machines leave off.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvane {

// Whether a link owned by linkOwner, in a directory owned by dirOwner with mode dirMode, may
// be followed for writing as uid: the directory is one no other user can write (owned by uid
// or root, without group or other write bits), or it is sticky and the link belongs to uid or
// root (others can then neither move it nor put their own under its name).
bool mayFollowLinkForWriting(uid_t linkOwner, uid_t dirOwner, mode_t dirMode, uid_t uid);

// The name a write to path should replace, found by following the links on the way (in any
// component) as long as mayFollowLinkForWriting allows. A last component that is a link the
// rule refuses is the result itself: replacing that name writes nothing outside its
// directory. A refused link before the last component gives none, since nothing can be
// written below it without following it. A chain longer than the system's limit of 40 links
// (a loop) gives path unchanged. Missing components end the walk; the rest is appended as it
// is. A relative path stays relative to the current directory.
std::optional<std::filesystem::path> pathForWriting(const std::filesystem::path& path);

} // namespace corvane

/*
 * Looks accounts up in the password database, creates missing ones through useradd, and turns the
 * uid and gid found there into a setpriv command prefix. An account that already exists is
 * returned before the root check and the lock, so only creation needs either.
 */
#include "tests/support/local_users.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::test {
namespace {

bool lookUp(const std::string& name, LocalUser& user) {
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr)
        return false;
    // getpwnam returns static storage that a later call may overwrite, so the fields are copied
    // out here.
    user.name = name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.home = entry->pw_dir;
    return true;
}

} // namespace

LocalUser localUser(std::string_view role) {
    const std::string name = "corvane-" + std::string(role);
    LocalUser user;
    if (lookUp(name, user))
        return user;
    if (geteuid() != 0) {
        ADD_FAILURE() << "cannot make the local user " << name << ": the tests do not run as root";
        return user;
    }
    // useradd takes its own lock on /etc/passwd but fails instead of waiting for it, so test
    // processes making accounts at the same time take turns here.
    const int lock = open("/run/corvane-test-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    // Another process may have made the account while this one waited for the lock, and useradd
    // fails on an existing name.
    if (!lookUp(name, user)) {
        const ProcessResult made = runCapture({"useradd", "-m", "-s", "/bin/sh", name});
        if (made.status != 0 || !lookUp(name, user))
            ADD_FAILURE() << "useradd " << name << " failed (" << made.status << "): " << made.err;
    }
    if (lock >= 0)
        close(lock);
    return user;
}

std::vector<std::string> asUser(const LocalUser& user, std::vector<std::string> argv) {
    // For uid 1001 this gives --reuid=1001; the closing "--" keeps setpriv from reading options in
    // argv as its own.
    std::vector<std::string> full = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid), "--init-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

} // namespace corvane::test

#pragma once

// Local user accounts for attacks on shared directories: a victim and an attacker that are
// neither root nor each other. The accounts are made once per machine and kept.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The account "corvane-<role>" (made with useradd -m when it is missing). Fails the calling
// test with the reason when it cannot be made, for example when the tests do not run as root.
// Safe to call from several test processes at once.
LocalUser localUser(std::string_view role);

// argv run as that user (setpriv with the user's own groups).
std::vector<std::string> asUser(const LocalUser& user, std::vector<std::string> argv);

} // namespace corvane::test

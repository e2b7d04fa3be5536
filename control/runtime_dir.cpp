#include "control/runtime_dir.h"

#include "control/path_trust.h"
#include "control/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path tmpRuntimeDir(uid_t uid) {
    return fs::path("/tmp") / ("corvane-" + std::to_string(uid));
}

fs::path fallbackRuntimeDir() {
    return homeDir() / ".cache/corvane/run";
}

// A directory only this user can enter: anything else could be a place another user
// prepared to read our commands or feed us status files.
bool isPrivateDir(const fs::path& dir, uid_t uid) {
    struct stat st {};

    if (::lstat(dir.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

} // namespace

fs::path computeRuntimeDir() {
    fs::path fromEnv = envPath("CORVANE_RUNTIME_DIR");
    if (!fromEnv.empty())
        return fromEnv;
    return computePrivateRuntimeDir();
}

fs::path computePrivateRuntimeDir() {
    const uid_t uid = ::getuid();
    const fs::path tmpDir = tmpRuntimeDir(uid);
    ::mkdir(tmpDir.c_str(), 0700);
    if (isPrivateDir(tmpDir, uid))
        return tmpDir;

    const fs::path fallback = fallbackRuntimeDir();
    std::error_code ec;
    fs::create_directories(fallback, ec);

    // Tightened only when it is really our own directory: a chmod through a planted link would
    // change the permissions of whatever it points at.
    struct stat st {};

    if (::lstat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
        ::chmod(fallback.c_str(), 0700);
    if (isPrivateDir(fallback, uid) && openTrustedDirectory(fallback, uid).ok())
        return fallback;
    return {};
}

fs::path runtimeDir() {
    static const fs::path dir = computeRuntimeDir();
    return dir;
}

std::string noRuntimeDirText() {
    return "no private runtime directory: neither " + tmpRuntimeDir(::getuid()).string() + " nor " +
           fallbackRuntimeDir().string() +
           " is a directory that only this user can change (CORVANE_RUNTIME_DIR names another)";
}

} // namespace corvane

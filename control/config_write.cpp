#include "control/atomic_write.h"
#include "control/config.h"
#include "control/config_text.h"
#include "control/config_toml.h"
#include "control/write_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvane {

namespace {

constexpr const char* kHeader =
    "# Corvane configuration. The app rewrites this file; edits are kept\n"
    "# as long as they are valid. Game profiles inherit unset keys from [defaults].\n"
    "\n";

constexpr std::size_t kMaxOneLineMatch = 60;

// Config::save, with the permissions a file that does not exist yet is made with (none: 0600).
bool saveConfigText(const Config& config,
                    const std::filesystem::path& path,
                    std::optional<mode_t> newFileMode,
                    std::string& error);

bool profileTextIsValid(const Profile& profile, bool withIdentity) {
    if (!isValidUtf8(profile.frame_gen_gpu))
        return false;
    if (!withIdentity)
        return true;
    if (!isValidUtf8(profile.name))
        return false;
    return std::all_of(profile.match.begin(), profile.match.end(),
                       [](const std::string& entry) { return isValidUtf8(entry); });
}

// The profile's name for a message, with bytes beyond ASCII shown as '?' when it is not UTF-8.
std::string printableName(const std::string& name) {
    if (isValidUtf8(name))
        return name;
    std::string shown = name;
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    }
    return shown;
}

// Sets the error and returns false when the profile holds text the reader would reject.
bool checkProfileText(const Profile& profile, bool withIdentity, std::string& error) {
    if (profileTextIsValid(profile, withIdentity))
        return true;
    error = "profile \"" + printableName(profile.name) + "\" holds text that is not valid UTF-8";
    return false;
}

} // namespace

toml::ordered_value profileToToml(const Profile& profile, bool withIdentity) {
    toml::ordered_value table(toml::ordered_table{});
    if (withIdentity) {
        table["name"] = profile.name;
        toml::ordered_value match(toml::ordered_array{});
        // One line while the quoted entries and their ", " separators take at most 60
        // characters, the library's multi-line layout beyond. The library's own guess counts
        // two characters more per entry, so the choice is made here.
        std::size_t width = 0;
        for (const std::string& entry : profile.match) {
            toml::ordered_value element(entry);
            width += toml::format(element).size() + (match.as_array().empty() ? 0 : 2);
            match.as_array().push_back(std::move(element));
        }
        match.as_array_fmt().fmt =
            width > kMaxOneLineMatch ? toml::array_format::multiline : toml::array_format::oneline;
        table["match"] = std::move(match);
    }
    table["frame_gen"] = profile.frame_gen;
    table["multiplier"] = profile.multiplier;
    table["flow_scale"] = profile.flow_scale;
    table["performance_mode"] = profile.performance_mode;
    table["hdr"] = profile.hdr;
    table["present_mode"] = presentModeKey(profile.present_mode);
    table["adaptive"] = profile.adaptive;
    table["max_multiplier"] = profile.max_multiplier;
    table["min_base_fps"] = profile.min_base_fps;
    table["frame_gen_gpu"] = profile.frame_gen_gpu;
    table["display_on_frame_gen_gpu"] = profile.display_on_frame_gen_gpu;
    table["scaling"] = scalingModeKey(profile.scaling);
    table["render_scale"] = profile.render_scale;
    table["sharpness"] = profile.sharpness;
    table["fullscreen_on_hook"] = profile.fullscreen_on_hook;
    return table;
}

std::string formatConfig(const Config& config) {
    toml::ordered_value root(toml::ordered_table{});
    root["version"] = 1;
    root["hook_mode"] = config.hook_mode == HookMode::launch ? "launch" : "click";
    root["hook_delay"] = config.hook_delay;
    root["defaults"] = profileToToml(config.defaults, false);
    toml::ordered_array gameArray;
    for (const Profile& game : config.games)
        gameArray.push_back(profileToToml(game, true));
    root["game"] = std::move(gameArray);
    // An empty list comes out as game = [] among the root keys, a full one as [[game]] blocks.
    root["game"].as_array_fmt().fmt = toml::array_format::array_of_tables;
    return kHeader + toml::format(root);
}

std::filesystem::path configWriteTarget(const std::filesystem::path& path) {
    // Behind a link another user could have changed nothing can be written without following
    // it: the empty path makes the write fail.
    return pathForWriting(path).value_or(std::filesystem::path());
}

bool keepConfigBackup(const std::filesystem::path& path,
                      std::string& backup,
                      std::string& error,
                      std::filesystem::path* movedFrom) {
    backup.clear();
    if (movedFrom != nullptr)
        movedFrom->clear();

    // The copy is of the name the save replaces, reached through trusted links only. A link
    // there that the save replaces rather than follows holds nothing of the user's to keep, and
    // following it could make the copy a second name of whatever file another user chose.
    const std::filesystem::path file = configWriteTarget(path);

    struct stat entry {};

    if (file.empty() || ::lstat(file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
        return true;
    // Whoever else can write the file's directory may swap the name between the look above
    // and the link or rename below: what was linked or moved must be the file looked at.
    const auto isTheFileLookedAt = [&entry](const std::filesystem::path& name) {
        struct stat now {};

        return ::lstat(name.c_str(), &now) == 0 && now.st_dev == entry.st_dev &&
               now.st_ino == entry.st_ino;
    };
    const std::filesystem::path copy = path.string() + ".bak";
    removeStaleTemporaries(copy, ".tmp");
    const std::filesystem::path temporary = temporaryPathFor(copy, ".tmp");
    ::unlink(temporary.c_str());
    if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, temporary.c_str(), 0) == 0) {
        if (!isTheFileLookedAt(temporary)) {
            ::unlink(temporary.c_str());
            error = "cannot keep a copy of " + file.string() + ": it was replaced meanwhile";
            return false;
        }
        const bool renamed = ::rename(temporary.c_str(), copy.c_str()) == 0;
        // Also after a rename: when the copy is a link of the same file already (a save that
        // did not follow its copy), rename succeeds and leaves both names in place.
        ::unlink(temporary.c_str());
        if (!renamed) {
            error = "cannot write " + copy.string();
            return false;
        }
        backup = copy.string();
        return true;
    }
    // No hard links here (or the file lies behind a link on another file system): the file
    // moves aside within its own directory, where a rename always stays on one file system.
    const std::filesystem::path moved = file.string() + ".bak";
    if (::rename(file.c_str(), moved.c_str()) != 0) {
        error = "cannot write " + copy.string();
        return false;
    }
    if (!isTheFileLookedAt(moved)) {
        ::rename(moved.c_str(), file.c_str());
        error = "cannot keep a copy of " + file.string() + ": it was replaced meanwhile";
        return false;
    }
    backup = moved.string();
    if (movedFrom != nullptr)
        *movedFrom = file;
    return true;
}

bool saveConfigKeepingCopy(const Config& config,
                           const std::filesystem::path& path,
                           std::string& backup,
                           std::string& error) {
    if (!config.savable(error))
        return false;
    std::filesystem::path movedFrom;
    if (!keepConfigBackup(path, backup, error, &movedFrom))
        return false;
    if (movedFrom.empty())
        return config.save(path, error);

    // The file itself went aside: the new one takes its user's permissions, and when it cannot
    // be written the old one comes back, so the next start does not show defaults unannounced.
    struct stat old {};

    std::optional<mode_t> mode;
    if (::stat(backup.c_str(), &old) == 0)
        mode = old.st_mode & 0777;
    if (saveConfigText(config, path, mode, error))
        return true;
    if (::rename(backup.c_str(), movedFrom.c_str()) != 0)
        error += "; the old file stays at " + backup;
    backup.clear();
    return false;
}

bool Config::savable(std::string& error) const {
    if (!checkProfileText(defaults, false, error))
        return false;
    for (const Profile& game : games) {
        if (!checkProfileText(game, true, error))
            return false;
    }
    return true;
}

bool Config::save(const std::filesystem::path& path, std::string& error) const {
    return saveConfigText(*this, path, std::nullopt, error);
}

namespace {

bool saveConfigText(const Config& config,
                    const std::filesystem::path& path,
                    std::optional<mode_t> newFileMode,
                    std::string& error) {
    // Refused before anything is written, so the file on disk stays readable.
    if (!config.savable(error))
        return false;

    std::string text;
    try {
        text = formatConfig(config);
    } catch (const std::exception& e) {
        // Only an allocation failure can get here; the file is left alone.
        error = e.what();
        return false;
    }

    // Written beside the end of a chain of links, where the rename replaces the real file; a
    // link that another user could have changed is not followed but replaced.
    const std::filesystem::path target = configWriteTarget(path);
    if (target.empty()) {
        error = "cannot write " + path.string() +
                ": a directory on the way is a link that other users can change";
        return false;
    }
    // A missing directory is created; when that fails the open below reports it.
    std::error_code ignored;
    std::filesystem::create_directories(target.parent_path(), ignored);

    removeStaleTemporaries(target, ".tmp");
    const std::filesystem::path temporary = temporaryPathFor(target, ".tmp");
    // A user's own permissions on the file survive the save; a new file is private unless the
    // caller knows the permissions of the file it replaces. Behind a link that is replaced
    // rather than followed, only the mode of a file of the user's own is kept: another user's
    // file says nothing about who may read this one.
    std::optional<mode_t> mode = newFileMode;

    struct stat old {};

    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_uid == ::geteuid())
        mode = old.st_mode & 0777;
    // A temporary left by a failed write stays beside the file until the next save. One that
    // could not be renamed (a directory in the file's place) would stay for good: it goes.
    const AtomicWriteResult result =
        writeFileAtomically(target, temporary, text, mode, FailedTemporary::keep);
    if (result.failed == AtomicWriteStep::rename)
        ::unlink(temporary.c_str());
    switch (result.failed) {
    case AtomicWriteStep::none:
        return true;
    case AtomicWriteStep::open:
        error = "cannot write " + temporary.string();
        return false;
    case AtomicWriteStep::write:
        error = "write failed for " + temporary.string();
        return false;
    case AtomicWriteStep::rename:
        error = result.error.message();
        return false;
    }
    return false;
}

} // namespace

} // namespace corvane

// The configuration in memory: hook settings, the Default profile and the game profiles,
// mirroring the keys of the configuration file that both programs and the in-game layer read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class HookMode : std::int32_t {
    click = 0,
    launch = 1,
};

enum class PresentMode : std::int32_t {
    fifo = 0,
    fifoRelaxed = 1,
    mailbox = 2,
    immediate = 3,
};

enum class ScalingMode : std::int32_t {
    off = 0,
    fsr1 = 1,
    integer = 2,
    nearest = 3,
    bilinear = 4,
};

struct EnumEntry {
    std::int32_t value;
    const char* key;   // the word in the file
    const char* label; // the text shown to the user
};

extern const std::span<const EnumEntry> presentModeTable;
extern const std::span<const EnumEntry> scalingModeTable;

// "?" for a value without a row.
const char* enumKey(std::span<const EnumEntry> table, std::int32_t value);
const char* enumLabel(std::span<const EnumEntry> table, std::int32_t value);
// Exact, case-sensitive match on the key column; false leaves value untouched.
bool enumValue(std::span<const EnumEntry> table, std::string_view key, std::int32_t& value);

const char* presentModeKey(PresentMode mode);
const char* presentModeLabel(PresentMode mode);
const char* scalingModeKey(ScalingMode mode);
const char* scalingModeLabel(ScalingMode mode);

// Ranges the reader clamps to, shared with the editors so they offer the same bounds.
inline constexpr int kHookDelayMin = 1;
inline constexpr int kHookDelayMax = 60;
inline constexpr int kMultiplierMin = 2;
inline constexpr int kMultiplierMax = 20;
inline constexpr int kMaxMultiplierMin = 2;
inline constexpr int kMaxMultiplierMax = 8;
inline constexpr double kFlowScaleMin = 0.25;
inline constexpr double kFlowScaleMax = 1.0;
inline constexpr double kMinBaseFpsMin = 0.0;
inline constexpr double kMinBaseFpsMax = 240.0;
inline constexpr double kRenderScaleMin = 0.33;
inline constexpr double kRenderScaleMax = 1.0;
inline constexpr double kSharpnessMin = 0.0;
inline constexpr double kSharpnessMax = 1.0;

inline constexpr const char* kDefaultProfileName = "Default";

struct Profile {
    std::string name = kDefaultProfileName;
    std::vector<std::string> match; // executable names that select this profile
    bool frame_gen = true;
    std::int32_t multiplier = 2;
    double flow_scale = 1.0;
    bool performance_mode = false;
    bool hdr = false;
    PresentMode present_mode = PresentMode::fifo;
    bool adaptive = false;
    std::int32_t max_multiplier = 6;
    double min_base_fps = 0.0; // 0 = off
    std::string frame_gen_gpu; // uuidHex of the generating GPU; empty = the game's GPU
    bool display_on_frame_gen_gpu = false;
    ScalingMode scaling = ScalingMode::off;
    double render_scale = 1.0;
    double sharpness = 0.5;
    bool fullscreen_on_hook = true;

    bool operator==(const Profile&) const = default;
};

struct Config {
    HookMode hook_mode = HookMode::click;
    std::int32_t hook_delay = 10; // seconds of the click-to-hook countdown
    Profile defaults;             // always named "Default", never with match entries
    std::vector<Profile> games;   // file order; names non-empty, never "Default"

    // Replaces the file at path atomically. false with the failure text in error; the old
    // file is then left as it was.
    bool save(const std::filesystem::path& path, std::string& error) const;
    // What save checks before it writes anything: false, with the reason, for text it refuses.
    bool savable(std::string& error) const;

    bool operator==(const Config&) const = default;
};

// Reads the configuration file over the defaults. A missing file gives the defaults without an
// error; an unreadable or invalid file gives the defaults with the failure text in *error.
// Content problems never fail: bad values fall back or are clamped. Never throws.
Config loadConfig(const std::filesystem::path& path, std::string* error = nullptr);

// loadConfig's reading of the file's text; name stands for the file in error texts.
Config parseConfig(std::string_view text, const std::string& name, std::string* error = nullptr);

// The text Config::save writes: the header comment, then the TOML document.
std::string formatConfig(const Config& config);

// The file a save replaces: path itself, or the end of its chain of symbolic links (also when
// that end does not exist yet), so a configuration kept elsewhere behind a link stays a link.
// Only links that pathForWriting trusts are followed: a last link that another user could
// have changed is replaced itself, and such a link further up gives the empty path.
std::filesystem::path configWriteTarget(const std::filesystem::path& path);

// Keeps the file a save to path replaces (configWriteTarget) under path + ".bak" (replacing an
// older copy) without reading it: a hard link made under a temporary name and renamed over the
// copy, so its size and its permissions do not matter and a crash leaves the old copy or the
// new one. Where the file system refuses the link, the file itself is renamed to its own name +
// ".bak" (the save that follows writes a new one). When that name is missing or is not a
// regular file (also a link the save replaces rather than follows), there is nothing to copy:
// true with backup empty. false with the failure text in error; path is then untouched.
// movedFrom, when given, receives the file's own path when it was renamed aside, else is empty.
bool keepConfigBackup(const std::filesystem::path& path,
                      std::string& backup,
                      std::string& error,
                      std::filesystem::path* movedFrom = nullptr);

// The save after a failed load: keeps the copy, then saves. Where the copy is the file itself
// renamed aside, the new file gets the old one's permissions, and a failed save puts the old one
// back under its name (backup is then empty). Nothing is moved for a config save refuses.
bool saveConfigKeepingCopy(const Config& config,
                           const std::filesystem::path& path,
                           std::string& backup,
                           std::string& error);

// The configuration after a save that found the file changed since base was read: current (the
// file's new content) with every value that edited changed from base applied to it. Game
// profiles are matched by name, those renamed in edited by their order among the rest; one
// deleted in edited is deleted, one added (or edited and gone from the file) goes after the
// profile that precedes it in edited. When current is base, the result is edited. A name given
// in edited that current gave another profile too stays with edited's profile; the other one is
// renamed, and note (when given) says so, empty otherwise.
Config mergeConfigEdits(const Config& base,
                        const Config& edited,
                        const Config& current,
                        std::string* note = nullptr);

// Whether a match entry selects an executable whose name the caller has lower-cased already.
bool exeNameMatches(std::string_view lowerExeName, std::string_view entry);

} // namespace corvane

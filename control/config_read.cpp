/*
 * Turns the settings file into a Config that is usable whatever the file holds. loadConfig reads
 * the bytes and hands them to parseConfig, which checks the raw text, parses it as TOML and then
 * reads the root keys, the [defaults] table and the [[game]] array. Each game is read on top of
 * the finished defaults, so the defaults have to come first. A key that is missing or of the wrong
 * kind falls back quietly; an error text is set only when the file can't be read, checked or
 * parsed.
 */
#include "control/config.h"
#include "control/config_text.h"
#include "control/config_toml.h"
#include "control/file_read.h"
#include "control/terminal_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

namespace {

// The file is a few kilobytes; the cap keeps a wrong path (a disk image, /dev/zero behind a
// link) from exhausting memory.
constexpr std::size_t kMaxConfigBytes = std::size_t(4) << 20;

// The pointer refers into table and is good only as long as that value lives. A value that is not
// a table gives null like a missing key, so the readers below fall back on something like defaults
// = 3 instead of throwing.
const toml::value* member(const toml::value& table, const std::string& key) {
    if (!table.is_table() || !table.contains(key))
        return nullptr;
    return &table.at(key);
}

bool boolOr(const toml::value& table, const std::string& key, bool fallback) {
    const toml::value* v = member(table, key);
    return v != nullptr && v->is_boolean() ? v->as_boolean() : fallback;
}

// Only a missing key or another kind falls back: an empty string in the file is a value and
// replaces the fallback.
std::string
stringOr(const toml::value& table, const std::string& key, const std::string& fallback) {
    const toml::value* v = member(table, key);
    return v != nullptr && v->is_string() ? v->as_string() : fallback;
}

// Clamped at the full width of a TOML integer, so 4294967297 gives the upper bound instead of
// wrapping; floats are another kind and fall back.
std::int32_t clampedInt(const toml::value& table,
                        const std::string& key,
                        std::int32_t fallback,
                        std::int32_t lo,
                        std::int32_t hi) {
    const toml::value* v = member(table, key);
    if (v == nullptr || !v->is_integer())
        return fallback;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v->as_integer(), lo, hi));
}

// NaN compares neither below nor above the range, so it is handled as an unusable value.
double clampedNumber(
    const toml::value& table, const std::string& key, double fallback, double lo, double hi) {
    // numberOr also takes integers, so 1 reads as 1.0. An infinity passes the NaN test and ends up
    // at the bound on its side.
    const double v = numberOr(table, key, fallback);
    if (std::isnan(v))
        return fallback;
    return std::clamp(v, lo, hi);
}

// rows must be the table that belongs to Enum: the cast at the end accepts any number found there,
// and the compiler can't notice a mismatch. An unknown word gives the fallback.
template <typename Enum>
Enum enumOr(const toml::value& table,
            const std::string& key,
            std::span<const EnumEntry> rows,
            Enum fallback) {
    const toml::value* v = member(table, key);
    if (v == nullptr || !v->is_string())
        return fallback;
    std::int32_t value = 0;
    if (!enumValue(rows, v->as_string(), value))
        return fallback;
    return static_cast<Enum>(value);
}

// Two further words are accepted as fsr1 ahead of the table lookup; everything else goes through
// the table.
ScalingMode scalingOr(const toml::value& table, ScalingMode fallback) {
    const toml::value* v = member(table, "scaling");
    if (v != nullptr && v->is_string() && (v->as_string() == "ls1" || v->as_string() == "nis"))
        return ScalingMode::fsr1;
    return enumOr(table, "scaling", scalingModeTable, fallback);
}

// Paths in messages are escaped: CORVANE_CONFIG or HOME may hold a line break or an ESC.
std::string quoted(const std::filesystem::path& path) {
    return "\"" + escapeControlChars(path.string()) + "\"";
}

// Any open failure keeps the TOML library's wording, which callers have always shown.
bool readConfigBytes(const std::filesystem::path& path, std::string& bytes, std::string& error) {
    FileReadResult file = readRegularFile(path, kMaxConfigBytes);
    switch (file.failed) {
    case FileReadStep::none:
        bytes = std::move(file.bytes);
        return true;
    case FileReadStep::open:
        error = "toml::parse: error opening file " + quoted(path);
        return false;
    case FileReadStep::status:
    case FileReadStep::read:
        error = "cannot read " + quoted(path) + ": " + std::strerror(file.error);
        return false;
    case FileReadStep::notRegular:
        error = "cannot read " + quoted(path) + ": not a regular file";
        return false;
    case FileReadStep::tooLarge:
        error = "cannot read " + quoted(path) + ": larger than 4 MiB";
        return false;
    }
    // Reached only if failed holds none of the values above. With no default label, a compiler can
    // warn when a new step is not handled.
    return false;
}

} // namespace

double numberOr(const toml::value& value, const std::string& key, double fallback) {
    const toml::value* v = member(value, key);
    if (v == nullptr)
        return fallback;
    if (v->is_floating())
        return v->as_floating();
    if (v->is_integer())
        return static_cast<double>(v->as_integer());
    return fallback;
}

// All or nothing: ["a", 3] gives the fallback, not a list with just "a". An empty array is a valid
// list and replaces the fallback.
std::vector<std::string> readMatchList(const toml::value& value,
                                       const std::vector<std::string>& fallback) {
    const toml::value* v = member(value, "match");
    if (v == nullptr || !v->is_array())
        return fallback;
    std::vector<std::string> list;
    for (const toml::value& element : v->as_array()) {
        if (!element.is_string())
            return fallback;
        list.push_back(element.as_string());
    }
    return list;
}

// Starts from a copy of base, so a field that is not read below keeps the value of base. A new
// field of Profile needs a line here to be read from the file.
Profile profileFromToml(const toml::value& value, const Profile& base) {
    Profile p = base;
    p.name = stringOr(value, "name", base.name);
    p.match = readMatchList(value, base.match);
    p.frame_gen = boolOr(value, "frame_gen", base.frame_gen);
    p.multiplier = clampedInt(value, "multiplier", base.multiplier, kMultiplierMin, kMultiplierMax);
    p.flow_scale =
        clampedNumber(value, "flow_scale", base.flow_scale, kFlowScaleMin, kFlowScaleMax);
    p.performance_mode = boolOr(value, "performance_mode", base.performance_mode);
    p.hdr = boolOr(value, "hdr", base.hdr);
    p.present_mode = enumOr(value, "present_mode", presentModeTable, base.present_mode);
    p.adaptive = boolOr(value, "adaptive", base.adaptive);
    p.max_multiplier = clampedInt(value, "max_multiplier", base.max_multiplier, kMaxMultiplierMin,
                                  kMaxMultiplierMax);
    p.min_base_fps =
        clampedNumber(value, "min_base_fps", base.min_base_fps, kMinBaseFpsMin, kMinBaseFpsMax);
    p.frame_gen_gpu = stringOr(value, "frame_gen_gpu", base.frame_gen_gpu);
    p.display_on_frame_gen_gpu =
        boolOr(value, "display_on_frame_gen_gpu", base.display_on_frame_gen_gpu);
    p.scaling = scalingOr(value, base.scaling);
    p.render_scale =
        clampedNumber(value, "render_scale", base.render_scale, kRenderScaleMin, kRenderScaleMax);
    p.sharpness = clampedNumber(value, "sharpness", base.sharpness, kSharpnessMin, kSharpnessMax);
    p.fullscreen_on_hook = boolOr(value, "fullscreen_on_hook", base.fullscreen_on_hook);
    return p;
}

// name goes into the messages as it is, so the caller escapes it beforehand. error may be null,
// and is left untouched on success, so a caller that tests it has to clear it first.
Config parseConfig(std::string_view text, const std::string& name, std::string* error) {
    Config config;
    try {
        // Has to come before the parser: running out of stack on deep nesting is no exception, and
        // the catch below could not handle it.
        if (std::optional<std::string> fault = configTextFault(text)) {
            if (error != nullptr)
                *error = "cannot read \"" + name + "\": " + *fault;
            return config;
        }
        const toml::value root =
            toml::parse(std::vector<unsigned char>(text.begin(), text.end()), name);

        // A missing or unknown hook_mode means click.
        config.hook_mode =
            stringOr(root, "hook_mode", "") == "launch" ? HookMode::launch : HookMode::click;
        config.hook_delay =
            clampedInt(root, "hook_delay", config.hook_delay, kHookDelayMin, kHookDelayMax);

        if (const toml::value* defaults = member(root, "defaults"))
            config.defaults = profileFromToml(*defaults, config.defaults);
        // Whatever name and match list [defaults] gives are dropped. The fixed name also marks
        // games without a name of their own, see the test in the loop below.
        config.defaults.name = kDefaultProfileName;
        config.defaults.match.clear();

        // A single [game] table is not an array and is ignored, like any other kind.
        const toml::value* games = member(root, "game");
        if (games != nullptr && games->is_array()) {
            for (const toml::value& element : games->as_array()) {
                // With adaptive = true in [defaults], a game that does not mention adaptive gets
                // true.
                Profile game = profileFromToml(element, config.defaults);
                game.match = readMatchList(element, {});
                // A game without a usable name has inherited kDefaultProfileName and is skipped
                // here, as is one that uses that name itself. Games with equal names are all kept,
                // in file order.
                if (!game.name.empty() && game.name != kDefaultProfileName)
                    config.games.push_back(std::move(game));
            }
        }
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
    }
    return config;
}

// No file is a normal case: the result is a default Config and error stays untouched. The same
// goes for a path whose status can't be obtained. A file that vanishes after this test is reported
// as an open failure instead.
Config loadConfig(const std::filesystem::path& path, std::string* error) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return Config();
    std::string text;
    try {
        std::string readError;
        if (!readConfigBytes(path, text, readError)) {
            if (error != nullptr)
                *error = readError;
            return Config();
        }
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return Config();
    }
    return parseConfig(text, escapeControlChars(path.string()), error);
}

} // namespace corvane

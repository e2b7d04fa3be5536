#include "control/config.h"
#include "control/config_toml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace corvane {

namespace {

// The file is a few kilobytes; the cap keeps a wrong path (a disk image, /dev/zero behind a
// link) from exhausting memory.
constexpr std::size_t kMaxConfigBytes = std::size_t(4) << 20;

const toml::value* member(const toml::value& table, const std::string& key) {
    if (!table.is_table() || !table.contains(key))
        return nullptr;
    return &table.at(key);
}

bool boolOr(const toml::value& table, const std::string& key, bool fallback) {
    const toml::value* v = member(table, key);
    return v != nullptr && v->is_boolean() ? v->as_boolean() : fallback;
}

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
    const double v = numberOr(table, key, fallback);
    if (std::isnan(v))
        return fallback;
    return std::clamp(v, lo, hi);
}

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

ScalingMode scalingOr(const toml::value& table, ScalingMode fallback) {
    const toml::value* v = member(table, "scaling");
    if (v != nullptr && v->is_string() && (v->as_string() == "ls1" || v->as_string() == "nis"))
        return ScalingMode::fsr1;
    return enumOr(table, "scaling", scalingModeTable, fallback);
}

// The TOML library parses and destroys nested tables and arrays recursively and runs out of
// stack at some ten thousand levels, which a damaged file far below the size cap reaches
// through brackets, braces, dotted keys or table headers alike; a real configuration nests
// two levels deep.
constexpr int kMaxNesting = 100;

// Index just past the string that starts at i. A single-line string also ends at the end of
// its line, even after a backslash, so that a broken string cannot hide the lines after it
// (the library goes on parsing after an error).
std::size_t skipString(const std::vector<unsigned char>& bytes, std::size_t i) {
    const std::size_t size = bytes.size();
    const unsigned char quote = bytes[i];
    const bool escapes = quote == '"';
    auto tripleAt = [&](std::size_t at) {
        return at + 2 < size && bytes[at] == quote && bytes[at + 1] == quote &&
               bytes[at + 2] == quote;
    };
    if (tripleAt(i)) {
        // Multi-line string: ends at three quotes, which may be followed by up to two more
        // quotes that belong to the content.
        i += 3;
        while (i < size && !tripleAt(i))
            i += escapes && bytes[i] == '\\' ? 2 : 1;
        i = std::min(i + 3, size);
        for (int extra = 0; extra < 2 && i < size && bytes[i] == quote; ++extra)
            ++i;
        return i;
    }
    ++i;
    while (i < size && bytes[i] != quote && bytes[i] != '\n')
        i += escapes && bytes[i] == '\\' && i + 1 < size && bytes[i + 1] != '\n' ? 2 : 1;
    return i < size && bytes[i] == quote ? i + 1 : std::min(i, size);
}

// Whether the tables and arrays of the text may nest deeper than the limit. Counted outside
// strings and comments: the components of a table header ([a.b] is two levels down, [[a.b]]
// three), the dots of a key, and each bracket or brace of a value. Every run of dots counts,
// so a float adds at most one level and a file the parser would recover from after an error
// cannot slip past; a valid file is never counted more than one level too deep.
bool nestsTooDeep(const std::vector<unsigned char>& bytes) {
    struct Level {
        int depth = 0;   // of this container; the document's is that of its last table header
        int keyDots = 0; // dots of the key whose value is being read
    };

    std::vector<Level> levels(1);
    int dots = 0;          // dots since the last key, value or container boundary
    bool lineStart = true; // at the start of a statement of the document
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        Level& top = levels.back();
        const bool inDocument = levels.size() == 1;
        if (c == '#') {
            while (i < size && bytes[i] != '\n')
                ++i;
            continue;
        }
        if (c == '\n') {
            dots = 0;
            if (inDocument) {
                top.keyDots = 0;
                lineStart = true;
            }
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        const bool startsStatement = inDocument && lineStart;
        lineStart = false;
        if (c == '"' || c == '\'') {
            i = skipString(bytes, i);
            continue;
        }
        if (startsStatement && c == '[') {
            int depth = 1;
            ++i;
            if (i < size && bytes[i] == '[') {
                ++depth; // a table inside an array
                ++i;
            }
            while (i < size && bytes[i] != ']' && bytes[i] != '\n') {
                if (bytes[i] == '"' || bytes[i] == '\'') {
                    i = skipString(bytes, i);
                    continue;
                }
                if (bytes[i] == '.' && ++depth > kMaxNesting)
                    return true;
                ++i;
            }
            if (depth > kMaxNesting)
                return true;
            top = Level{depth, 0};
            dots = 0;
            while (i < size && bytes[i] != '\n') // the closing brackets and any comment
                ++i;
            continue;
        }
        if (c == '.') {
            if (top.depth + top.keyDots + ++dots > kMaxNesting)
                return true;
        } else if (c == '=') {
            top.keyDots = dots;
            dots = 0;
        } else if (c == ',') {
            top.keyDots = 0;
            dots = 0;
        } else if (c == '[' || c == '{') {
            const int depth = top.depth + top.keyDots + dots + 1;
            if (depth > kMaxNesting)
                return true;
            levels.push_back(Level{depth, 0});
            dots = 0;
        } else if (c == ']' || c == '}') {
            if (levels.size() > 1)
                levels.pop_back();
            dots = 0;
        }
        ++i;
    }
    return false;
}

std::string quoted(const std::filesystem::path& path) {
    return "\"" + path.string() + "\"";
}

// Opens without blocking (a FIFO at the path would otherwise hang the program) and accepts only
// a regular file, following links.
bool readConfigBytes(const std::filesystem::path& path,
                     std::vector<unsigned char>& bytes,
                     std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "toml::parse: error opening file " + quoted(path);
        return false;
    }

    struct stat info {};

    bool ok = true;
    if (::fstat(fd, &info) != 0) {
        error = "cannot read " + quoted(path) + ": " + std::strerror(errno);
        ok = false;
    } else if (!S_ISREG(info.st_mode)) {
        error = "cannot read " + quoted(path) + ": not a regular file";
        ok = false;
    }
    unsigned char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + quoted(path) + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (bytes.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            error = "cannot read " + quoted(path) + ": larger than 4 MiB";
            ok = false;
        } else {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    }
    ::close(fd);
    return ok;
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

Config loadConfig(const std::filesystem::path& path, std::string* error) {
    Config config;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return config;
    try {
        std::vector<unsigned char> bytes;
        std::string readError;
        if (!readConfigBytes(path, bytes, readError)) {
            if (error != nullptr)
                *error = readError;
            return config;
        }
        if (nestsTooDeep(bytes)) {
            if (error != nullptr)
                *error = "cannot read " + quoted(path) + ": nested more than 100 levels deep";
            return config;
        }
        const toml::value root = toml::parse(std::move(bytes), path.string());

        config.hook_mode =
            stringOr(root, "hook_mode", "") == "launch" ? HookMode::launch : HookMode::click;
        config.hook_delay =
            clampedInt(root, "hook_delay", config.hook_delay, kHookDelayMin, kHookDelayMax);

        if (const toml::value* defaults = member(root, "defaults"))
            config.defaults = profileFromToml(*defaults, config.defaults);
        config.defaults.name = kDefaultProfileName;
        config.defaults.match.clear();

        // A single [game] table is not an array and is ignored, like any other kind.
        const toml::value* games = member(root, "game");
        if (games != nullptr && games->is_array()) {
            for (const toml::value& element : games->as_array()) {
                Profile game = profileFromToml(element, config.defaults);
                game.match = readMatchList(element, {});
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

} // namespace corvane

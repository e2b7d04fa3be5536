#include "cli/profiles_command.h"

#include "cli/text_format.h"
#include "control/paths.h"
#include "control/terminal_text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace corvane {

namespace {

const char* onOff(bool value) {
    return value ? "on" : "off";
}

// A parse error spans several lines (the TOML library quotes the offending line under the
// file's name): each line is escaped on its own, so the layout stays.
std::string escapeLines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += escapeControlChars(text.substr(start, end - start));
        if (end == text.size())
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

} // namespace

std::string profileLine(const Profile& p) {
    // Names and match entries may hold any character the file can spell (a "\u001b" in TOML):
    // none of them reaches the terminal as a control character.
    std::string line;
    appendf(line, "  %-20s fg %-3s %2dx flow %.2f perf %-3s hdr %-3s %s | scaling %s %.0f%%",
            escapeControlChars(p.name).c_str(), onOff(p.frame_gen), p.multiplier, p.flow_scale,
            onOff(p.performance_mode), onOff(p.hdr), presentModeKey(p.present_mode),
            scalingModeKey(p.scaling), p.render_scale * 100.0);
    if (p.adaptive) {
        appendf(line, " | adaptive up to %dx", p.max_multiplier);
        if (p.min_base_fps > 0)
            appendf(line, ", real frames only below %.0f fps", p.min_base_fps);
    }
    for (const std::string& m : p.match)
        appendf(line, " [%s]", escapeControlChars(m).c_str());
    line += "\n";
    return line;
}

void printProfileLine(const Profile& profile) {
    std::fputs(profileLine(profile).c_str(), stdout);
}

int profilesCommand() {
    const std::filesystem::path path = configPath();
    std::string error;
    const Config config = loadConfig(path, &error);
    // The throwing form on purpose: a path whose state cannot be told at all (a loop of
    // links, a name too long) is reported by main as a failure rather than listed.
    const bool exists = std::filesystem::exists(path);
    std::printf("config %s%s\n", escapeControlChars(path.string()).c_str(),
                exists ? "" : " (not created yet)");
    if (!error.empty())
        std::printf("error  %s\n", escapeLines(error).c_str());
    printProfileLine(config.defaults);
    for (const Profile& game : config.games)
        printProfileLine(game);
    return 0;
}

} // namespace corvane

/*
 * Turns plain data about the layer, running games, profiles and GPUs into the words, colours and
 * button states that the pages draw, and carries out the edits to the profile list. Nothing is
 * remembered between calls, so a result depends on the arguments alone. Printf-style texts go
 * through formatText, which leaves the choice of cut point to utf8Cut. The profile functions share
 * one numbering: 0 stands for the defaults and n for config.games[n - 1]. The list actions return
 * a number in that scheme, which the caller has to adopt because an insertion or removal changes
 * what the old one refers to.
 */
#include "desktop/ui/page_text.h"

#include "control/config_text.h"
#include "desktop/ui/widgets.h"

#include <imgui.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace corvane::ui {

// Steps back from limit until the byte at the cut starts a character. With "aé" (3 bytes) and
// limit 2, the byte at 2 is the second half of é, so the cut moves to 1 and only "a" remains. The
// result can be 0 when the first character alone is longer than limit.
std::size_t utf8Cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text.size();
    // text[limit] can be read here because the shorter texts have already returned.
    std::size_t cut = limit;
    // Back over continuation bytes (10xxxxxx) to the first byte of the character at the cut.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Formats twice: once to measure, once to write. limit counts a terminating null as a fixed buffer
// would, so 64 allows 63 bytes of text, and it must be at least 1. A formatting failure gives an
// empty string.
std::string formatText(std::size_t limit, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up args, so the writing call needs its own copy, taken before that.
    // Each list needs its own va_end.
    va_copy(again, args);
    const int written = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (written >= 0) {
        // The whole text first: where a cut may fall depends on the byte after it.
        text.resize(static_cast<std::size_t>(written) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        // Drops the terminator that vsnprintf wrote as well as anything past the limit; the view
        // leaves the terminator out, so it never counts as text.
        text.resize(
            utf8Cut(std::string_view(text.data(), static_cast<std::size_t>(written)), limit - 1));
    }
    va_end(again);
    return text;
}

// A text of exactly size bytes no longer fits, since the buffer also holds a terminating null. The
// ellipsis takes 3 bytes in UTF-8, so size must be at least 4. With size 16, up to 12 bytes of
// text stay in front of it.
std::string editorText(std::string_view text, std::size_t size) {
    if (text.size() < size)
        return std::string(text);
    constexpr std::string_view ellipsis = "\u2026";
    return std::string(text.substr(0, utf8Cut(text, size - 1 - ellipsis.size()))) +
           std::string(ellipsis);
}

std::string trimSpaces(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return {};
    // The search from the end must succeed, as a character other than a space was found above. For
    // "  a b " begin is 2 and the last match 4, so 3 bytes are kept: "a b".
    return std::string(text.substr(begin, text.find_last_not_of(' ') + 1 - begin));
}

namespace {

// Limit in bytes, terminator included, for whole-line messages, some of which contain a profile
// name of any length.
constexpr std::size_t kLineLimit = 512;

} // namespace

// ---- Layer install ----

LayerState layerState(const LayerStatus& layer) {
    // An installed layer is judged before the system-wide one, so when both are present the
    // system-wide manifest is not reported.
    if (layer.installed)
        return layer.this_copy ? LayerState::installed : LayerState::otherCopy;
    return layer.system_wide ? LayerState::systemWide : LayerState::notInstalled;
}

// Picks the problem first, then adds whether setup can be offered. A layer that is only
// system-wide gives no note, and neither does one installed in click mode from this copy.
std::optional<HeroLayerNote> heroLayerNote(const LayerStatus& layer) {
    const char* note = nullptr;
    if (layer.installed) {
        // The mode is tested before the origin: a layer from another copy that is also in
        // launch-option mode gets the mode note. The origin is mentioned only if this copy has a
        // library to replace it with.
        if (!layer.click_mode)
            note = "The layer is in launch-option mode: only games started with CORVANE=1 can be "
                   "hooked.";
        else if (!layer.this_copy && !layer.library.empty())
            note = "The layer was set up from another copy of Corvane.";
    } else if (!layer.system_wide) {
        note = "The Corvane layer isn't set up yet.";
    }
    if (note == nullptr)
        return std::nullopt;
    // Setting up installs this copy's library; without one it could only fail.
    if (layer.library.empty())
        return HeroLayerNote{std::string(note) +
                                 " This copy's layer library was not found next to the app, so "
                                 "it cannot be set up from here.",
                             false};
    return HeroLayerNote{std::string(note) + " Games started after setup can be hooked.", true};
}

// The texts are string literals, so the pointers in the returned tile stay valid for the whole
// run. A button appears only where this copy has a library to install.
LayerTile layerTile(const LayerStatus& layer) {
    const bool haveLibrary = !layer.library.empty();
    switch (layerState(layer)) {
    case LayerState::installed:
        return {"Ready", true,
                layer.click_mode ? "Games started from now on can be hooked."
                                 : "Launch option mode: CORVANE=1 %command%",
                nullptr};
    case LayerState::otherCopy:
        return {"Other copy", false,
                haveLibrary ? "Set up from a different copy of Corvane."
                            : "The layer wasn't found next to the app.",
                haveLibrary ? "Use this copy" : nullptr};
    case LayerState::systemWide:
        return {"Ready (system)", true, "Installed by a package.", nullptr};
    case LayerState::notInstalled:
        break;
    }
    return {"Not set up", false,
            haveLibrary ? "One click, per user, no root."
                        : "The layer wasn't found next to the app.",
            haveLibrary ? "Set up" : nullptr};
}

std::string layerDetailText(const LayerStatus& layer,
                            const std::function<std::string(const std::string&)>& shorten) {
    std::string text = "Manifest: " + shorten(layer.manifest.string());
    // The library named by the manifest is listed only for an installed layer; this copy's own
    // path is added below only when it differs from the one in use.
    if (layer.installed && !layer.manifest_library.empty())
        text += "\nLibrary: " + shorten(layer.manifest_library);
    if (layer.library.empty())
        text += "\nThis copy's layer library was not found next to the app.";
    else if (!layer.this_copy)
        text += "\nThis copy: " + shorten(layer.library.string());
    return text;
}

const char* layerBadgeText(LayerState state) {
    switch (state) {
    case LayerState::installed:
        return "Installed";
    case LayerState::otherCopy:
        return "Installed from another copy";
    case LayerState::systemWide:
        return "Installed system-wide";
    case LayerState::notInstalled:
        break;
    }
    return "Not installed";
}

const char* installButtonLabel(const LayerStatus& layer) {
    return layer.installed && !layer.this_copy ? "Switch to this copy" : "Install";
}

// Pressing the button needs a library to install, and there is nothing to do when this copy is
// already the one in use.
bool installButtonEnabled(const LayerStatus& layer) {
    return !layer.library.empty() && !layer.this_copy;
}

// ---- Home ----

std::string homeProfilePreview(const std::string& homeProfile, bool automatic) {
    return automatic ? kAutoProfileLabel : homeProfile;
}

// A width of 0 counts as no size yet and leaves the column empty.
std::string runningSizeText(const HookStatus& game) {
    if (game.width == 0)
        return "";
    return formatText(64, "%ux%u", game.width, game.height);
}

// Being hooked wins over a note here, while runningStateColour tests the note first. A hooked game
// with a note therefore reads "Hooked - name" in the warning colour.
std::string runningStateText(const HookStatus& game) {
    if (game.active)
        return formatText(kLineLimit, "Hooked - %s", game.profile.c_str());
    return game.note.empty() ? "Idle" : "Idle - problem";
}

std::uint32_t runningStateColour(const HookStatus& game) {
    if (!game.note.empty())
        return IM_COL32(252, 211, 77, 255);
    return game.active ? IM_COL32(110, 231, 183, 255) : IM_COL32(142, 163, 199, 255);
}

std::string runningFpsText(const HookStatus& game) {
    // The comparisons are false for nan, so it is never shown either.
    if (!game.active || !(game.fps > 0.0 && game.fps <= kShownFpsMax))
        return "";
    // The output rate is shown only when it is clearly above the game's own. At 60 fps the
    // threshold is 72, so 70 shows "60" and 120 shows "60 -> 120". An output rate that is nan or
    // too large falls through to the single number.
    if (game.output_fps > 1.2 * game.fps && game.output_fps <= kShownFpsMax)
        return formatText(64, "%.0f -> %.0f", game.fps, game.output_fps);
    return formatText(64, "%.0f", game.fps);
}

std::string engineDefaultText(const Profile& defaults) {
    if (defaults.adaptive)
        return formatText(kLineLimit, "Default: adaptive, up to %dx", defaults.max_multiplier);
    return formatText(kLineLimit, "Default: %dx fixed", defaults.multiplier);
}

// A lone GPU is always shown as a count, even if it supports dual use, because the dual badge
// needs two capable ones.
std::string gpuTileBadge(const std::vector<GpuInfo>& gpus) {
    if (gpus.size() == 1)
        return formatText(64, "%zu GPU%s", gpus.size(), "");
    std::size_t dual = 0;
    for (const GpuInfo& gpu : gpus)
        dual += supportsDualGpu(gpu) ? 1 : 0;
    if (dual >= 2)
        return "Dual-GPU ready";
    return formatText(64, "%zu GPU%s", gpus.size(), "s");
}

std::string gameProfilesLine(std::size_t count) {
    if (count == 0)
        return "Every game uses the Default profile. Add games under Games to tune them one by "
               "one.";
    const bool one = count == 1;
    return formatText(kLineLimit, "%zu game%s with %s own settings under Games.", count,
                      one ? "" : "s", one ? "its" : "their");
}

// ---- Games ----

std::string shellDoubleQuote(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // Inside double quotes only these four keep a meaning; a backslash before them makes
        // them literal and is itself removed by the shell.
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The lower bound is tested first, so the cast to an unsigned type never sees a negative number.
bool isGameSelection(const Config& config, int selection) {
    return selection >= 1 && static_cast<std::size_t>(selection) <= config.games.size();
}

// Any selection outside the games, negative or too large, falls back to the defaults. The
// reference points into config.games, so adding or removing a profile can invalidate it.
Profile& editedProfile(Config& config, int selection) {
    return isGameSelection(config, selection)
               ? config.games[static_cast<std::size_t>(selection - 1)]
               : config.defaults;
}

const Profile& editedProfile(const Config& config, int selection) {
    return isGameSelection(config, selection)
               ? config.games[static_cast<std::size_t>(selection - 1)]
               : config.defaults;
}

// The defaults get no profile variable. A game named My "Game" gives CORVANE_PROFILE="My
// \"Game\"".
std::string launchOptionText(const Config& config, int selection) {
    if (!isGameSelection(config, selection))
        return "CORVANE=1 %command%";
    return "CORVANE=1 CORVANE_PROFILE=" + shellDoubleQuote(editedProfile(config, selection).name) +
           " %command%";
}

// One frame in each group is real, so 3 reads "3x  (2 generated per real frame)".
std::string multiplierText(int value) {
    return formatText(64, "%dx  (%d generated per real frame)", value, value - 1);
}

std::string maxMultiplierText(int value) {
    return formatText(64, "%dx", value);
}

std::string frameGenGpuPreview(const Profile& profile, const std::vector<GpuInfo>& gpus) {
    if (profile.frame_gen_gpu.empty())
        return "Same GPU as the game";
    for (const GpuInfo& gpu : gpus) {
        if (uuidHex(gpu) == profile.frame_gen_gpu)
            return gpuDisplayName(gpu);
    }
    // The stored identifier stays visible when no listed GPU has it, so the user can see that the
    // setting still names one.
    return profile.frame_gen_gpu + " (not present)";
}

// Labels keep the order and count of programs, so an index into one is an index into the other.
// The two spaces and bracket before the suffix are what pickerExecutable looks for; change them
// together.
std::vector<std::string> pickerLabels(const std::vector<RunningProgram>& programs) {
    std::vector<std::string> labels;
    labels.reserve(programs.size());
    for (const RunningProgram& program : programs)
        labels.push_back(validUtf8(program.wine ? program.name + "  (Wine/Proton)" : program.name));
    return labels;
}

std::string pickerExecutable(std::string_view label) {
    const std::size_t cut = label.find("  (");
    return std::string(cut == std::string_view::npos ? label : label.substr(0, cut));
}

std::string nameFromExecutable(std::string_view exe) {
    // The length must exceed 4, so a file called just ".exe" keeps its name instead of becoming
    // empty. "Game.EXE" becomes "Game".
    if (exe.size() > 4 && toLower(exe.substr(exe.size() - 4)) == ".exe")
        exe.remove_suffix(4);
    return std::string(exe);
}

// Both name comparisons are exact, so a name that differs only in case is accepted.
std::optional<std::string> profileNameRefusal(const Config& config, std::string_view name) {
    if (name.empty())
        return "A game profile needs a name.";
    if (name == kDefaultProfileName)
        return "\"Default\" is the name of the profile for all games; choose another name.";
    for (const Profile& game : config.games) {
        if (game.name == name)
            return "A game profile named \"" + std::string(name) + "\" exists already.";
    }
    return std::nullopt;
}

bool newGameNameAllowed(const Config& config, std::string_view name) {
    return !profileNameRefusal(config, name).has_value();
}

// One byte of the field is kept for the terminating null: a 64-byte field reports 63.
std::string fieldCutText(std::size_t size) {
    return formatText(kLineLimit, "The text was cut to fit the field (%zu bytes at most).",
                      size - 1);
}

// ---- Status bar and errors ----

std::string errorSummary(std::string_view error) {
    // Without a line break, end is npos: the whole text becomes the summary and the loop is
    // skipped.
    const std::size_t end = error.find('\n');
    std::string summary(error.substr(0, end));
    std::size_t at = end;
    while (at != std::string_view::npos && at < error.size()) {
        // at rests on the line break before the line being examined, so that line starts at at +
        // 1.
        const std::size_t next = error.find('\n', at + 1);
        const std::string_view line = error.substr(
            at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        // A source line of the message: spaces, the line number, a space and a bar.
        const std::size_t digits = line.find_first_not_of(' ');
        if (digits != std::string_view::npos &&
            std::isdigit(static_cast<unsigned char>(line[digits]))) {
            const std::size_t after = line.find_first_not_of("0123456789", digits);
            if (after != std::string_view::npos && line.substr(after).rfind(" |", 0) == 0)
                return summary + " (line " + std::string(line.substr(digits, after - digits)) + ")";
        }
        at = next;
    }
    return summary;
}

// Starts from the current defaults, so later changes to them do not reach the new game. The
// defaults' match list is dropped, leaving exe as the only entry, or none if it is empty. The new
// profile goes last, so the new list size is also its selection.
int addGameProfile(Config& config, const std::string& name, const std::string& exe) {
    Profile profile = config.defaults;
    profile.name = name;
    profile.match.clear();
    if (!exe.empty())
        profile.match.push_back(exe);
    config.games.push_back(std::move(profile));
    return static_cast<int>(config.games.size());
}

int duplicateProfile(Config& config, int selection) {
    // Taken by value, because push_back may move the list's storage while a reference still
    // pointed into it.
    Profile copy = editedProfile(config, selection);
    if (!isGameSelection(config, selection))
        copy.match.clear();
    copy.name += " (copy)";
    config.games.push_back(std::move(copy));
    return static_cast<int>(config.games.size());
}

// The selection stays in place and so moves on to the next game, or to the previous one when the
// last was removed. Of three games, removing 1 returns 1 and removing 3 returns 2; removing the
// only game returns 0, the defaults.
int removeProfile(Config& config, int selection) {
    if (!isGameSelection(config, selection))
        return selection;
    config.games.erase(config.games.begin() + (selection - 1));
    return std::min(selection, static_cast<int>(config.games.size()));
}

// ---- GPUs ----

std::string gpuCountLine(const std::vector<GpuInfo>& gpus, const std::string& error) {
    // error is used only when the list is empty.
    if (gpus.empty())
        return "No Vulkan GPU found: " + error;
    if (gpus.size() == 1)
        return "One GPU found. Frame generation runs on it alongside the game.";
    return formatText(kLineLimit,
                      "%zu GPUs found. Pick the frame generation GPU per game under Games.",
                      gpus.size());
}

std::string gpuDriverText(const GpuInfo& gpu) {
    return gpu.driverName + " " + gpu.driver;
}

std::string gpuMemoryText(const GpuInfo& gpu) {
    // Converted before dividing so the fraction survives: 1610612736 bytes show as "1.5 GiB".
    return formatText(64, "%.1f GiB", static_cast<double>(gpu.memory) / 1073741824.0);
}

} // namespace corvane::ui

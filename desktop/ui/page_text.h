// What the pages show and do, apart from the interface library: the texts of rows, tiles and
// badges, the launch option, and the profile-list actions over a Config, so tests can drive
// them without a frame.
#pragma once

#include "control/config.h"
#include "control/gpu_list.h"
#include "control/hook.h"
#include "control/layer.h"
#include "control/proc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

// The longest prefix of text of at most limit bytes that ends between two UTF-8 characters,
// so a cut never leaves half a character (which no save could write).
std::size_t utf8Cut(std::string_view text, std::size_t limit);

// printf into a string; cut like a fixed buffer of limit bytes, at a character boundary.
std::string formatText(std::size_t limit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Copies text into a fixed edit buffer, cut to at most N - 1 bytes at a character boundary,
// and clears the rest of it.
template <std::size_t N>
void copyCut(char (&buffer)[N], std::string_view text) {
    const std::size_t length = utf8Cut(text, N - 1);
    std::memcpy(buffer, text.data(), length);
    std::memset(buffer + length, 0, N - length);
}

// What an edit buffer of size bytes shows for text: the text itself when it fits, else as much
// as fits before an ellipsis, so the field shows that there is more.
std::string editorText(std::string_view text, std::size_t size);

// text without the spaces (only the space character) at either end.
std::string trimSpaces(std::string_view text);

// ---- Layer install ----

// The four install states, tested in this order: installed from this copy, installed from
// another copy, only a system-wide manifest, not installed.
enum class LayerState {
    installed,
    otherCopy,
    systemWide,
    notInstalled,
};

LayerState layerState(const LayerStatus& layer);

// The Home hero's note; none when the layer needs no action. "Set up click to hook" is offered
// only with this copy's layer library to install; without it the note says what is missing.
struct HeroLayerNote {
    std::string text;
    bool offerSetup;
};

std::optional<HeroLayerNote> heroLayerNote(const LayerStatus& layer);

// The Home "Click to hook" tile.
struct LayerTile {
    const char* badge;
    bool badgeGood; // else the warning colours
    const char* text;
    const char* button; // null: no button
};

LayerTile layerTile(const LayerStatus& layer);

// The Settings card's lines under the badge: Manifest, Library, This copy.
// shorten turns a path into its shown form (the home directory as "~").
std::string layerDetailText(const LayerStatus& layer,
                            const std::function<std::string(const std::string&)>& shorten);
const char* layerBadgeText(LayerState state);
const char* installButtonLabel(const LayerStatus& layer);
bool installButtonEnabled(const LayerStatus& layer);

// ---- Home ----

inline constexpr const char* kAutoProfileLabel = "Auto (match the game, else Default)";

// The closed Profile box: the automatic entry's label, or the chosen name as it is (also a
// game profile named "auto").
std::string homeProfilePreview(const std::string& homeProfile, bool automatic);

// The running-games row: "" for a column that shows a dimmed "-".
std::string runningSizeText(const HookStatus& game);
std::string runningStateText(const HookStatus& game);
std::uint32_t runningStateColour(const HookStatus& game); // IM_COL32 packing
// A rate that is not a plain number of a sane size (nan, 1e308) is not shown.
inline constexpr double kShownFpsMax = 100000.0;
std::string runningFpsText(const HookStatus& game);

std::string engineDefaultText(const Profile& defaults);
// The GPUs tile's badge; only meaningful with at least one GPU.
std::string gpuTileBadge(const std::vector<GpuInfo>& gpus);
std::string gameProfilesLine(std::size_t count);

// ---- Games ----

// What to paste into a game's launch options. The profile name is double-quoted for the shell,
// with the four characters that stay special inside double quotes escaped, so any name reaches
// the layer unchanged.
std::string launchOptionText(const Config& config, int selection);
std::string shellDoubleQuote(std::string_view text);

bool isGameSelection(const Config& config, int selection);
Profile& editedProfile(Config& config, int selection);
const Profile& editedProfile(const Config& config, int selection);

std::string multiplierText(int value);    // "%dx  (%d generated per real frame)"
std::string maxMultiplierText(int value); // "%dx"
// The closed Frame gen GPU combo.
std::string frameGenGpuPreview(const Profile& profile, const std::vector<GpuInfo>& gpus);

// The New game dialog's running programs, in listing order; names that are not valid UTF-8
// are shown with U+FFFD for their broken bytes.
std::vector<std::string> pickerLabels(const std::vector<RunningProgram>& programs);
// The executable of a picker label: up to the first "  (", else the whole label.
std::string pickerExecutable(std::string_view label);
// The profile name a picked executable suggests: without a final ".exe" (any case).
std::string nameFromExecutable(std::string_view exe);
// Why a game profile cannot take name (already trimmed): empty, "Default", or the exact name of
// a game profile; none when it can.
std::optional<std::string> profileNameRefusal(const Config& config, std::string_view name);
bool newGameNameAllowed(const Config& config, std::string_view name);

// The status bar's message for a field whose text was cut to fit its size - 1 bytes.
std::string fieldCutText(std::size_t size);

// ---- Status bar and errors ----

// A configuration error in one line: its first line, with the line number of the file that a
// multi-line parser message points at (" 4 | text"), so it fits the status bar.
std::string errorSummary(std::string_view error);

// The list actions; each returns the selection that follows.
int addGameProfile(Config& config, const std::string& name, const std::string& exe);
int duplicateProfile(Config& config, int selection);
int removeProfile(Config& config, int selection);

// ---- GPUs ----

std::string gpuCountLine(const std::vector<GpuInfo>& gpus, const std::string& error);
std::string gpuDriverText(const GpuInfo& gpu);
std::string gpuMemoryText(const GpuInfo& gpu);

} // namespace corvane::ui

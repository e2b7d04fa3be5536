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

// printf into a string; cut at limit - 1 bytes like a fixed buffer of limit bytes.
std::string formatText(std::size_t limit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Copies text into a fixed edit buffer, cut to N - 1 bytes, and clears the rest of it.
template <std::size_t N>
void copyCut(char (&buffer)[N], const std::string& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(buffer, text.data(), length);
    std::memset(buffer + length, 0, N - length);
}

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

// The Home hero's note above "Set up click to hook"; none when the layer needs no action.
std::optional<std::string> heroLayerNote(const LayerStatus& layer);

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

std::string homeProfilePreview(const std::string& homeProfile);

// The running-games row: "" for a column that shows a dimmed "-".
std::string runningSizeText(const HookStatus& game);
std::string runningStateText(const HookStatus& game);
std::uint32_t runningStateColour(const HookStatus& game); // IM_COL32 packing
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

// The New game dialog's running programs, in listing order.
std::vector<std::string> pickerLabels(const std::vector<RunningProgram>& programs);
// The executable of a picker label: up to the first "  (", else the whole label.
std::string pickerExecutable(std::string_view label);
// The profile name a picked executable suggests: without a final ".exe" (any case).
std::string nameFromExecutable(std::string_view exe);
// Add is allowed: not empty, not "Default", no game profile of exactly that name.
bool newGameNameAllowed(const Config& config, std::string_view name);

// The list actions; each returns the selection that follows.
int addGameProfile(Config& config, const std::string& name, const std::string& exe);
int duplicateProfile(Config& config, int selection);
int removeProfile(Config& config, int selection);

// ---- GPUs ----

std::string gpuCountLine(const std::vector<GpuInfo>& gpus, const std::string& error);
std::string gpuDriverText(const GpuInfo& gpu);
std::string gpuMemoryText(const GpuInfo& gpu);

} // namespace corvane::ui

// `corvane-cli hook`: lists hooked programs and sends them on/off commands through the
// runtime directory, by pid or by the focused X11 window.
#pragma once

#include "control/hook.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// words are the arguments after `hook`: the hook word (none means `list`) and its own.
int hookCommand(const std::vector<std::string>& words);

int hookListCommand();
int hookOnOffCommand(bool on,
                     const std::string& pidText,
                     const std::optional<std::string>& profile);
int hookFocusedCommand(const std::optional<std::string>& secondsText);

// A process id written as a decimal number (an optional sign, then digits only) that fits
// 32 bits; none for anything else ("12abc", " 12", a value that would wrap), which is a usage
// error.
std::optional<std::int32_t> parsePid(std::string_view text);

// The countdown length: the leading number like strtol (no number gives 0), held to int.
int parseSeconds(std::string_view text);

// A frame rate rounded half up for the list; NaN gives 0, huge values the int limits.
int roundedRate(double fps);

// One row of `hook list`, line break included.
std::string hookListRow(const HookStatus& status);

// The heading of `hook list`, line break included.
std::string hookListHeading();

} // namespace corvane

// `corvane-cli layer`: shows, installs or removes the per-user install of the layer.
#pragma once

#include "control/layer.h"

#include <optional>
#include <string>

namespace corvane {

// word is the one after `layer`, none when there is none; later words are ignored.
int layerCommand(const std::optional<std::string>& word);

// The status lines, every one ended by a line break.
std::string layerStatusText(const LayerStatus& status);

} // namespace corvane

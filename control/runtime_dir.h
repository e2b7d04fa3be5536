// The per-user runtime directory through which the programs and the layer inside each game
// exchange status and command files. The layer finds it by the same rule.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// Decides the runtime directory: $CORVANE_RUNTIME_DIR, else a private /tmp/corvane-<uid>,
// else a private homeDir()/.cache/corvane/run below directories no other user can change.
// Empty when neither private directory is usable, so nothing is read from or written to a
// place another user controls.
std::filesystem::path computeRuntimeDir();

// The private directory computeRuntimeDir decides on when CORVANE_RUNTIME_DIR is not set,
// whatever that variable says.
std::filesystem::path computePrivateRuntimeDir();

// computeRuntimeDir() of the first call, kept for the life of the process.
std::filesystem::path runtimeDir();

// Why runtimeDir() is empty, for a message to the user.
std::string noRuntimeDirText();

} // namespace corvane

// Per-user install of the frame-generation layer: the implicit-layer manifest that makes the
// Vulkan loader put the layer into games, the library it points at, and how an installed
// manifest reads back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr const char* kLayerLibraryName = "libVkLayer_corvane.so";
inline constexpr const char* kLayerManifestName = "VkLayer_corvane.json";

// The install state as found on disk, rebuilt whole by each queryLayerStatus call.
struct LayerStatus {
    std::filesystem::path manifest; // always manifestPath()
    std::filesystem::path library;  // findLayerLibrary(); empty when none was found
    bool installed = false;         // the per-user manifest is a regular file
    bool system_wide = false;       // a manifest of the same name in a system directory
    bool this_copy = false;         // the installed manifest points at this program's library
    std::string manifest_library;   // library_path as written, escapes kept
    bool click_mode = false;        // the installed manifest has no enable_environment
};

// dataHome()/vulkan/implicit_layer.d/VkLayer_corvane.json
std::filesystem::path manifestPath();

// dataHome()/corvane/lib/libVkLayer_corvane.so, the stable copy of a packaged program.
std::filesystem::path userCopyPath();

// The whole file, or "" when it is no regular file of at most maxBytes (readRegularFile).
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes);

// The first of the library candidates next to the program that is a regular file, made weakly
// canonical; empty when there is none.
std::filesystem::path findLayerLibrary();

// $APPIMAGE or $CORVANE_RUN is set and non-empty.
bool isPackaged();

// The manifest text for a library path; launch-option mode (clickMode false) adds the
// enable_environment switch.
std::string manifestText(const std::filesystem::path& library, bool clickMode);

// The first "library_path": "..." value in a manifest text, unchanged (no JSON unescaping);
// empty when there is none.
std::string manifestLibraryPath(std::string_view text);

LayerStatus queryLayerStatus();

// Writes the manifest for the mode (packaged: refreshes the stable copy first).
bool installLayer(bool clickMode, std::string& error);

// Removes the manifest and, packaged, the stable copy; missing files are no error.
bool uninstallLayer(std::string& error);

// Start-up check of a packaged program: when the installed manifest names the stable copy and
// that copy differs from this program's library, installs again in the same mode.
void refreshPackagedLayer();

} // namespace corvane

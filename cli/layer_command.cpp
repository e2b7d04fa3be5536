#include "cli/layer_command.h"

#include "cli/text_format.h"
#include "cli/usage.h"
#include "control/config.h"
#include "control/paths.h"
#include "control/terminal_text.h"

#include <cstdio>

namespace corvane {

namespace {

int printStatus() {
    std::fputs(layerStatusText(queryLayerStatus()).c_str(), stdout);
    return 0;
}

} // namespace

std::string layerStatusText(const LayerStatus& st) {
    std::string text;
    // The paths come from HOME or XDG_DATA_HOME, the manifest's library from a file.
    appendf(text, "library   %s\n",
            st.library.empty() ? "(not found next to this program)"
                               : escapeControlChars(st.library.string()).c_str());
    appendf(text, "manifest  %s\n", escapeControlChars(st.manifest.string()).c_str());
    // A manifest of another copy names that copy's library as written in the file.
    const std::string other = st.installed && !st.this_copy
                                  ? " (points to " + escapeControlChars(st.manifest_library) + ")"
                                  : "";
    appendf(text, "installed %s%s\n", st.installed ? "yes" : "no", other.c_str());
    if (st.system_wide)
        text += "system    a system-wide manifest is also installed\n";
    return text;
}

int layerCommand(const std::optional<std::string>& word) {
    if (!word)
        return printStatus();
    std::string error;
    if (*word == "install") {
        // A file that fails to load leaves the defaults, whose hook mode is click to hook.
        const Config config = loadConfig(configPath(), nullptr);
        if (!installLayer(config.hook_mode == HookMode::click, error)) {
            std::fprintf(stderr, "%s\n", escapeControlChars(error).c_str());
            return 1;
        }
        return printStatus();
    }
    if (*word == "uninstall") {
        if (!uninstallLayer(error)) {
            std::fprintf(stderr, "%s\n", escapeControlChars(error).c_str());
            return 1;
        }
        return printStatus();
    }
    printUsage();
    return 1;
}

} // namespace corvane

// Runs one layer operation in its own process, so tests can place copies of it next to chosen
// library files: its exeDir() decides where the layer library is looked for.
//   layer_probe status | install click | install launch | uninstall | refresh
// Prints the resulting LayerStatus, one field a line, or "error=<text>" and exits 1.

#include "control/layer.h"

#include <cstdio>
#include <string>

namespace {

void printStatus() {
    const corvane::LayerStatus st = corvane::queryLayerStatus();
    std::printf("manifest=%s\n", st.manifest.c_str());
    std::printf("library=%s\n", st.library.c_str());
    std::printf("installed=%d\n", st.installed ? 1 : 0);
    std::printf("system_wide=%d\n", st.system_wide ? 1 : 0);
    std::printf("this_copy=%d\n", st.this_copy ? 1 : 0);
    std::printf("manifest_library=%s\n", st.manifest_library.c_str());
    std::printf("click_mode=%d\n", st.click_mode ? 1 : 0);
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "status";
    std::string error;
    bool ok = true;
    if (command == "install") {
        ok = corvane::installLayer(argc > 2 && std::string(argv[2]) == "click", error);
    } else if (command == "uninstall") {
        ok = corvane::uninstallLayer(error);
    } else if (command == "refresh") {
        corvane::refreshPackagedLayer();
    } else if (command != "status") {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    if (!ok) {
        std::printf("error=%s\n", error.c_str());
        return 1;
    }
    printStatus();
    return 0;
}

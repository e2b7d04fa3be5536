#include "desktop/shell/windowed_run.h"

#include <cstdio>

namespace corvane {

// Stands in until the window, the renderer and the application object are put together.
int runWindowed() {
    std::fputs("corvane: the windowed run is not available in this build\n", stderr);
    return 1;
}

} // namespace corvane

#include "desktop/shell/screenshots.h"

#include <cstdio>

namespace corvane {

// Stands in until the offscreen renderer and the pages are put together.
int runScreenshots(const std::string&) {
    std::fputs("corvane: the screenshot run is not available in this build\n", stderr);
    return 1;
}

} // namespace corvane

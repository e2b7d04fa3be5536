// Prints exeDir() of its own process, for the paths test that starts it through a link.
#include "control/paths.h"

#include <cstdio>

int main() {
    std::printf("%s\n", corvane::exeDir().c_str());
    return 0;
}

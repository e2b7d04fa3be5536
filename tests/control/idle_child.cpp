// Waits until it is killed, with whatever arguments it was given: a process with a controlled
// command line and executable name for the process-table tests.
#include <unistd.h>

int main() {
    for (;;)
        ::pause();
}

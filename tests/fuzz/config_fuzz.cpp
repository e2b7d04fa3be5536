// libFuzzer target for the configuration reader (built by scripts/fuzz.sh with clang 16):
// no input may hang, crash or reach undefined behaviour, and whatever the reader accepts the
// writer must turn into a file the reader accepts again.
#include "control/config.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const corvane::Config config = corvane::parseConfig(text, "config.toml", &error);
    if (error.empty()) {
        std::string again;
        corvane::parseConfig(corvane::formatConfig(config), "config.toml", &again);
        if (!again.empty())
            std::abort();
    }
    return 0;
}

/*
 * Appends formatted text to a string in two passes, one to measure the length and one to write in
 * place.
 */
#include "cli/text_format.h"

#include <cstdarg>
#include <cstdio>

namespace corvane {

void appendf(std::string& text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const std::size_t old = text.size();
        // The extra byte is for the terminating NUL, cut off again below.
        text.resize(old + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data() + old, static_cast<std::size_t>(n) + 1, format, again);
        text.resize(old + static_cast<std::size_t>(n));
    }
    va_end(again);
}

} // namespace corvane

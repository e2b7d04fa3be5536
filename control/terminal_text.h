// Text that other programs chose (window titles and classes, status-file values, profile
// names) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// text with every control character (bytes below 0x20, and 0x7f) written as a \xNN escape, so
// an escape sequence in it cannot retitle, clear or reprogram the user's terminal. Every other
// byte, a backslash included, is kept as it is.
std::string escapeControlChars(std::string_view text);

} // namespace corvane

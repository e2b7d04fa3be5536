// Text that other programs chose (window titles and classes, status-file values, profile
// names) and paths or environment values, made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// text with every control character written as \xNN escapes, so an escape sequence in it
// cannot retitle, clear or reprogram the user's terminal: the C0 bytes (below 0x20) and 0x7f,
// the C1 controls U+0080..U+009F (each byte of their UTF-8 form), and every byte that does not
// belong to a well-formed UTF-8 sequence (a lone 0x9b is CSI to an 8-bit terminal). Valid
// UTF-8 text and every other byte, a backslash included, are kept as they are; the result
// escaped again is unchanged.
std::string escapeControlChars(std::string_view text);

} // namespace corvane

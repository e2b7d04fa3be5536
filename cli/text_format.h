// printf-style formatting into a string: the subcommands build their lines as text first so
// the exact output can be checked without running them.
#pragma once

#include <string>

namespace corvane {

[[gnu::format(printf, 2, 3)]] void appendf(std::string& text, const char* format, ...);

} // namespace corvane

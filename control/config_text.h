// Checks on configuration text made before the TOML library sees it: the library's error
// recovery loops or runs out of stack on some malformed files, so what can be told from the
// bytes alone is refused here first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Length of the well-formed UTF-8 sequence that starts at byte i (i < text.size()), or 0 when
// there is none there: a cut sequence, an overlong form, a surrogate or a code point above
// U+10FFFF.
std::size_t utf8Length(std::string_view text, std::size_t i);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// text with each run of bytes that does not make a well-formed character (a cut or broken
// sequence, a stray continuation byte) replaced by U+FFFD, so that any byte string from another
// program can be handed to code that decodes UTF-8 without checking lengths. Valid text is
// returned as it is.
std::string validUtf8(std::string_view text);

// Tables and arrays may nest at most this deep; a real configuration nests two levels.
inline constexpr int kMaxConfigNesting = 100;

// Why the text cannot be a configuration file, as the end of a "cannot read" message ("line 3
// is not valid UTF-8", "line 2 has a control character in a comment", "nested more than 100
// levels deep"); none when the TOML library may parse it. The first offending line is named.
std::optional<std::string> configTextFault(std::string_view text);

} // namespace corvane

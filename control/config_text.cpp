#include "control/config_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane {

namespace {

// How many bytes from i on begin a well-formed UTF-8 sequence (at least 1), and whether they
// are the whole sequence: a byte that no well-formed sequence can hold next ends the run, so a
// cut or broken character counts as one run, the part a decoder replaces with one U+FFFD.
struct Utf8Run {
    std::size_t length;
    bool complete;
};

Utf8Run utf8Run(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return {1, true};
    std::size_t length = 0;
    // The second byte's range rules out overlong forms, surrogates and code points above
    // U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < length && i + k < text.size(); ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (next < low || next > high)
            break;
        low = 0x80;
        high = 0xBF;
    }
    return {k, k == length};
}

} // namespace

// Length of the well-formed UTF-8 sequence that starts at i, or 0 when there is none.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const Utf8Run run = utf8Run(text, i);
    return run.complete ? run.length : 0;
}

namespace {

// Tab is the only control character a comment may hold; a carriage return counts as part of
// the line end only right before a line feed.
bool isCommentControl(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r')
        return i + 1 >= text.size() || text[i + 1] != '\n';
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The first line that is not UTF-8 or that holds a control character in a comment. Strings
// are followed as TOML writes them, so a '#' inside one starts no comment.
std::optional<std::string> encodingFault(std::string_view text) {
    enum class In {
        code,
        comment,
        basic,
        literal,
        multiBasic,
        multiLiteral
    };

    In in = In::code;
    std::size_t line = 1;
    std::size_t i = 0;
    const std::size_t size = text.size();
    auto tripleAt = [&](std::size_t at, char quote) {
        return at + 2 < size && text[at] == quote && text[at + 1] == quote && text[at + 2] == quote;
    };
    while (i < size) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const std::size_t length = utf8Length(text, i);
            if (length == 0)
                return "line " + std::to_string(line) + " is not valid UTF-8";
            i += length;
            continue;
        }
        if (c == '\n') {
            ++line;
            ++i;
            // Single-line strings and comments end with their line, broken or not.
            if (in != In::multiBasic && in != In::multiLiteral)
                in = In::code;
            continue;
        }
        switch (in) {
        case In::code:
            if (c == '#') {
                in = In::comment;
            } else if (c == '"' || c == '\'') {
                const bool triple = tripleAt(i, c);
                in = c == '"' ? (triple ? In::multiBasic : In::basic)
                              : (triple ? In::multiLiteral : In::literal);
                i += triple ? 3 : 1;
                continue;
            }
            break;
        case In::comment:
            if (isCommentControl(text, i))
                return "line " + std::to_string(line) + " has a control character in a comment";
            break;
        case In::basic:
        case In::multiBasic:
            // An escape takes the next character along, unless that ends the line (a line
            // ending backslash in a multi-line string) or starts a longer sequence.
            if (c == '\\' && i + 1 < size && text[i + 1] != '\n' &&
                static_cast<unsigned char>(text[i + 1]) < 0x80) {
                i += 2;
                continue;
            }
            if (in == In::basic && c == '"') {
                in = In::code;
            } else if (in == In::multiBasic && tripleAt(i, '"')) {
                // Up to two more quotes before the closing three belong to the content.
                i += 3;
                for (int extra = 0; extra < 2 && i < size && text[i] == '"'; ++extra)
                    ++i;
                in = In::code;
                continue;
            }
            break;
        case In::literal:
        case In::multiLiteral:
            if (in == In::literal && c == '\'') {
                in = In::code;
            } else if (in == In::multiLiteral && tripleAt(i, '\'')) {
                i += 3;
                for (int extra = 0; extra < 2 && i < size && text[i] == '\''; ++extra)
                    ++i;
                in = In::code;
                continue;
            }
            break;
        }
        ++i;
    }
    return std::nullopt;
}

// Index just past the string that starts at i. A single-line string also ends at the end of
// its line, even after a backslash, so that a broken string cannot hide the lines after it
// (the library goes on parsing after an error).
std::size_t skipString(std::string_view bytes, std::size_t i) {
    const std::size_t size = bytes.size();
    const char quote = bytes[i];
    const bool escapes = quote == '"';
    auto tripleAt = [&](std::size_t at) {
        return at + 2 < size && bytes[at] == quote && bytes[at + 1] == quote &&
               bytes[at + 2] == quote;
    };
    if (tripleAt(i)) {
        // Multi-line string: ends at three quotes, which may be followed by up to two more
        // quotes that belong to the content.
        i += 3;
        while (i < size && !tripleAt(i))
            i += escapes && bytes[i] == '\\' ? 2 : 1;
        i = std::min(i + 3, size);
        for (int extra = 0; extra < 2 && i < size && bytes[i] == quote; ++extra)
            ++i;
        return i;
    }
    ++i;
    while (i < size && bytes[i] != quote && bytes[i] != '\n')
        i += escapes && bytes[i] == '\\' && i + 1 < size && bytes[i + 1] != '\n' ? 2 : 1;
    return i < size && bytes[i] == quote ? i + 1 : std::min(i, size);
}

// The TOML library parses and destroys nested tables and arrays recursively and runs out of
// stack at some ten thousand levels, which a damaged file far below the size cap reaches
// through brackets, braces, dotted keys or table headers alike.
//
// Whether the tables and arrays of the text may nest deeper than the limit. Counted outside
// strings and comments: the components of a table header ([a.b] is two levels down, [[a.b]]
// three), the dots of a key, and each bracket or brace of a value. Every run of dots counts,
// so a float adds at most one level and a file the parser would recover from after an error
// cannot slip past; a valid file is never counted more than one level too deep.
bool nestsTooDeep(std::string_view bytes) {
    struct Level {
        int depth = 0;   // of this container; the document's is that of its last table header
        int keyDots = 0; // dots of the key whose value is being read
    };

    std::vector<Level> levels(1);
    int dots = 0;          // dots since the last key, value or container boundary
    bool lineStart = true; // at the start of a statement of the document
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const char c = bytes[i];
        Level& top = levels.back();
        const bool inDocument = levels.size() == 1;
        if (c == '#') {
            while (i < size && bytes[i] != '\n')
                ++i;
            continue;
        }
        if (c == '\n') {
            dots = 0;
            if (inDocument) {
                top.keyDots = 0;
                lineStart = true;
            }
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        const bool startsStatement = inDocument && lineStart;
        lineStart = false;
        if (c == '"' || c == '\'') {
            i = skipString(bytes, i);
            continue;
        }
        if (startsStatement && c == '[') {
            int depth = 1;
            ++i;
            if (i < size && bytes[i] == '[') {
                ++depth; // a table inside an array
                ++i;
            }
            while (i < size && bytes[i] != ']' && bytes[i] != '\n') {
                if (bytes[i] == '"' || bytes[i] == '\'') {
                    i = skipString(bytes, i);
                    continue;
                }
                if (bytes[i] == '.' && ++depth > kMaxConfigNesting)
                    return true;
                ++i;
            }
            if (depth > kMaxConfigNesting)
                return true;
            top = Level{depth, 0};
            dots = 0;
            while (i < size && bytes[i] != '\n') // the closing brackets and any comment
                ++i;
            continue;
        }
        if (c == '.') {
            if (top.depth + top.keyDots + ++dots > kMaxConfigNesting)
                return true;
        } else if (c == '=') {
            top.keyDots = dots;
            dots = 0;
        } else if (c == ',') {
            top.keyDots = 0;
            dots = 0;
        } else if (c == '[' || c == '{') {
            const int depth = top.depth + top.keyDots + dots + 1;
            if (depth > kMaxConfigNesting)
                return true;
            levels.push_back(Level{depth, 0});
            dots = 0;
        } else if (c == ']' || c == '}') {
            if (levels.size() > 1)
                levels.pop_back();
            dots = 0;
        }
        ++i;
    }
    return false;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string validUtf8(std::string_view text) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string valid;
    valid.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Run run = utf8Run(text, i);
        if (run.complete)
            valid.append(text.substr(i, run.length));
        else
            valid.append(replacement);
        i += run.length;
    }
    return valid;
}

std::optional<std::string> configTextFault(std::string_view text) {
    if (std::optional<std::string> fault = encodingFault(text))
        return fault;
    if (nestsTooDeep(text))
        return "nested more than " + std::to_string(kMaxConfigNesting) + " levels deep";
    return std::nullopt;
}

} // namespace corvane

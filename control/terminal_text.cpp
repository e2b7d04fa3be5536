#include "control/terminal_text.h"

#include "control/config_text.h"

namespace corvane {

namespace {

void appendEscaped(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
}

// U+0080..U+009F are encoded as C2 80 .. C2 9F.
bool isC1Control(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

} // namespace

std::string escapeControlChars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f)
                appendEscaped(out, byte);
            else
                out.push_back(text[i]);
            ++i;
            continue;
        }
        // A byte that starts no well-formed sequence is escaped alone; the bytes after it are
        // looked at afresh, so the rest of a cut sequence is escaped too.
        const std::size_t length = utf8Length(text, i);
        const std::string_view sequence = text.substr(i, length == 0 ? 1 : length);
        if (length == 0 || isC1Control(sequence)) {
            for (const char c : sequence)
                appendEscaped(out, static_cast<unsigned char>(c));
        } else {
            out += sequence;
        }
        i += sequence.size();
    }
    return out;
}

} // namespace corvane

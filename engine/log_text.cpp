/*
 * Renders raw bytes and Latin-1 catalogue text as UTF-8 for log lines: each input byte becomes one
 * code point below 0x100, which one shared encoder writes out.
 */
#include "log_text.h"

#include "my_messages.h"

namespace vizor {
namespace {

// Code points from 0x80 take two bytes: 0xB7 gives 0xC0|(0xB7>>6) = 0xC2, then 0x80|(0xB7&0x3F) =
// 0xB7.
void AppendCodePoint(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {  // every code here is below 0x800
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string BytesAsLogLine(const uint8_t* data, std::size_t size) {
    std::string line;
    // No byte maps to more than two UTF-8 bytes, so this reserve is never outgrown.
    line.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0x00)
            AppendCodePoint(line, 0x00B7);
        else if (b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD)
            AppendCodePoint(line, 0x00A4);  // controls, and the invisible soft hyphen
        else
            AppendCodePoint(line, b);
    }
    return line;
}

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char c : latin1) AppendCodePoint(out, static_cast<uint8_t>(c));
    return out;
}

std::string MessageLine(int language, int number) {
    std::string line = Latin1ToUtf8(my_messages::MessageText(language, number));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace vizor

/*
 * Maps each byte to one QChar by its Latin-1 code point and puts visible marks in place of zero
 * and unprintable bytes, so the result has exactly size characters.
 */
#include "log_text.h"

namespace vizor {

QString BytesAsLogLine(const uint8_t* data, std::size_t size) {
    QString line;
    line.reserve(static_cast<qsizetype>(size));
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0x00)
            line += QChar(0x00B7);
        else if (const QChar c(static_cast<char16_t>(b)); c.isPrint())
            line += c;
        else  // controls, and the invisible soft hyphen
            line += QChar(0x00A4);
    }
    return line;
}

}  // namespace vizor

#include "log_text.h"

namespace vizor {

QString BytesAsLogLine(const uint8_t* data, std::size_t size) {
    QString line;
    line.reserve(static_cast<qsizetype>(size));
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b == 0x00)
            line += QChar(0x00B7);
        else if (b < 0x20 || (b >= 0x7F && b < 0xA0))
            line += QChar(0x00A4);
        else
            line += QChar(static_cast<char16_t>(b));
    }
    return line;
}

}  // namespace vizor

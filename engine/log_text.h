// Turning bytes from the panel into one safe, readable log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vizor {

// One character per byte, never more than one line, in UTF-8: printable
// ASCII as it is, a zero byte as a middle dot "·", any other control or
// invisible byte (0x01-0x1F, 0x7F-0x9F, 0xAD) as "¤", the rest as their
// Latin-1 letters.
std::string BytesAsLogLine(const uint8_t* data, std::size_t size);

// A Latin-1 text (the message catalogue's) in UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);

// Catalogue message `number` of `language` for a line outside the window
// (a terminal, a file): UTF-8, without the blanks that fill it to 40.
std::string MessageLine(int language, int number);

}  // namespace vizor

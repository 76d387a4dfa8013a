// Turning bytes from the panel into one safe, readable log line.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

namespace vizor {

// One character per byte, never more than one line: printable ASCII as it
// is, a zero byte as a middle dot "·", any other control or invisible byte
// (0x01-0x1F, 0x7F-0x9F, 0xAD) as "¤", the rest as their Latin-1 letters.
QString BytesAsLogLine(const uint8_t* data, std::size_t size);

}  // namespace vizor

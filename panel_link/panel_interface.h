// Panel memory read: the tool's one request to the panel's running firmware.
#pragma once

#include <cstdint>
#include <string>

#include "frame_codec.h"
#include "scomm.h"

namespace panel_link {

// The link's own port record, prepared afresh by every call. One per
// thread, like FrameBuffer, so that panels on several ports can be read at
// once, each read on a thread of its own.
extern thread_local scomm::TComm LinkPort;

// Reads `count` bytes of panel memory at the low 24 bits of `address` over
// port `port` (1..8). 0: success, `destination` holds the bytes. 1: failure,
// `destination` untouched. LinkPort is closed on every exit. Blocks a little
// over 2.05 s in the usual case.
[[nodiscard]] uint8_t ReadPanelMemory(uint8_t port, uint32_t address, uint8_t count,
                                      uint8_t* destination);

// The same read on a device given by its path instead of a port number.
[[nodiscard]] uint8_t ReadPanelMemoryOnDevice(const std::string& device, uint32_t address,
                                              uint8_t count, uint8_t* destination);

void OpenLinkPort(uint8_t port);
void CloseLinkPort();

// Verdict on one received batch.
enum class AnswerCheck : uint8_t {
    Valid,      // well-formed frame whose last decoded byte is the CRC-8 of the rest
    Malformed,  // not a well-formed frame, or nothing left to carry a CRC
    BadCrc,     // decoded, but the CRC-8 does not match
};

// Judges a batch as read from the line, the frame bytes as the buffer's
// content. Decodes in place: on Valid and BadCrc the buffer holds the
// decoded message, on Malformed it is unchanged. Needs no port; the memory
// read judges every batch with it.
[[nodiscard]] AnswerCheck CheckAnswer(LengthPrefixedBuffer& buffer);

}  // namespace panel_link

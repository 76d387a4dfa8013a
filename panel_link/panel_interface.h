// Panel memory read: the tool's one request to the panel's running firmware.
#pragma once

#include <cstdint>
#include <string>

#include "frame_codec.h"
#include "scomm.h"

namespace panel_link {

// The port record of the read under way on this thread; null between
// reads. One per thread, like FrameBuffer, so that panels on several ports
// can be read at once, each read on a thread of its own. Only a pointer is
// thread_local: the record lives in the scope of whoever reads, since in
// the statically linked MinGW program a thread_local's destructor runs at
// thread exit on TLS memory that has already been freed.
extern thread_local scomm::TComm* LinkPort;

// Reads `count` bytes of panel memory at the low 24 bits of `address` over
// port `port` (1..8). 0: success, `destination` holds the bytes. 1: failure,
// `destination` untouched. The read goes through `link` (prepared afresh,
// and closed on every exit; its failure texts stay for the caller). Blocks a
// little over 2.05 s in the usual case.
[[nodiscard]] uint8_t ReadPanelMemory(scomm::TComm& link, uint8_t port, uint32_t address,
                                      uint8_t count, uint8_t* destination);
// The same through a record of the call's own.
[[nodiscard]] uint8_t ReadPanelMemory(uint8_t port, uint32_t address, uint8_t count,
                                      uint8_t* destination);

// The same read on a device given by its path instead of a port number.
[[nodiscard]] uint8_t ReadPanelMemoryOnDevice(scomm::TComm& link, const std::string& device,
                                              uint32_t address, uint8_t count,
                                              uint8_t* destination);
[[nodiscard]] uint8_t ReadPanelMemoryOnDevice(const std::string& device, uint32_t address,
                                              uint8_t count, uint8_t* destination);

// On LinkPort; nothing happens outside a read.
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

// Frame codec of the panel link: COBS frames closed by one zero byte, and
// the CRC-8 (poly 0x07, init 0, no reflection, no xorout) that messages
// carry in their last byte. Everything works in place on FrameBuffer.
#pragma once

#include <array>
#include <cstdint>

namespace panel_link {

// Length-prefixed buffer: byte 0 counts the content bytes that follow.
using LengthPrefixedBuffer = std::array<uint8_t, 256>;

// The link's one buffer (one per thread). Position k is FrameBuffer[k + 1].
extern thread_local LengthPrefixedBuffer FrameBuffer;

extern const std::array<uint8_t, 256> Crc8Table;

// The longest message a frame in one buffer can carry.
inline constexpr uint8_t kMaxMessage = 253;

// Message of at most 253 bytes -> frame of n + 2 bytes, in place. True on
// failure: a longer message leaves the buffer unchanged.
bool EncodeFrame(LengthPrefixedBuffer& buffer);
[[nodiscard]] bool IsFrameWellFormed(const LengthPrefixedBuffer& buffer);
// True on failure (buffer unchanged); false when the buffer holds the message.
[[nodiscard]] bool DecodeFrame(LengthPrefixedBuffer& buffer);
// CRC-8 of positions s .. s + m - 1 of FrameBuffer.
uint8_t FrameCrc8(uint8_t s, uint8_t m);
// The same over any buffer.
uint8_t FrameCrc8(const LengthPrefixedBuffer& buffer, uint8_t s, uint8_t m);

}  // namespace panel_link

// Arbitrary bytes as a received frame, through the decoder and through the
// check every batch of the memory read goes through.
#include "frame_codec.h"
#include "panel_interface.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using panel_link::LengthPrefixedBuffer;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

LengthPrefixedBuffer Load(const uint8_t* data, size_t size) {
    LengthPrefixedBuffer buffer;
    // Stale bytes beyond the content, as the link's buffer has them.
    buffer.fill(0xA5);
    const size_t n = std::min(size, buffer.size() - 1);
    buffer[0] = static_cast<uint8_t>(n);
    std::copy_n(data, n, buffer.begin() + 1);
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LengthPrefixedBuffer received = Load(data, size);
    const size_t n = received[0];

    LengthPrefixedBuffer frame = received;
    const bool wellFormed = panel_link::IsFrameWellFormed(frame);
    const bool failed = panel_link::DecodeFrame(frame);
    Require(failed == !wellFormed);
    if (failed) {
        Require(frame == received);
    } else {
        const size_t length = frame[0];
        Require(length + 2 == n);
        Require(frame[1 + length] == 0);
        // Re-encoding the message and decoding again gives it back.
        LengthPrefixedBuffer again = frame;
        panel_link::EncodeFrame(again);
        Require(again[0] == n);
        Require(!panel_link::DecodeFrame(again));
        Require(std::equal(again.begin(), again.begin() + 1 + length, frame.begin()));
    }

    LengthPrefixedBuffer batch = received;
    const panel_link::AnswerCheck verdict = panel_link::CheckAnswer(batch);
    Require((verdict == panel_link::AnswerCheck::Malformed) == (failed || n == 2));
    if (verdict == panel_link::AnswerCheck::Malformed && failed) {
        Require(batch == received);
    }

    // The same bytes as a message: any message up to 253 bytes survives.
    if (size <= 253) {
        LengthPrefixedBuffer message = Load(data, size);
        panel_link::EncodeFrame(message);
        Require(message[0] == size + 2);
        Require(panel_link::IsFrameWellFormed(message));
        Require(!panel_link::DecodeFrame(message));
        Require(message[0] == size && std::equal(data, data + size, message.begin() + 1));
    }
    return 0;
}

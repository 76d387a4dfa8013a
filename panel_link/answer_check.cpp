/*
 * Decodes the frame in place and compares its last message byte with the CRC-8 of the bytes before
 * it. The result is Malformed when decoding fails or leaves no bytes, and BadCrc on a mismatch.
 */
#include "panel_interface.h"

namespace panel_link {

AnswerCheck CheckAnswer(LengthPrefixedBuffer& buffer) {
    if (DecodeFrame(buffer)) {
        return AnswerCheck::Malformed;
    }
    const uint8_t length = buffer[0];
    if (length == 0) {
        return AnswerCheck::Malformed;
    }
    const uint8_t last = length - 1;
    return FrameCrc8(buffer, 0, last) == buffer[last + 1] ? AnswerCheck::Valid
                                                          : AnswerCheck::BadCrc;
}

}  // namespace panel_link

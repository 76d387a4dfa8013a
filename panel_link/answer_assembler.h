// Putting the panel's answer together from the bytes as they arrive. No
// port: bytes in, a verdict out, so every way an answer can come is a row
// of a table in the tests.
//
// A batch starts once `count` + 9 bytes (the shortest answer worth judging)
// have come, taking all of them, and is judged when its last byte so far is
// the closing zero; while it is open, every byte that comes joins it. A valid
// batch is kept as the answer until the next batch starts; one that is not
// valid ends the read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame_codec.h"

namespace panel_link {

class AnswerAssembler {
public:
    enum class State : uint8_t {
        Incomplete,  // no answer yet, or a batch still open
        Valid,       // the last batch was a valid answer; it is kept
        Invalid,     // a batch was malformed, failed its CRC, or would not fit
    };

    // Collects into `buffer` (length-prefixed, as the frame codec takes it).
    AnswerAssembler(LengthPrefixedBuffer& buffer, uint8_t count);

    // Takes the bytes that came; the verdict after them. Once Invalid,
    // it stays so.
    State Feed(const uint8_t* bytes, std::size_t size);
    State Current() const { return m_state; }
    // The `count` data bytes of the kept answer; only while Valid.
    const uint8_t* Data() const;

private:
    LengthPrefixedBuffer& m_buffer;
    const std::size_t m_minimum;
    std::size_t m_collected = 0;  // bytes of the open batch in m_buffer
    // Bytes that came while no batch was open, too few to start one yet.
    std::array<uint8_t, sizeof(LengthPrefixedBuffer) - 1> m_waiting{};
    std::size_t m_waitingSize = 0;
    State m_state = State::Incomplete;
};

}  // namespace panel_link

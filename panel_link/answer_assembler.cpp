#include "answer_assembler.h"

#include <algorithm>
#include <utility>

#include "panel_interface.h"

namespace panel_link {
namespace {
// Bytes beyond `count` in the shortest batch worth judging.
constexpr std::size_t kBatchOverhead = 9;
constexpr std::size_t kAnswerHeaderLength = 7;
constexpr std::size_t kContentRoom = sizeof(LengthPrefixedBuffer) - 1;
}  // namespace

AnswerAssembler::AnswerAssembler(LengthPrefixedBuffer& buffer, uint8_t count)
    : m_buffer(buffer), m_minimum(std::size_t{count} + kBatchOverhead) {}

AnswerAssembler::State AnswerAssembler::Feed(const uint8_t* bytes, std::size_t size) {
    if (m_state == State::Invalid || size == 0) return m_state;
    if (m_collected == 0) {
        // No batch open: bytes wait until there are enough to judge. Until
        // then a kept answer stays kept.
        if (size > kContentRoom - m_waitingSize) return m_state = State::Invalid;
        std::copy_n(bytes, size, m_waiting.begin() + static_cast<std::ptrdiff_t>(m_waitingSize));
        m_waitingSize += size;
        if (m_waitingSize < m_minimum) return m_state;
        // A batch starts with everything that waited.
        bytes = m_waiting.data();
        size = std::exchange(m_waitingSize, 0);
    }
    // More than a frame can hold is no answer.
    if (size > kContentRoom - m_collected) return m_state = State::Invalid;
    std::copy_n(bytes, size, &m_buffer[1 + m_collected]);
    m_collected += size;
    // The batch overwrites whatever answer was kept.
    m_state = State::Incomplete;
    if (m_buffer[m_collected] != 0) return m_state;  // the closing zero is on its way
    m_buffer[0] = static_cast<uint8_t>(m_collected);
    m_collected = 0;
    m_state = CheckAnswer(m_buffer) == AnswerCheck::Valid ? State::Valid : State::Invalid;
    return m_state;
}

const uint8_t* AnswerAssembler::Data() const {
    return m_state == State::Valid ? &m_buffer[1 + kAnswerHeaderLength] : nullptr;
}

}  // namespace panel_link

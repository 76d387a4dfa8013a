// Pauses paced by the line. The kernel wakes a sleeper late by its timer
// slack (50 µs by default) plus its own latency; a pause repeated per image
// line adds that up over thousands of lines, so the slack is taken off.
#pragma once

#include <chrono>

namespace vizor {

// Returns no earlier than `deadline`. Sleeps the whole way: watching the
// clock on a busy core would starve the kernel worker that moves bytes
// through a pseudo-terminal, which then hands over lines late and together.
void SleepUntil(std::chrono::steady_clock::time_point deadline);
inline void PreciseSleep(std::chrono::microseconds pause) {
    SleepUntil(std::chrono::steady_clock::now() + pause);
}

}  // namespace vizor

// Pauses that keep their length to a few microseconds. The kernel wakes a
// sleeper up to a few hundred microseconds late on a loaded or virtual
// machine; a pause paced per image line would then stretch the transfer.
#pragma once

#include <chrono>

namespace vizor {

// Returns no earlier than `deadline` and, on an idle machine, within a few
// microseconds after it: sleeps most of the way, then watches the clock.
void SleepUntil(std::chrono::steady_clock::time_point deadline);
inline void PreciseSleep(std::chrono::microseconds pause) {
    SleepUntil(std::chrono::steady_clock::now() + pause);
}

}  // namespace vizor

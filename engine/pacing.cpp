/*
 * Works out when the pause after a line may end, from its write times, its drain time and its
 * characters' wire time.
 */
#include "pacing.h"

#include <algorithm>

namespace vizor {

PaceClock::time_point LinePauseEnd(PaceClock::time_point firstWrite,
                                   PaceClock::time_point lastWrite, PaceClock::time_point drained,
                                   std::size_t characters, std::chrono::nanoseconds characterTime,
                                   std::chrono::nanoseconds pause) {
    if (characters == 0) return drained + pause;
    // With a first write at t, 10 characters at 1 ms, a drain at t+4 ms and a last write at t+2
    // ms, the latest is t+10 ms.
    const auto onTheWire = firstWrite + characterTime * static_cast<int64_t>(characters);
    const auto lastOut = lastWrite + characterTime;
    return std::max({drained, onTheWire, lastOut}) + pause;
}

}  // namespace vizor

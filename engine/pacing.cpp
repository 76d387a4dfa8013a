#include "pacing.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace vizor {

void SleepUntil(PaceClock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC, so the deadline can be slept to as is.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadline.time_since_epoch())
                        .count();
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

PaceClock::time_point LinePauseEnd(PaceClock::time_point firstWrite,
                                   PaceClock::time_point lastWrite, PaceClock::time_point drained,
                                   std::size_t characters, std::chrono::nanoseconds characterTime,
                                   std::chrono::nanoseconds pause) {
    if (characters == 0) return drained + pause;
    const auto onTheWire = firstWrite + characterTime * static_cast<int64_t>(characters);
    const auto lastOut = lastWrite + characterTime;
    return std::max({drained, onTheWire, lastOut}) + pause;
}

long CurrentTimerSlack() { return prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL); }

FineTimerSlack::FineTimerSlack() : m_old(CurrentTimerSlack()) {
    // 1 ns is the smallest the kernel takes (0 would mean "the default").
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

FineTimerSlack::~FineTimerSlack() {
    if (m_old > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_old), 0UL, 0UL, 0UL);
}

}  // namespace vizor

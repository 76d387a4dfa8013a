// The pause on Linux: an absolute sleep on the monotonic clock, with the
// thread's timer slack taken down while it streams.
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "pacing.h"

namespace vizor {

void SleepUntil(PaceClock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC, so the deadline can be slept to as is.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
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

#include "pacing.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace vizor {

void SleepUntil(std::chrono::steady_clock::time_point deadline) {
    // Timer slack is per thread; the smallest the kernel allows is 1 ns.
    thread_local const bool slackTaken = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slackTaken;
    // steady_clock is CLOCK_MONOTONIC, so the deadline can be slept to as is.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadline.time_since_epoch())
                        .count();
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace vizor

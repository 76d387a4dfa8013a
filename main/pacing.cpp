#include "pacing.h"

#include <time.h>

#include <cerrno>

namespace vizor {
namespace {
// How early the sleeper wakes to watch the clock for the rest.
constexpr auto kSpinMargin = std::chrono::microseconds(400);
}  // namespace

void SleepUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    auto wake = deadline - kSpinMargin;
    if (steady_clock::now() < wake) {
        auto ns = duration_cast<nanoseconds>(wake.time_since_epoch()).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (steady_clock::now() < deadline) {
    }
}

}  // namespace vizor

// The pause on Windows: a high-resolution waitable timer where the system
// has one (Windows 10 1803 and later); else the ordinary timer with the
// system's tick taken down to 1 ms while a thread streams, and the last
// part of the pause given back in yields, since that timer wakes only on a
// tick.
#include <windows.h>

#include <algorithm>
#include <optional>

#include "pacing.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vizor {
namespace {

using namespace std::chrono_literals;

// One timer per thread that streams, held by its FineTimerSlack.
struct PaceTimer {
    HANDLE handle = nullptr;
    bool highResolution = false;

    PaceTimer() {
        handle = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
        highResolution = handle != nullptr;
        if (handle == nullptr)
            handle = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~PaceTimer() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
    PaceTimer(const PaceTimer&) = delete;
    PaceTimer& operator=(const PaceTimer&) = delete;
};

// The streaming thread's timer. A plain pointer, not a thread_local timer:
// in the statically linked MinGW program a thread_local's destructor runs
// at thread exit after the thread's TLS block has been freed, and so works
// on freed heap memory. The timer belongs to the FineTimerSlack in the
// streaming function's own scope.
thread_local PaceTimer* t_timer = nullptr;

// Wakes at the latest `left` from now, never earlier than the timer allows.
void WaitFor(const PaceTimer& timer, std::chrono::nanoseconds left) {
    LARGE_INTEGER due;
    due.QuadPart = -std::max<LONGLONG>(1, static_cast<LONGLONG>(left.count() / 100));  // relative
    if (timer.handle != nullptr &&
        ::SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE)) {
        ::WaitForSingleObject(timer.handle, INFINITE);
        return;
    }
    ::Sleep(
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

}  // namespace

void SleepUntil(PaceClock::time_point deadline) {
    // A pause outside a stream (rare) makes a timer of its own for the call.
    std::optional<PaceTimer> own;
    const PaceTimer& timer = t_timer != nullptr ? *t_timer : own.emplace();
    for (;;) {
        const auto left = deadline - PaceClock::now();
        if (left <= 0ns) return;
        if (timer.highResolution) {
            WaitFor(timer, left);
        } else if (left > 2ms) {
            // The coarse timer may wake up to a tick late: wake a tick early.
            WaitFor(timer, left - 1ms);
        } else {
            ::SwitchToThread();
        }
    }
}

// The system has no per-thread slack: its timer period is what decides.
long CurrentTimerSlack() { return -1; }

FineTimerSlack::FineTimerSlack() {
    if (::timeBeginPeriod(1) == TIMERR_NOERROR) m_old = 1;
    if (t_timer == nullptr) {
        t_timer = new PaceTimer;
        m_pacer = t_timer;
    }
}

FineTimerSlack::~FineTimerSlack() {
    if (m_pacer != nullptr) {
        delete static_cast<PaceTimer*>(m_pacer);
        t_timer = nullptr;
    }
    if (m_old > 0) ::timeEndPeriod(1);
}

}  // namespace vizor

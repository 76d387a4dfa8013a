// Pauses paced by the line. The kernel wakes a sleeper late by its timer
// slack (50 us by default) plus its own latency; a pause repeated per image
// line adds that up over thousands of lines, so the thread that streams
// takes the slack off while it streams. On Windows the pause runs on a
// high-resolution waitable timer (pacing_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>

namespace vizor {

using PaceClock = std::chrono::steady_clock;

// Returns no earlier than `deadline`. Sleeps the whole way: watching the
// clock on a busy core would starve the kernel worker that moves bytes
// through a pseudo-terminal, which then hands over lines late and together.
void SleepUntil(PaceClock::time_point deadline);
inline void PreciseSleep(std::chrono::microseconds pause) { SleepUntil(PaceClock::now() + pause); }

// When the silence after an image line may end. The line is on the wire
// until the latest of: the driver saying it has sent everything
// (`drained`); the line's first write plus its characters' wire time (an
// adapter whose driver cannot tell when its own buffer is empty returns
// from the drain while the line is still going out); and, for a line whose
// writes were held up on the way, its last write plus one character's time.
// The pause counts from then.
PaceClock::time_point LinePauseEnd(PaceClock::time_point firstWrite,
                                   PaceClock::time_point lastWrite, PaceClock::time_point drained,
                                   std::size_t characters, std::chrono::nanoseconds characterTime,
                                   std::chrono::nanoseconds pause);

// Takes the calling thread's timer slack down to the least the kernel
// allows, and gives the old value back on destruction. Timer slack is per
// thread, so only the thread that streams is affected. On Windows: the
// system's timer period at 1 ms for as long (what the fallback timer needs).
class FineTimerSlack {
public:
    FineTimerSlack();
    ~FineTimerSlack();
    FineTimerSlack(const FineTimerSlack&) = delete;
    FineTimerSlack& operator=(const FineTimerSlack&) = delete;

private:
    long m_old = -1;
    // Windows: the pause timer this scope made for its thread, if it made it.
    void* m_pacer = nullptr;
};

// The calling thread's timer slack in nanoseconds, or -1 (always on Windows).
long CurrentTimerSlack();

}  // namespace vizor

// The termination signals belong to the thread that handles them: while
// this lives, the calling thread holds them off, so a thread it makes is
// born with them blocked. thread_signals_posix.cpp; on Windows the console's
// stop events come on a thread of their own and there is nothing to hold
// (thread_signals_windows.cpp).
#pragma once

namespace vizor {

class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    alignas(8) unsigned char m_old[128];  // the mask it replaced (a sigset_t)
};

}  // namespace vizor

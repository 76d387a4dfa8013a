// Stop requests from outside the process, and what the output must never
// do to an update. Numbered as Linux's signals, so the exit status is
// 128 + the number on every system: stop_signals_posix.cpp (SIGINT,
// SIGTERM, SIGHUP), stop_signals_windows.cpp (the console's Ctrl-C,
// Ctrl-Break and close events).
#pragma once

#include <vector>

namespace vizor::cli {

inline constexpr int kStopInterrupt = 2;   // SIGINT, Ctrl-C
inline constexpr int kStopTerminate = 15;  // SIGTERM; the console closed, logoff, shutdown
inline constexpr int kStopHangUp = 1;      // SIGHUP: the terminal went away (Linux)
inline constexpr int kStopBreak = 21;      // Ctrl-Break (Windows' SIGBREAK)

// From here on, stop requests are kept for TakeSignals() rather than ending
// the process.
void CatchTerminationSignals();
// From here on an update runs: the end of the user's session (logoff,
// shutdown) is refused while it can be, with the reason shown (Windows),
// and stops the updates when it comes anyway. Nothing on Linux, where
// SIGTERM and SIGHUP tell of it.
void HoldSessionEnd();
// The requests that came since the last call, each kind once, in a fixed order.
std::vector<int> TakeSignals();
// "SIGINT", "Ctrl-C" ...
const char* SignalName(int signal);
// A reader that went away (`| head -3`) must not end the process half-way
// through an image: a write then fails instead, and that stream is given
// up. A terminal that holds background writers (stty tostop) must not stop
// the whole process, worker included.
void ShieldFromOutput();

}  // namespace vizor::cli

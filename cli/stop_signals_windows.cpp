#include <windows.h>

#include <atomic>

#include "stop_signals.h"

namespace vizor::cli {
namespace {

std::atomic<unsigned> g_signals{0};

constexpr int kStops[] = {kStopInterrupt, kStopBreak, kStopTerminate};

// Runs on a thread the system makes for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            g_signals.fetch_or(1u << kStopInterrupt);
            return TRUE;
        case CTRL_BREAK_EVENT:
            g_signals.fetch_or(1u << kStopBreak);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process as soon as this returns (or some
            // seconds later): held here, the update loop stops the sessions,
            // puts the ports back and writes the logs, and the process ends
            // by itself first.
            g_signals.fetch_or(1u << kStopTerminate);
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void CatchTerminationSignals() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::vector<int> TakeSignals() {
    const unsigned bits = g_signals.exchange(0);
    std::vector<int> taken;
    for (int stop : kStops)
        if ((bits & (1u << stop)) != 0) taken.push_back(stop);
    return taken;
}

const char* SignalName(int signal) {
    return signal == kStopInterrupt ? "Ctrl-C"
           : signal == kStopBreak   ? "Ctrl-Break"
                                    : "the console's closing";
}

// A write to a pipe whose reader left fails with an error here: nothing to shield.
void ShieldFromOutput() {}

}  // namespace vizor::cli

#include <signal.h>

#include <atomic>

#include "stop_signals.h"

namespace vizor::cli {
namespace {

static_assert(kStopInterrupt == SIGINT && kStopTerminate == SIGTERM && kStopHangUp == SIGHUP);

// Termination signals not yet acted on, one bit each: a second signal of
// another kind (SIGTERM after SIGHUP) is not lost behind the first.
std::atomic<unsigned> g_signals{0};

void OnSignal(int signal) { g_signals.fetch_or(1u << signal); }

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void CatchTerminationSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kTerminationSignals) ::sigaction(signal, &action, nullptr);
}

void HoldSessionEnd() {}

std::vector<int> TakeSignals() {
    const unsigned bits = g_signals.exchange(0);
    std::vector<int> taken;
    for (int signal : kTerminationSignals)
        if ((bits & (1u << signal)) != 0) taken.push_back(signal);
    return taken;
}

const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

void ShieldFromOutput() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
}

}  // namespace vizor::cli

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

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

std::atomic<bool> g_holdSessionEnd{false};

// A program that uses the window functions is no longer told of logoff and
// shutdown through the console: a hidden top-level window of its own hears
// of them instead (a message-only window would not).
LRESULT CALLBACK SessionWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            if (!g_holdSessionEnd) return TRUE;
            // Windows shows why the end waits; the user may go on anyway.
            ::ShutdownBlockReasonCreate(window, L"An update is in progress");
            return FALSE;
        case WM_ENDSESSION:
            if (wParam == FALSE) {
                ::ShutdownBlockReasonDestroy(window);
                return 0;
            }
            // As the console's closing: held here until the updates have
            // stopped, the ports are put back and the logs written, and the
            // process ends by itself.
            g_signals.fetch_or(1u << kStopTerminate);
            ::Sleep(INFINITE);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

void StartSessionWindow() {
    std::thread([] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = SessionWindow;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"VizorCommandLineSession";
        ::RegisterClassW(&windowClass);
        const HWND window =
            ::CreateWindowExW(0, windowClass.lpszClassName, L"vizor", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, windowClass.hInstance, nullptr);
        if (window == nullptr) return;
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    }).detach();
}

}  // namespace

void CatchTerminationSignals() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    static std::once_flag started;
    std::call_once(started, StartSessionWindow);
}

void HoldSessionEnd() { g_holdSessionEnd = true; }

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
                                    : "the console's closing, logoff or shutdown";
}

// A write to a pipe whose reader left fails with an error here: nothing to shield.
void ShieldFromOutput() {}

}  // namespace vizor::cli

// vizor on Windows: with a command (vizor update, identify, check, ports)
// it runs the command line; without one it opens the window.
//
// Built twice from this file. vizor.exe is a GUI-subsystem program, so a
// double-click or the Start menu opens the window with no console behind
// it; given a command it prints to the console it was started from
// (AttachConsole), or to wherever its output was redirected. A shell does
// not wait for a GUI-subsystem program, though, nor hand it Ctrl-C: so
// vizor-cli.exe (VIZOR_CONSOLE_PROGRAM), a console-subsystem build of the
// same entry, is the one for consoles and scripts that need the exit
// status and Ctrl-C.
#include <windows.h>
// The other system headers need windows.h first.
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "scomm.h"
#include "utf16.h"
#include "win32_form.h"

namespace {

// The arguments as UTF-8, as the command line takes them everywhere.
struct Arguments {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    int Count() const { return static_cast<int>(texts.size()); }
    char** Values() { return pointers.data(); }
};

Arguments ReadArguments() {
    Arguments arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; i < count; ++i) arguments.texts.push_back(vizor::Utf8(wide[i]));
    if (wide != nullptr) LocalFree(wide);
    if (arguments.texts.empty()) arguments.texts.emplace_back("vizor");
    for (std::string& text : arguments.texts) arguments.pointers.push_back(text.data());
    arguments.pointers.push_back(nullptr);
    return arguments;
}

bool Usable(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

#if !defined(VIZOR_CONSOLE_PROGRAM)
// A GUI-subsystem program starts with no console: output that was not
// redirected goes to the console of whoever started it, when there is one.
void ReachConsole() {
    const bool out = Usable(STD_OUTPUT_HANDLE);
    const bool err = Usable(STD_ERROR_HANDLE);
    const bool in = Usable(STD_INPUT_HANDLE);
    if (out && err) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* reopened = nullptr;
    if (!out) freopen_s(&reopened, "CONOUT$", "w", stdout);
    if (!err) freopen_s(&reopened, "CONOUT$", "w", stderr);
    if (!in) freopen_s(&reopened, "CONIN$", "r", stdin);
    // The shell has printed its prompt already: start on a line of our own.
    if (!out) std::fputs("\n", stdout);
}
#endif

HWND g_window = nullptr;
UINT g_foundCodePage = 0;

#if defined(VIZOR_CONSOLE_PROGRAM)
// Ctrl-C or Ctrl-Break while the window is open: as closing the window, so
// an image going out is not cut short unasked. The console's closing,
// logoff and shutdown leave no one to ask: the update stops at once, and
// this thread is held so that the system does not end the process before
// the window has put the port back and written the logs; the process then
// ends by itself.
BOOL WINAPI ConsoleControl(DWORD event) {
    if (g_window == nullptr) return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        PostMessageW(g_window, WM_CLOSE, 0, 0);
        return TRUE;
    }
    PostMessageW(g_window, vizor::win32::kEndNowMessage, 0, 0);
    Sleep(INFINITE);
    return TRUE;
}
#endif

// Which device stands behind each port, and why a port is not offered:
// for whoever started the window from a console, as on Linux.
void ReportPorts(const vizor::win32::Win32Form& form) {
    if (!Usable(STD_ERROR_HANDLE)) return;
    for (const auto& probe : form.ProbeResults()) {
        if (probe.device.empty()) continue;
        std::fprintf(stderr, "vizor: %s %s: %s\n", scomm::PortName(probe.port).c_str(),
                     probe.device.c_str(),
                     probe.opened ? "available" : probe.reason.c_str());
    }
    for (const std::string& extra : scomm::PortEntriesIgnored())
        std::fprintf(stderr,
                     "vizor: VIZOR_PORTS names more than eight devices: %s has no port "
                     "number and is not used\n",
                     extra.c_str());
    std::fflush(stderr);
}

int RunWindow(HINSTANCE instance, int showCommand) {
    // WIC decodes the picture through COM, on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INITCOMMONCONTROLSEX controls{sizeof(controls),
                                  ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    int status = 0;
    {
        vizor::win32::Win32Form form(instance);
        form.OnFirstLooks([&form] { ReportPorts(form); });
        if (!form.Create(showCommand)) {
            MessageBoxW(nullptr, L"The window could not be created.", L"vizor", MB_ICONERROR);
            status = 1;
        } else {
            g_window = form.Handle();
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                // Tab between the log and the button, Enter and Space on it.
                if (form.Handle() != nullptr && IsDialogMessageW(form.Handle(), &message)) continue;
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            g_window = nullptr;
            status = form.ExitCode();
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return status;
}

int Main(HINSTANCE instance, int showCommand) {
    Arguments arguments = ReadArguments();
    const int argc = arguments.Count();
    char** argv = arguments.Values();
    const bool command = vizor::cli::IsCommandLine(argc, argv);
    const bool unknown = !command && argc > 1 && argv[1][0] != '-';
#if !defined(VIZOR_CONSOLE_PROGRAM)
    if (command || unknown) ReachConsole();
#endif
    if (command || unknown) {
        // Output in UTF-8 as on Linux, and byte for byte: a line ends in LF.
        // The console's own code page is given back at exit: the shell and
        // the programs after us share the console.
        g_foundCodePage = GetConsoleOutputCP();
        if (g_foundCodePage != 0 && g_foundCodePage != CP_UTF8)
            std::atexit([] { SetConsoleOutputCP(g_foundCodePage); });
        SetConsoleOutputCP(CP_UTF8);
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
    }
    if (command) return vizor::cli::Run(argc, argv);
    if (unknown) {
        const std::string text =
            std::string("vizor: unknown command: ") + argv[1] + " (see vizor --help)";
        if (Usable(STD_ERROR_HANDLE)) {
            std::fprintf(stderr, "%s\n", text.c_str());
        } else {
            MessageBoxW(nullptr, vizor::Utf16(text).c_str(), L"vizor", MB_ICONERROR);
        }
        return 2;
    }
#if defined(VIZOR_CONSOLE_PROGRAM)
    SetConsoleCtrlHandler(&ConsoleControl, TRUE);
#endif
    return RunWindow(instance, showCommand);
}

}  // namespace

#if defined(VIZOR_CONSOLE_PROGRAM)
int main() { return Main(GetModuleHandleW(nullptr), SW_SHOWNORMAL); }
#else
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int showCommand) {
    return Main(instance, showCommand);
}
#endif

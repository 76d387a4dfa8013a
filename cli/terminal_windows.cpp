// The console on Windows: live lines where it takes virtual-terminal
// sequences (Windows 10 and later), plain lines where it refuses them or
// where standard output is a pipe or a file. TERM is seldom set here, so
// only TERM=dumb says "plain".
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "terminal.h"

namespace vizor::cli {
namespace {

// Width and height as last seen; the console sends no resize signal.
std::atomic<long> g_size{0};

HANDLE Output() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

// The console is the user's, shared with the shell after us: the mode we
// changed is given back at exit.
DWORD g_foundMode = 0;
void GiveBackMode() { ::SetConsoleMode(Output(), g_foundMode); }

}  // namespace

// A person at a console can answer: both standard input and standard
// error are the console.
bool SomeoneToAsk() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(Output(), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

int TerminalHeight() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(Output(), &info)) {
        const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (height > 0) return height;
    }
    return 24;
}

static long Size() { return static_cast<long>(TerminalWidth()) * 65536 + TerminalHeight(); }

Terminal LookAtTerminal() {
    Terminal terminal;
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(Output(), &mode) != 0;
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    // The console says whether it takes the sequences by taking the mode.
    bool sequences = console && !dumb && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (console && !dumb && !sequences &&
        ::SetConsoleMode(Output(), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        sequences = true;
        static std::once_flag registered;
        std::call_once(registered, [mode] {
            g_foundMode = mode;
            std::atexit(GiveBackMode);
        });
    }
    terminal.live = sequences;
    const char* noColour = std::getenv("NO_COLOR");
    terminal.colour = terminal.live && (noColour == nullptr || *noColour == '\0');
    if (console) {
        terminal.width = TerminalWidth();
        terminal.height = TerminalHeight();
    }
    return terminal;
}

void WatchTerminalSize() { g_size = Size(); }

bool TerminalResized() {
    const long size = Size();
    return g_size.exchange(size) != size;
}

}  // namespace vizor::cli

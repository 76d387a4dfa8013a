/*
 * Tells what the standard streams are on POSIX. isatty says whether someone is there, TIOCGWINSZ
 * gives the size, and TERM and NO_COLOR decide live lines and colour. The SIGWINCH handler only
 * raises an atomic flag, which TerminalResized reads and clears.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "terminal.h"

namespace vizor::cli {
namespace {

std::atomic<bool> g_resized{false};

void OnResize(int) { g_resized.store(true); }

}  // namespace

bool SomeoneToAsk() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

int TerminalWidth() {
    winsize size{};
    // A failed ioctl (standard output a pipe or a file) or a reported 0 falls back to 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int TerminalHeight() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

Terminal LookAtTerminal() {
    Terminal terminal;
    const char* term = std::getenv("TERM");
    // An unset or empty TERM counts as dumb, as "dumb" itself does.
    const bool dumb = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
    const bool tty = ::isatty(STDOUT_FILENO) == 1;
    terminal.live = tty && !dumb;
    const char* noColour = std::getenv("NO_COLOR");
    // NO_COLOR turns colour off only when it is set to something non-empty.
    terminal.colour = terminal.live && (noColour == nullptr || *noColour == '\0');
    // Off a terminal, the 80 by 24 defaults of Terminal stay.
    if (tty) {
        terminal.width = TerminalWidth();
        terminal.height = TerminalHeight();
    }
    return terminal;
}

void WatchTerminalSize() {
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that a resize interrupts, instead of failing them with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);
}

// exchange reads and clears in one step, so several resizes between calls report once and none
// falls between the read and the clear.
bool TerminalResized() { return g_resized.exchange(false); }

}  // namespace vizor::cli

/*
 * Turns SIGTERM, SIGINT and SIGHUP into Qt signals through a self-pipe. The constructor opens a
 * non-blocking pipe, watches its read end with a socket notifier, and installs OnSignal for the
 * three signals. OnSignal writes one byte per delivery. Drain runs in the event loop and emits
 * Received once for each waiting byte. The destructor restores default handling before closing the
 * pipe.
 */
#include "termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vizor {
namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnSignal(int signal) {
    // write() may change errno, and the interrupted code may still be reading it, so errno is put
    // back before returning.
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe already holds enough to act on.
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // If the pipe cannot be made, no notifier or handlers are installed, and the three signals
    // keep their default action.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::Drain);
    for (int signal : kSignals) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART resumes system calls the signal interrupted, instead of failing them with
        // EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    for (int signal : kSignals) ::signal(signal, SIG_DFL);
    m_notifier.reset();
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::Drain() {
    // The read end is non-blocking, so the loop stops once the pipe is empty; one activation can
    // cover several signals.
    unsigned char number = 0;
    while (::read(g_pipe[0], &number, 1) == 1) emit Received(number);
}

}  // namespace vizor

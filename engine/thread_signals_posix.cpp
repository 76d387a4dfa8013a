/*
 * Blocks SIGTERM, SIGINT and SIGHUP on the constructing thread and restores the exact earlier mask
 * on destruction, keeping it as raw bytes.
 */
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "thread_signals.h"

namespace vizor {

// m_old must hold a whole sigset_t.
static_assert(sizeof(sigset_t) <= 128);

TerminationSignalsHeld::TerminationSignalsHeld() {
    sigset_t blocked;
    sigset_t old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    std::memcpy(m_old, &old, sizeof old);
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
    sigset_t old;
    std::memcpy(&old, m_old, sizeof old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace vizor

#include "worker.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <system_error>

namespace vizor {

bool Worker::Start(std::function<void()> work, std::function<void()> done) {
    if (Busy()) return false;
    m_finished = false;
    m_failure.clear();
    // A new thread inherits the signal mask of its maker: block the
    // termination signals for the moment of the spawn.
    sigset_t blocked;
    sigset_t old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    bool started = true;
    try {
        m_thread = std::thread([this, work = std::move(work), done = std::move(done)] {
            try {
                work();
            } catch (const std::exception& error) {
                m_failure = error.what();
            } catch (...) {
                m_failure = "unknown error";
            }
            m_finished = true;
            if (done) {
                try {
                    done();
                } catch (...) {
                }
            }
        });
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void Worker::Join() {
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace vizor

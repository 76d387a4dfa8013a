#include "worker.h"

#include <exception>
#include <system_error>

#include "thread_signals.h"

namespace vizor {

bool Worker::Start(std::function<void()> work, std::function<void()> done) {
    if (Busy()) return false;
    m_finished = false;
    m_failure.clear();
    // A new thread inherits the signal mask of its maker: the termination
    // signals are held off for the moment of the spawn.
    const TerminationSignalsHeld held;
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
    return started;
}

void Worker::Join() {
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace vizor

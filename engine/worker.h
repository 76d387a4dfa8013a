// One blocking stretch of the workflow (the panel memory read, the image
// streaming) run on a thread of its own, so the window keeps answering.
// Plain C++: the window decides how to hear that it is done.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vizor {

class Worker {
public:
    Worker() = default;
    ~Worker() { Join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs `work`, then `done`, on a new thread. Anything `work` throws is
    // caught and kept in Failure(). The thread does not take the process's
    // termination signals: they stay with the thread that handles them.
    // False when a stretch is still running or no thread could be made.
    bool Start(std::function<void()> work, std::function<void()> done = {});
    // Started and not yet joined.
    bool Busy() const { return m_thread.joinable(); }
    // The work has returned (or thrown).
    bool Finished() const { return m_finished.load(); }
    // Waits for the thread, if any.
    void Join();
    // What escaped the work, or "".
    const std::string& Failure() const { return m_failure; }

private:
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    std::string m_failure;
};

}  // namespace vizor

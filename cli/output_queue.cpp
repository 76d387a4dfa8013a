#include "output_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform.h"

namespace vizor::cli {

struct OutputQueue::Shared {
    struct Item {
        int fd;
        std::string text;
    };

    explicit Shared(bool isLive) : live(isLive) {}

    const bool live;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Item> items;
    std::vector<std::string> status;
    bool statusChanged = false;
    bool stopping = false;
    bool busy = false;  // the writer holds what it took from the queue

    // Only the writer touches these.
    int drawn = 0;  // status lines on the screen
    bool dead[3] = {false, false, false};

    bool Idle() const { return items.empty() && !statusChanged && !busy; }

    // All of `text` to `fd`, unless that stream was given up. Blocking is
    // fine here: this thread does nothing else.
    void Write(int fd, const std::string& text) {
        std::size_t done = 0;
        while (!dead[fd] && done < text.size()) {
            const long n = WriteSome(fd, text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0)
                dead[fd] = true;
        }
    }

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !items.empty() || statusChanged || stopping; });
            if (items.empty() && !statusChanged) {
                drained.notify_all();
                return;  // stopping, nothing left
            }
            std::deque<Item> taken;
            taken.swap(items);
            const bool redraw = statusChanged;
            statusChanged = false;
            const std::vector<std::string> lines = status;
            busy = true;
            lock.unlock();

            std::string out;
            if (live && drawn > 0) {
                out = "\x1b[" + std::to_string(drawn) + "F\x1b[J";
                drawn = 0;
            }
            for (Item& item : taken) {
                if (item.fd == STDOUT_FILENO) {
                    out += item.text;
                    out += '\n';
                    continue;
                }
                // Keep the order of the two streams on a shared terminal.
                Write(STDOUT_FILENO, out);
                out.clear();
                Write(item.fd, item.text + '\n');
            }
            if (live && (redraw || !taken.empty())) {
                for (const std::string& line : lines) out += line + "\x1b[K\n";
                drawn = static_cast<int>(lines.size());
            }
            Write(STDOUT_FILENO, out);

            lock.lock();
            busy = false;
            if (Idle()) drained.notify_all();
        }
    }
};

OutputQueue::OutputQueue(bool live) : m_shared(std::make_shared<Shared>(live)) {
    m_writer = std::thread([shared = m_shared] { shared->Run(); });
}

OutputQueue::~OutputQueue() {
    if (!m_finished) Finish(std::chrono::seconds(3));
    // A writer that did not finish in time is blocked in a write; it keeps
    // its share of the state alive, and the process's end takes it.
    if (m_writer.joinable()) m_writer.detach();
}

void OutputQueue::Line(std::string text) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return;
    m_shared->items.push_back({STDOUT_FILENO, std::move(text)});
    m_shared->wake.notify_one();
}

void OutputQueue::Error(std::string text) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping) return;
    m_shared->items.push_back({STDERR_FILENO, std::move(text)});
    m_shared->wake.notify_one();
}

void OutputQueue::Status(std::vector<std::string> lines) {
    if (!m_shared->live) return;
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stopping || lines == m_shared->status) return;
    m_shared->status = std::move(lines);
    m_shared->statusChanged = true;
    m_shared->wake.notify_one();
}

bool OutputQueue::Finish(std::chrono::milliseconds limit) {
    m_finished = true;
    std::unique_lock lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->wake.notify_one();
    const bool done = m_shared->drained.wait_for(lock, limit, [&] { return m_shared->Idle(); });
    lock.unlock();
    if (done && m_writer.joinable()) m_writer.join();
    return done;
}

}  // namespace vizor::cli

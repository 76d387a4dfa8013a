#include "output_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform.h"

namespace vizor::cli {

struct OutputQueue::Shared {
    enum class Kind : uint8_t { Kept, Detail, Note };
    struct Item {
        int fd;
        Kind kind;
        std::string text;
    };

    Shared(bool isLive, DroppedNote droppedNote, int outFd, int errFd)
        : live(isLive), note(std::move(droppedNote)), out(outFd), err(errFd) {}

    const bool live;
    const DroppedNote note;
    const int out;
    const int err;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Item> items;
    std::size_t detailWaiting = 0;  // Detail items in `items`
    // Left out since the note in `items` was queued (its count so far).
    int64_t droppedSinceNote = 0;
    bool noteQueued = false;
    int64_t droppedTotal = 0;
    std::vector<std::string> status;
    bool statusChanged = false;
    bool stopping = false;
    bool busy = false;  // the writer holds what it took from the queue

    // Only the writer touches these.
    int drawn = 0;  // status lines on the screen
    bool outDead = false;
    bool errDead = false;

    bool Idle() const { return items.empty() && !statusChanged && !busy; }

    // All of `text` to `fd`, unless that stream was given up. Blocking is
    // fine here: this thread does nothing else.
    void Write(int fd, const std::string& text) {
        bool& dead = fd == err ? errDead : outDead;
        std::size_t done = 0;
        while (!dead && done < text.size()) {
            const long n = WriteSome(fd, text.data() + done, text.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0)
                dead = true;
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
            detailWaiting = 0;
            // The note taken now says every line left out up to here; one
            // left out from now on starts a note of its own.
            const int64_t noteCount = droppedSinceNote;
            droppedSinceNote = 0;
            noteQueued = false;
            const bool redraw = statusChanged;
            statusChanged = false;
            const std::vector<std::string> lines = status;
            busy = true;
            lock.unlock();

            std::string text;
            if (live && drawn > 0) {
                text = "\x1b[" + std::to_string(drawn) + "F\x1b[J";
                drawn = 0;
            }
            for (Item& item : taken) {
                if (item.kind == Kind::Note) item.text = note(noteCount);
                if (item.fd == out) {
                    text += item.text;
                    text += '\n';
                    continue;
                }
                // Keep the order of the two streams on a shared terminal.
                Write(out, text);
                text.clear();
                Write(item.fd, item.text + '\n');
            }
            if (live && (redraw || !taken.empty())) {
                for (const std::string& line : lines) text += line + "\x1b[K\n";
                drawn = static_cast<int>(lines.size());
            }
            Write(out, text);

            lock.lock();
            busy = false;
            if (Idle()) drained.notify_all();
        }
    }

    void Push(int fd, Kind kind, std::string text) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (kind == Kind::Detail) {
            if (detailWaiting >= kDetailBound) {
                ++droppedSinceNote;
                ++droppedTotal;
                if (noteQueued) return;
                // The note stands where the first line was left out.
                noteQueued = true;
                kind = Kind::Note;
                text.clear();
            } else {
                ++detailWaiting;
            }
        }
        items.push_back({fd, kind, std::move(text)});
        wake.notify_one();
    }
};

std::string OutputQueue::PlainDroppedNote(int64_t count) {
    return "vizor: " + std::to_string(count) + " trace and progress line" +
           (count == 1 ? "" : "s") + " left out: the output fell behind";
}

OutputQueue::OutputQueue(bool live, DroppedNote note, int out, int err)
    : m_shared(std::make_shared<Shared>(live, std::move(note), out, err)) {
    m_writer = std::thread([shared = m_shared] { shared->Run(); });
}

OutputQueue::~OutputQueue() {
    if (!m_finished) Finish(std::chrono::seconds(3));
    // A writer that did not finish in time is blocked in a write; it keeps
    // its share of the state alive, and the process's end takes it.
    if (m_writer.joinable()) m_writer.detach();
}

void OutputQueue::Line(std::string text) {
    m_shared->Push(m_shared->out, Shared::Kind::Kept, std::move(text));
}

void OutputQueue::Error(std::string text) {
    m_shared->Push(m_shared->err, Shared::Kind::Kept, std::move(text));
}

void OutputQueue::Detail(std::string text) {
    m_shared->Push(m_shared->out, Shared::Kind::Detail, std::move(text));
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

OutputQueue::Counts OutputQueue::Counted() const {
    std::lock_guard lock(m_shared->mutex);
    return {m_shared->items.size(), m_shared->detailWaiting, m_shared->droppedTotal};
}

}  // namespace vizor::cli

// The command line's output while updates run: every line goes through a
// queue to a writer thread of its own, so a slow, stopped or vanished
// reader (a pager, `| head -3`, a terminal held with Ctrl-S) never holds
// the thread that ticks the sessions.
//
// Lines are kept whole and in order. What a reader must have (log lines,
// verdicts, the summary, errors) is never dropped while its stream can be
// written: a few dozen lines per panel. Detail lines (the wire trace, which
// -v gives a line a tick a port, progress and reminders) are bounded: while
// the writer lags by more than kDetailBound of them, new ones are left out,
// and a note in their place says how many. So memory stays flat under a
// reader that stopped, however many ports and however long. The live
// status lines (on a terminal) are a single slot that each redraw
// replaces, so redraws are skipped while the writer is behind. A stream
// whose write fails (EPIPE, EIO ...) is given up for good: later lines for
// it are discarded, the updates go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vizor::cli {

class OutputQueue {
public:
    // Detail lines waiting for the writer, at most.
    static constexpr std::size_t kDetailBound = 1000;

    // The note that stands where `count` detail lines were left out.
    using DroppedNote = std::function<std::string(int64_t count)>;

    // `live`: standard output is a terminal that shows the status lines.
    // `out` and `err`: the descriptors of standard output and error.
    explicit OutputQueue(bool live, DroppedNote note = PlainDroppedNote, int out = 1, int err = 2);
    // Finishes with a short wait when Finish was not called. A writer still
    // stuck in a write is left to the end of the process (it owns what it
    // writes from).
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // A finished line (without its newline) for standard output / error.
    void Line(std::string text);
    void Error(std::string text);
    // A line of standard output that may be left out while the writer lags.
    void Detail(std::string text);
    // The live status lines; an empty list takes them off the screen.
    void Status(std::vector<std::string> lines);

    // Writes what is queued, waiting at most `limit`; true when all of it
    // went out (or its stream was given up). Lines queued later are dropped.
    bool Finish(std::chrono::milliseconds limit);

    struct Counts {
        std::size_t waiting = 0;        // lines not yet taken by the writer
        std::size_t detailWaiting = 0;  // of which detail lines
        int64_t detailDropped = 0;      // detail lines left out so far
    };
    Counts Counted() const;

    // "vizor: 12 trace and progress lines left out: the output fell behind"
    static std::string PlainDroppedNote(int64_t count);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_writer;
    bool m_finished = false;
};

}  // namespace vizor::cli

// The command line's output while updates run: every line goes through a
// queue to a writer thread of its own, so a slow, stopped or vanished
// reader (a pager, `| head -3`, a terminal held with Ctrl-S) never holds
// the thread that ticks the sessions.
//
// Lines are kept whole and in order and are never dropped while their
// stream can be written; the queue is not bounded, because what the
// sessions say is: a few dozen lines per panel and at most one progress
// line a second. The live status lines (on a terminal) are a single slot
// that each redraw replaces, so redraws are skipped while the writer is
// behind. A stream whose write fails (EPIPE, EIO ...) is given up for
// good: later lines for it are discarded, the updates go on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vizor::cli {

class OutputQueue {
public:
    // `live`: standard output is a terminal that shows the status lines.
    explicit OutputQueue(bool live);
    // Finishes with a short wait when Finish was not called. A writer still
    // stuck in a write is left to the end of the process (it owns what it
    // writes from).
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // A finished line (without its newline) for standard output / error.
    void Line(std::string text);
    void Error(std::string text);
    // The live status lines; an empty list takes them off the screen.
    void Status(std::vector<std::string> lines);

    // Writes what is queued, waiting at most `limit`; true when all of it
    // went out (or its stream was given up). Lines queued later are dropped.
    bool Finish(std::chrono::milliseconds limit);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_writer;
    bool m_finished = false;
};

}  // namespace vizor::cli

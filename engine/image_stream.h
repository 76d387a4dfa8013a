// Streaming the firmware image to the boot loader: every line's characters
// one write of one byte each, no line end, then a silence of at least 3 ms
// on the wire. Plain C++, so it runs on any thread and in benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "image_file.h"
#include "scomm.h"

namespace vizor {

// The silence the loader needs after each line.
inline constexpr std::chrono::microseconds kLinePause{3000};

// How the streaming step ended.
enum class StreamResult : uint8_t { Sent, ImageUnreadable, LineLost, Stopped };

// Shared between the thread that streams and the one that watches it.
struct StreamControl {
    std::atomic<int32_t> linesSent{0};
    // Asked for by the watcher: stop after the line being sent.
    std::atomic<bool> stopRequested{false};
};

// Sends the lines of `image`, already open at its start, to `port`. Counts
// every line whose pause is over into control.linesSent. The calling
// thread's timer slack is taken down while it runs and given back after.
StreamResult StreamImageLines(scomm::TComm& port, ImageFile& image, StreamControl& control);

}  // namespace vizor

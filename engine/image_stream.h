// Streaming the firmware image to the boot loader: every line's characters
// one write of one byte each, no line end, then a silence of at least 3 ms
// on the wire. Plain C++, so it runs on any thread and in benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"
#include "scomm.h"

namespace vizor {

// The silence the loader needs after each line.
inline constexpr std::chrono::microseconds kLinePause{3000};

// How the streaming step ended.
enum class StreamResult : uint8_t {
    Sent,             // every counted line went out, and the file was still the one counted
    ImageUnreadable,  // a read of the image failed
    ImageChanged,     // the file ended early, grew, or changed since it was counted
    LineLost,         // the device went away or stopped taking bytes
    Stopped,          // stopped on request, before the last line
};

// Shared between the thread that streams and the one that watches it.
struct StreamControl {
    std::atomic<int64_t> linesSent{0};
    // Asked for by the watcher: stop after the line being sent. Looked at
    // before each line but the first, never after the last: a stop during
    // the last line's pause leaves a complete image.
    std::atomic<bool> stopRequested{false};
};

// What the stream leaves behind, read by the watcher once it has joined.
struct StreamOutcome {
    StreamResult result = StreamResult::Sent;
    std::string why;  // for ImageUnreadable and ImageChanged
    // What the loader sent while the image went out (read between lines,
    // so it cannot pass for the closing answer): the first bytes, and how
    // many there were in all.
    std::vector<uint8_t> heard;
    int64_t heardTotal = 0;
};

// Bytes of the loader's talk during the image that are kept for the log.
inline constexpr std::size_t kHeardKept = 256;

// Sends `lines` lines of `image`, already open at its start, to `port`.
// Counts every line whose pause is over into control.linesSent. The image
// must hold exactly `lines` lines and still match `stamp` (what it was when
// counted) at the end, else ImageChanged. The calling thread's timer slack
// is taken down while it runs and given back after.
StreamOutcome StreamImage(scomm::TComm& port, ImageFile& image, int64_t lines,
                          const FileStamp& stamp, StreamControl& control);

}  // namespace vizor

#include "panel_interface.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace panel_link {

thread_local scomm::TComm LinkPort;

namespace {

constexpr uint8_t kRequestCode = 1;
constexpr uint8_t kRequestLength = 7;
constexpr uint8_t kAnswerHeaderLength = 7;
// Bytes beyond `count` in the shortest batch worth reading.
constexpr int32_t kBatchOverhead = 9;
constexpr size_t kContentRoom = sizeof(LengthPrefixedBuffer) - 1;
constexpr auto kAfterWritePause = std::chrono::milliseconds(50);
constexpr double kWindowSeconds = 2.0;
// 8E1: start, eight data, parity and stop bit per byte.
constexpr double kSecondsPerByte = 11.0 / 115200.0;
// Pauses while bytes wait but too few to act on: the descriptor stays
// readable, so poll() would return at once. The pause starts at the time the
// missing bytes need on the line and doubles while nothing new arrives.
constexpr double kMinPauseSeconds = 0.001;
constexpr double kMaxPauseSeconds = 0.020;

void SleepSeconds(double seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

struct Backoff {
    int32_t lastWaiting = -1;
    double pause = kMinPauseSeconds;
};

// Blocks until more bytes may have arrived or the window is over, without
// spinning. `waiting` bytes are already queued; `wanted` is how many would
// let the caller act.
void AwaitMoreBytes(int32_t waiting, int32_t wanted, double remaining, Backoff& backoff) {
    if (remaining <= 0) {
        return;
    }
    if (LinkPort.Handle < 0) {
        // Nothing can ever arrive: sleep the window out so the call ends at
        // the same moment as an unanswered one.
        SleepSeconds(remaining);
        return;
    }
    if (scomm::CommHungUp(LinkPort)) {
        // The device is gone: what is queued is all there will ever be.
        SleepSeconds(remaining);
        return;
    }
    if (waiting > 0) {
        if (waiting != backoff.lastWaiting) {
            backoff.lastWaiting = waiting;
            const double missing = (wanted - waiting) * kSecondsPerByte;
            backoff.pause = std::clamp(missing, kMinPauseSeconds, kMaxPauseSeconds);
        } else {
            backoff.pause = std::min(backoff.pause * 2, kMaxPauseSeconds);
        }
        SleepSeconds(std::min(remaining, backoff.pause));
        return;
    }
    backoff.lastWaiting = -1;
    pollfd descriptor{LinkPort.Handle, POLLIN, 0};
    const int timeoutMs = static_cast<int>(std::ceil(remaining * 1000.0));
    const int ready = poll(&descriptor, 1, std::max(1, timeoutMs));
    if (ready != 0 && scomm::CommBytesWaiting(LinkPort) == 0) {
        // Woken without data (hang-up, device error, signal): the next poll
        // would return at once as well.
        SleepSeconds(std::min(remaining, kMaxPauseSeconds));
    }
}

uint8_t FinishRead(uint8_t result) {
    CloseLinkPort();
    return result;
}

}  // namespace

void OpenLinkPort(uint8_t port) {
    scomm::CommSetDefaults(LinkPort, port);
    // A port that does not open is not judged here: nothing will arrive and
    // the read runs out its window.
    (void)scomm::CommOpen(LinkPort);
}

void CloseLinkPort() { scomm::CommClose(LinkPort); }

namespace {
uint8_t ReadThroughLink(const std::function<void()>& open, uint32_t address, uint8_t count,
                        uint8_t* destination);
}  // namespace

uint8_t ReadPanelMemory(uint8_t port, uint32_t address, uint8_t count, uint8_t* destination) {
    return ReadThroughLink([port] { OpenLinkPort(port); }, address, count, destination);
}

uint8_t ReadPanelMemoryOnDevice(const std::string& device, uint32_t address, uint8_t count,
                                uint8_t* destination) {
    return ReadThroughLink(
        [&device] {
            scomm::CommSetDefaults(LinkPort, 0);
            (void)scomm::CommOpenDevice(LinkPort, device);
        },
        address, count, destination);
}

namespace {
uint8_t ReadThroughLink(const std::function<void()>& open, uint32_t address, uint8_t count,
                        uint8_t* destination) {
    FrameBuffer[0] = kRequestLength;
    FrameBuffer[1] = kRequestCode;
    FrameBuffer[2] = 0;
    FrameBuffer[3] = count;
    FrameBuffer[4] = static_cast<uint8_t>(address >> 16);
    FrameBuffer[5] = static_cast<uint8_t>(address >> 8);
    FrameBuffer[6] = static_cast<uint8_t>(address);
    FrameBuffer[7] = FrameCrc8(0, kRequestLength - 1);
    (void)EncodeFrame(FrameBuffer);  // 7 bytes always fit

    open();
    scomm::CommWrite(LinkPort, &FrameBuffer[1], FrameBuffer[0]);
    std::this_thread::sleep_for(kAfterWritePause);
    const scomm::TimeStamp start = scomm::Now();

    const int32_t batchMinimum = int32_t{count} + kBatchOverhead;
    // A batch starts once batchMinimum bytes wait and is judged when the
    // last byte taken so far is the closing zero, so an answer that arrives
    // in pieces is not judged half-way. `collected` counts its bytes in
    // FrameBuffer; a valid answer stays there until the next batch starts.
    size_t collected = 0;
    bool answerKept = false;
    Backoff backoff;

    for (;;) {
        const double elapsed = scomm::SecondsSince(start);
        if (elapsed > kWindowSeconds) {
            break;
        }
        const int32_t waiting = scomm::CommBytesWaiting(LinkPort);
        const bool batchOpen = collected > 0;
        if (waiting > 0 && (batchOpen || waiting >= batchMinimum)) {
            if (static_cast<size_t>(waiting) > kContentRoom - collected) {
                // More than a frame can hold: not an answer, and reading it
                // would run past the buffer.
                return FinishRead(1);
            }
            answerKept = false;
            scomm::CommRead(LinkPort, &FrameBuffer[1 + collected], static_cast<uint16_t>(waiting));
            collected += static_cast<size_t>(waiting);
            if (FrameBuffer[collected] != 0) {
                continue;  // the closing zero is still on its way
            }
            FrameBuffer[0] = static_cast<uint8_t>(collected);
            collected = 0;
            if (CheckAnswer(FrameBuffer) != AnswerCheck::Valid) {
                return FinishRead(1);
            }
            answerKept = true;
            continue;
        }
        AwaitMoreBytes(waiting, batchOpen ? waiting + 1 : batchMinimum,
                       kWindowSeconds - elapsed, backoff);
    }

    // An unfinished batch has already overwritten any earlier answer, and it
    // would have failed had it been judged, so it fails here too.
    if (!answerKept) {
        return FinishRead(1);
    }
    std::copy_n(&FrameBuffer[1 + kAnswerHeaderLength], count, destination);
    return FinishRead(0);
}
}  // namespace

}  // namespace panel_link

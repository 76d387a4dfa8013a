#include "image_stream.h"

#include <algorithm>
#include <array>

#include "pacing.h"

namespace vizor {
namespace {

// Whatever the loader has sent so far, taken off the line so that only
// what comes after the last line can count as its closing answer.
void TakeWhatWasSaid(scomm::TComm& port, StreamOutcome& outcome) {
    std::array<uint8_t, 1024> buffer{};
    // Bounded: a loader that floods cannot hold the stream here.
    for (int rounds = 0; rounds < 16; ++rounds) {
        const int32_t waiting = scomm::CommBytesWaiting(port);
        if (waiting <= 0) return;
        const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, buffer.size()));
        scomm::CommRead(port, buffer.data(), taken);
        const std::size_t keep = std::min<std::size_t>(taken, kHeardKept - outcome.heard.size());
        outcome.heard.insert(outcome.heard.end(), buffer.begin(), buffer.begin() + keep);
        outcome.heardTotal += taken;
    }
}

}  // namespace

StreamOutcome StreamImage(scomm::TComm& port, ImageFile& image, int64_t lines,
                          const FileStamp& stamp, StreamControl& control) {
    const FineTimerSlack slack;
    const std::chrono::nanoseconds characterTime = scomm::CommCharacterTime(port);
    StreamOutcome outcome;
    const auto end = [&](StreamResult result, std::string why = {}) {
        outcome.result = result;
        outcome.why = std::move(why);
        return outcome;
    };
    std::size_t characters = 0;
    PaceClock::time_point firstWrite;
    PaceClock::time_point lastWrite;
    const ImageFile::LineSink send = [&](const uint8_t* bytes, std::size_t size) {
        if (characters == 0 && size > 0) firstWrite = PaceClock::now();
        for (std::size_t i = 0; i < size; ++i) scomm::CommWrite(port, bytes + i, 1);
        characters += size;
        lastWrite = PaceClock::now();
    };
    for (int64_t line = 0; line < lines; ++line) {
        if (line > 0) {
            if (control.stopRequested.load()) return end(StreamResult::Stopped);
            TakeWhatWasSaid(port, outcome);
        }
        characters = 0;
        firstWrite = lastWrite = PaceClock::now();
        if (!image.ReadLine(send)) {
            if (image.Failed()) return end(StreamResult::ImageUnreadable, image.Error());
            return end(StreamResult::ImageChanged, "the image ended after " + std::to_string(line) +
                                                       " of its " + std::to_string(lines) +
                                                       " lines: it changed since it was checked");
        }
        if (scomm::CommLineLost(port)) return end(StreamResult::LineLost);
        // The pause must be heard on the wire: it starts once the line has
        // left the driver and, whatever the driver says, not before the
        // line's characters can have left the adapter.
        if (!scomm::CommDrain(port) || scomm::CommLineLost(port))
            return end(StreamResult::LineLost);
        SleepUntil(LinePauseEnd(firstWrite, lastWrite, PaceClock::now(), characters, characterTime,
                                kLinePause));
        control.linesSent.fetch_add(1);
    }
    if (!image.AtEnd()) {
        if (image.Failed()) return end(StreamResult::ImageUnreadable, image.Error());
        return end(StreamResult::ImageChanged,
                   "the image has more than the " + std::to_string(lines) +
                       " lines it had when it was checked: it changed meanwhile");
    }
    FileStamp now;
    if (!image.Stamp(now)) return end(StreamResult::ImageUnreadable, image.Error());
    if (!(now == stamp))
        return end(StreamResult::ImageChanged,
                   "the image file changed (size or time) while it was sent");
    return outcome;
}

}  // namespace vizor

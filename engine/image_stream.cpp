#include "image_stream.h"

#include "pacing.h"

namespace vizor {

StreamResult StreamImageLines(scomm::TComm& port, ImageFile& image, StreamControl& control) {
    const FineTimerSlack slack;
    const std::chrono::nanoseconds characterTime = scomm::CommCharacterTime(port);
    std::size_t characters = 0;
    PaceClock::time_point firstWrite;
    PaceClock::time_point lastWrite;
    const ImageFile::LineSink send = [&](const uint8_t* bytes, std::size_t size) {
        if (characters == 0 && size > 0) firstWrite = PaceClock::now();
        for (std::size_t i = 0; i < size; ++i) scomm::CommWrite(port, bytes + i, 1);
        characters += size;
        lastWrite = PaceClock::now();
    };
    for (;;) {
        if (control.stopRequested.load()) return StreamResult::Stopped;
        characters = 0;
        firstWrite = lastWrite = PaceClock::now();
        if (!image.ReadLine(send)) break;
        if (scomm::CommLineLost(port)) return StreamResult::LineLost;
        // The pause must be heard on the wire: it starts once the line has
        // left the driver and, whatever the driver says, not before the
        // line's characters can have left the adapter. A line that did not
        // drain, stalled or failed, is lost.
        if (!scomm::CommDrain(port)) return StreamResult::LineLost;
        SleepUntil(LinePauseEnd(firstWrite, lastWrite, PaceClock::now(), characters,
                                characterTime, kLinePause));
        control.linesSent.fetch_add(1);
    }
    return image.Failed() ? StreamResult::ImageUnreadable : StreamResult::Sent;
}

}  // namespace vizor

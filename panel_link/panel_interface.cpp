#include "panel_interface.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "answer_assembler.h"

namespace panel_link {

thread_local scomm::TComm* LinkPort = nullptr;

namespace {

constexpr uint8_t kRequestCode = 1;
constexpr uint8_t kRequestLength = 7;
constexpr auto kAfterWritePause = std::chrono::milliseconds(50);
constexpr auto kWindow = std::chrono::milliseconds(2000);

uint8_t FinishRead(uint8_t result) {
    CloseLinkPort();
    return result;
}

// LinkPort names `link` for as long as the read runs.
class LinkBinding {
public:
    explicit LinkBinding(scomm::TComm& link) : m_previous(std::exchange(LinkPort, &link)) {}
    ~LinkBinding() { LinkPort = m_previous; }
    LinkBinding(const LinkBinding&) = delete;
    LinkBinding& operator=(const LinkBinding&) = delete;

private:
    scomm::TComm* m_previous;
};

uint8_t ReadThroughLink(scomm::TComm& link, const std::function<void()>& open, uint32_t address,
                        uint8_t count, uint8_t* destination);

}  // namespace

void OpenLinkPort(uint8_t port) {
    if (LinkPort == nullptr) return;
    scomm::CommSetDefaults(*LinkPort, port);
    // A port that does not open is not judged here: nothing will arrive and
    // the read runs out its window.
    (void)scomm::CommOpen(*LinkPort);
}

void CloseLinkPort() {
    if (LinkPort != nullptr) scomm::CommClose(*LinkPort);
}

uint8_t ReadPanelMemory(scomm::TComm& link, uint8_t port, uint32_t address, uint8_t count,
                        uint8_t* destination) {
    return ReadThroughLink(
        link, [port] { OpenLinkPort(port); }, address, count, destination);
}

uint8_t ReadPanelMemory(uint8_t port, uint32_t address, uint8_t count, uint8_t* destination) {
    scomm::TComm link;
    return ReadPanelMemory(link, port, address, count, destination);
}

uint8_t ReadPanelMemoryOnDevice(scomm::TComm& link, const std::string& device, uint32_t address,
                                uint8_t count, uint8_t* destination) {
    return ReadThroughLink(
        link,
        [&link, &device] {
            scomm::CommSetDefaults(link, 0);
            (void)scomm::CommOpenDevice(link, device);
        },
        address, count, destination);
}

uint8_t ReadPanelMemoryOnDevice(const std::string& device, uint32_t address, uint8_t count,
                                uint8_t* destination) {
    scomm::TComm link;
    return ReadPanelMemoryOnDevice(link, device, address, count, destination);
}

namespace {
uint8_t ReadThroughLink(scomm::TComm& link, const std::function<void()>& open, uint32_t address,
                        uint8_t count, uint8_t* destination) {
    const LinkBinding binding(link);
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
    scomm::CommWrite(link, &FrameBuffer[1], FrameBuffer[0]);
    std::this_thread::sleep_for(kAfterWritePause);
    const scomm::TimeStamp windowEnd = scomm::Now() + kWindow;

    // Wait, read what is there, let the assembler judge, until the window
    // closes or the answer is spoilt.
    AnswerAssembler answer(FrameBuffer, count);
    while (answer.Current() != AnswerAssembler::State::Invalid) {
        const scomm::WaitResult waited = scomm::CommWaitReadable(link, windowEnd);
        if (waited == scomm::WaitResult::TimedOut) {
            break;
        }
        if (waited == scomm::WaitResult::Gone) {
            // Nothing can ever arrive: the call ends when an unanswered one would.
            std::this_thread::sleep_until(windowEnd);
            break;
        }
        uint8_t piece[sizeof(LengthPrefixedBuffer)];
        const auto size =
            static_cast<uint16_t>(std::min<int32_t>(scomm::CommBytesWaiting(link), sizeof piece));
        scomm::CommRead(link, piece, size);
        answer.Feed(piece, size);
    }

    // An unfinished batch has already overwritten any earlier answer, and it
    // would have failed had it been judged, so it fails here too.
    if (answer.Current() != AnswerAssembler::State::Valid) {
        return FinishRead(1);
    }
    std::copy_n(answer.Data(), count, destination);
    return FinishRead(0);
}
}  // namespace

}  // namespace panel_link

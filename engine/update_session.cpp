// The update session: a state machine stepped by a 50 ms tick, delayed by
// a one-shot delay, taking the panel's boot loader from the sync burst
// through the banner and "START" to the image and its closing answer.
#include "update_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "firmware_catalogue.h"
#include "log_text.h"

namespace vizor {
namespace {

constexpr char kHandshakeBanner[] = "NBXOG IGOJ MD IVXRT - JZXZZP WXACJWAA RDAFOXQJX - ";
static_assert(sizeof kHandshakeBanner - 1 == 50);
constexpr char kStart[] = "START";
constexpr uint8_t kSyncByte = 0x55;
constexpr int32_t kSyncThreshold = 90;
constexpr int kStartTries = 30;

// delays in ms
constexpr int kSyncSettle = 100;
constexpr int kStartRetry = 300;
constexpr int kBeforeStream = 200;
constexpr auto kVerdictWait = std::chrono::milliseconds(1000);

// Each read of a tick lands here; nothing survives the tick.
constexpr size_t kReceiveBufferSize = 1024;

}  // namespace

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Success: return "success";
        case Verdict::ProgrammingError: return "programming-error";
        case Verdict::CommunicationError: return "communication-error";
        case Verdict::NotUpdatable: return "not-updatable";
        case Verdict::NoImage: return "no-image";
        case Verdict::HandshakeFailed: return "handshake-failed";
        case Verdict::Stopped: return "stopped";
    }
    return "unknown";
}

std::string PortRef::Name() const {
    return device.empty() ? "COM" + std::to_string(number) : device;
}

ImageLookup LookUpImage(const std::string& explicitFolder, const std::string& brandKey,
                        const std::string& languageKey) {
    const CatalogueRow* row = FindCatalogueRow(brandKey, languageKey);
    if (row == nullptr) return {};
    return FindImage(ImageFolders(explicitFolder), row->fileName);
}

namespace {
std::string MissingImage(const ImageLookup& lookup) {
    std::string text = lookup.path.substr(lookup.path.rfind('/') + 1) + " is in none of ";
    for (std::size_t i = 0; i < lookup.lookedAt.size(); ++i) {
        const std::string& path = lookup.lookedAt[i];
        text += (i == 0 ? "" : ", ") + path.substr(0, path.rfind('/') + 1);
    }
    return text;
}
}  // namespace

std::string ImageProblem(const ImageLookup& lookup) {
    if (!lookup.found && lookup.lookedAt.size() > 1) return MissingImage(lookup);
    ImageFile file;
    file.Bind(lookup.path);
    if (!file.Open()) return file.Error();
    return {};
}

UpdateSession::UpdateSession(std::function<Clock::time_point()> clock)
    : m_clock(std::move(clock)) {}

UpdateSession::~UpdateSession() { Shutdown(); }

void UpdateSession::Shutdown() {
    m_streamControl.stopRequested = true;
    m_worker.Join();
}

UpdateSession::Clock::time_point UpdateSession::Now() const {
    return m_clock ? m_clock() : Clock::now();
}

void UpdateSession::AddObserver(SessionObserver* observer) { m_observers.push_back(observer); }

void UpdateSession::RemoveObserver(SessionObserver* observer) {
    std::erase(m_observers, observer);
}

void UpdateSession::Emit(const std::function<void(SessionObserver&)>& call) {
    for (SessionObserver* observer : m_observers) call(*observer);
}

void UpdateSession::Log(LogLine line) {
    Emit([&](SessionObserver& o) { o.Logged(line); });
}

void UpdateSession::LogParagraph(std::initializer_list<int> numbers) {
    Log(LogLine::Blank());
    for (int number : numbers) LogMessage(number);
}

void UpdateSession::SetButton(bool enabled) {
    if (enabled == m_buttonEnabled) return;
    m_buttonEnabled = enabled;
    Emit([&](SessionObserver& o) { o.ButtonChanged(enabled); });
}

void UpdateSession::SetHeld(bool held) {
    if (held == m_held) return;
    m_held = held;
    Emit([&](SessionObserver& o) { o.HeldChanged(held); });
}

void UpdateSession::End(Verdict verdict) {
    m_verdict = verdict;
    Emit([&](SessionObserver& o) { o.Ended(verdict); });
}

void UpdateSession::ArmTimeOut(int milliseconds, SessionStates next) {
    // Every arming counts afresh from now, whatever the delay was doing.
    m_delayUntil = Now() + std::chrono::milliseconds(milliseconds);
    SessionState = next;
    Emit([&](SessionObserver& o) { o.DelayArmed(milliseconds); });
}

bool UpdateSession::DelayRunning() const { return Now() < m_delayUntil; }

void UpdateSession::OpenSessionPort(const PortRef& port) {
    scomm::CommSetDefaults(SessionPort, port.device.empty() ? port.number : 0);
    if (port.device.empty())
        (void)scomm::CommOpen(SessionPort);
    else
        (void)scomm::CommOpenDevice(SessionPort, port.device);
}

void UpdateSession::CloseSessionPort() { scomm::CommClose(SessionPort); }

// --- the action button: identification ---

void UpdateSession::Press(const PortRef& port, std::optional<uint8_t> menuLanguage) {
    // Only a press with no session past the wait for the loader counts: from
    // state 2 on the session owns the port and the keys it was started with,
    // whatever the timing of the tick that disables the button. Nor does a
    // press count while the worker reads or streams.
    if (m_worker.Busy() || SessionState > SessionStates::AwaitLoader) return;

    // A press while a session still waits for the boot loader is a retry:
    // end that session so its port is free and its keys are never used.
    if (SessionState == SessionStates::AwaitLoader) {
        CloseSessionPort();
        CloseImage();
        SessionState = SessionStates::Idle;
    }

    IdentificationText.clear();
    BrandKey = "Vexa";
    LanguageKey = "Italiano";
    m_verdict.reset();

    // The read takes a little over 2 s: it runs on the worker. The port is
    // the one chosen at the press; the button and the menus wait for it.
    m_port = port;
    m_menuLanguage = menuLanguage;
    m_found = {};
    m_stopWhileIdentifying.clear();
    Emit([&](SessionObserver& o) { o.Started(port); });
    m_buttonWasEnabled = m_buttonEnabled;
    SetButton(false);
    SetHeld(true);
    m_identifying = true;
    const auto read = [this] { m_found = IdentifyPanel(m_port, m_menuLanguage); };
    if (!m_worker.Start(read, Wake)) {
        read();
        FinishIdentification();
    }
}

void UpdateSession::FinishIdentification() {
    m_worker.Join();
    m_identifying = false;
    SetButton(m_buttonWasEnabled);
    SetHeld(false);
    if (!m_worker.Failure().empty()) {
        const std::string failure = m_worker.Failure();
        m_found = {};
        const std::array<uint8_t, kIdentificationSize> zeros{};
        m_found.block.assign(zeros.begin(), zeros.end());
        m_found.text = BytesAsLogLine(zeros.data(), zeros.size());
        m_found.portFailure = "The identification read failed: " + failure;
    }
    IdentificationText = m_found.block;
    LogText(m_found.text);
    Emit([&](SessionObserver& o) { o.Identified(m_found); });

    if (!m_stopWhileIdentifying.empty()) {
        LogText("The update was stopped " + m_stopWhileIdentifying);
        End(Verdict::Stopped);
        return;
    }
    if (!m_found.answered) {
        LogParagraph({17, 18, 19});
        // A port that did not open says why, in the words of the start-up
        // report: a window opened from the menu has no terminal to show it.
        if (!m_found.portFailure.empty()) LogText(m_found.portFailure);
        End(Verdict::CommunicationError);
        return;
    }
    if (!m_found.updatable) {
        LogParagraph({3, 4, 5});
        End(Verdict::NotUpdatable);
        return;
    }
    BrandKey = m_found.brandKey;
    LanguageKey = m_found.languageKey;

    OpenSessionPort(m_port);
    if (SessionPort.Handle < 0) {
        // The panel answered a moment ago, so this is a port taken in
        // between or an adapter pulled out: say so rather than wait forever.
        LogParagraph({17, 18, 19});
        LogText(scomm::DescribeOpenFailure(SessionPort));
        End(Verdict::CommunicationError);
        return;
    }
    ImageSelected = false;
    SessionState = SessionStates::AwaitLoader;
    // The image is looked at now, before the installer resets the panel:
    // one that is missing can still be put in place. The session itself
    // reads it only once the loader is there, as always.
    const ImageLookup image = LookUpImage(ImageFolder, BrandKey, LanguageKey);
    if (!image.path.empty()) {
        if (const std::string problem = ImageProblem(image); !problem.empty())
            LogText("The firmware image cannot be read: " + problem);
    }
    LogParagraph({11, 12});
}

// --- the tick ---

void UpdateSession::Poll() {
    if (m_identifying && m_worker.Finished()) FinishIdentification();
    if (m_streaming && m_worker.Finished()) FinishStreaming();
}

void UpdateSession::Tick() {
    Poll();
    switch (SessionState) {
        case SessionStates::Idle:
        case SessionStates::HandshakeFailed:
            return;
        case SessionStates::AwaitLoader:
            if (LineLost()) return;
            return StepAwaitLoader();
        case SessionStates::AwaitSync:
            if (LineLost()) return;
            return StepAwaitSync();
        case SessionStates::AwaitStart:
            if (LineLost()) return;
            return StepAwaitStart();
        // The worker holds the port while it streams: no LineLost() here;
        // the stream reports a lost line itself.
        case SessionStates::Streaming:
            return StepStreaming();
        case SessionStates::AwaitVerdict:
            return StepAwaitVerdict();
    }
}

void UpdateSession::StepAwaitLoader() {
    if (scomm::CommBytesWaiting(SessionPort) >= 1) ArmTimeOut(kSyncSettle, SessionStates::AwaitSync);
}

void UpdateSession::StepAwaitSync() {
    SetButton(false);
    if (DelayRunning()) return;
    if (!ImageSelected) {
        if (!SelectImage(BrandKey, LanguageKey)) {
            EndWithoutImage("REQUESTED VERSION NOT AVAILABLE");
            return;
        }
        if (!CountImageLines()) {
            EndWithoutImage("Cannot read the firmware image: " +
                            (!m_image.found && m_image.lookedAt.size() > 1 ? MissingImage(m_image)
                                                                           : ImageFile_.Error()));
            return;
        }
        ImageSelected = true;
        Emit([&](SessionObserver& o) { o.ImageChosen(ImageFile_.Path(), ImageLineCount); });
    }

    const int32_t waiting = scomm::CommBytesWaiting(SessionPort);
    if (waiting < kSyncThreshold) {
        LogText(".");
        return;
    }
    // Take at most one buffer of the burst; a longer one is noise on the
    // line and is purged below with the rest.
    std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
    const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, kReceiveBufferSize));
    scomm::CommRead(SessionPort, receiveBuffer.data(), taken);
    for (uint16_t i = 0; i < taken; ++i) {
        if (receiveBuffer[i] != kSyncByte) {
            LogText("#");
            scomm::CommPurge(SessionPort);
        }
    }
    LogParagraph({6});
    scomm::CommPurge(SessionPort);
    for (size_t i = 0; i < sizeof kHandshakeBanner - 1; ++i)
        scomm::CommWrite(SessionPort, reinterpret_cast<const uint8_t*>(kHandshakeBanner + i), 1);
    ArmTimeOut(kStartRetry, SessionStates::AwaitStart);
    StartRetries = 0;
}

void UpdateSession::StepAwaitStart() {
    if (DelayRunning() || scomm::CommBytesWaiting(SessionPort) == 0) return;
    PreciseSleep(std::chrono::milliseconds(1));
    const int32_t waiting = scomm::CommBytesWaiting(SessionPort);
    if (waiting == 5) {
        std::array<uint8_t, 5> answer{};
        scomm::CommRead(SessionPort, answer.data(), 5);
        if (std::memcmp(answer.data(), kStart, 5) == 0) {
            LogParagraph({7});
            LogParagraph({14, 15, 16});
            ArmTimeOut(kBeforeStream, SessionStates::Streaming);
        } else {
            // The loader restarted: wait for a new burst, image kept.
            LogText(".");
            scomm::CommPurge(SessionPort);
            SessionState = SessionStates::AwaitLoader;
        }
        return;
    }
    ++StartRetries;
    if (StartRetries < kStartTries) {
        ArmTimeOut(kStartRetry, SessionStates::AwaitStart);
        return;
    }
    LogParagraph({8});
    CloseSessionPort();
    CloseImage();
    SessionState = SessionStates::HandshakeFailed;
    End(Verdict::HandshakeFailed);
}

void UpdateSession::StepStreaming() {
    if (m_streaming) {
        ReportProgress();
        return;
    }
    if (DelayRunning()) return;
    scomm::CommPurge(SessionPort);
    StartStreaming();
}

// The image goes out on the worker while the ticks go on; a tick only
// reports the lines sent until the worker is done.
void UpdateSession::StartStreaming() {
    m_streamControl.linesSent = 0;
    m_streamControl.stopRequested = false;
    m_stopBy.clear();
    m_streamResult = StreamResult::ImageUnreadable;
    m_streamStarted = PaceClock::now();
    m_streaming = true;
    SetHeld(true);
    ReportProgress();
    const auto stream = [this] {
        // Opened again at its start, as the count left it.
        m_streamResult = ImageFile_.Open()
                             ? StreamImageLines(SessionPort, ImageFile_, m_streamControl)
                             : StreamResult::ImageUnreadable;
        m_streamFinished = PaceClock::now();
    };
    if (!m_worker.Start(stream, Wake)) {
        // No thread to be had: stream here, as a last resort.
        stream();
        FinishStreaming();
    }
}

void UpdateSession::ReportProgress() {
    Progress progress;
    progress.sent = LinesSent();
    progress.total = ImageLineCount;
    if (progress.sent > 0 && progress.total > progress.sent) {
        const double elapsed =
            std::chrono::duration<double>(PaceClock::now() - m_streamStarted).count();
        progress.secondsLeft = elapsed / progress.sent * (progress.total - progress.sent);
    }
    Emit([&](SessionObserver& o) { o.Progressed(progress); });
}

void UpdateSession::FinishStreaming() {
    m_worker.Join();
    m_streaming = false;
    SetHeld(false);
    ReportProgress();
    StreamResult result = m_streamResult;
    std::string reason;
    if (!m_worker.Failure().empty()) {
        result = StreamResult::ImageUnreadable;
        reason = "Streaming failed: " + m_worker.Failure();
    }
    if (result == StreamResult::Sent) {
        // The verdict's second counts from the last line, not from this tick.
        const auto sinceLastLine = std::chrono::duration_cast<std::chrono::milliseconds>(
            PaceClock::now() - m_streamFinished);
        ArmTimeOut(static_cast<int>(std::max<int64_t>(0, (kVerdictWait - sinceLastLine).count())),
                   SessionStates::AwaitVerdict);
        CloseImage();
        return;
    }
    // The panel holds a partial image: this can never end in a success
    // message, whatever the loader says next.
    const std::string sentOfAll =
        std::to_string(LinesSent()) + " of " + std::to_string(ImageLineCount) + " lines";
    if (reason.empty()) {
        switch (result) {
            case StreamResult::ImageUnreadable:
                reason = "Reading the firmware image failed: " + ImageFile_.Error();
                break;
            case StreamResult::LineLost:
                reason = "The serial line was lost after " + sentOfAll;
                break;
            case StreamResult::Stopped:
                reason = "The update was stopped " + m_stopBy + " after " + sentOfAll;
                break;
            case StreamResult::Sent:
                break;
        }
    }
    Log(LogLine::Blank());
    LogText(reason);
    LogMessage(10);
    CloseImage();
    EndSession(result == StreamResult::Stopped ? Verdict::Stopped : Verdict::ProgrammingError);
}

bool UpdateSession::RequestStop(const std::string& by) {
    if (m_streaming) {
        if (m_streamControl.stopRequested) return true;
        m_stopBy = by;
        m_streamControl.stopRequested = true;
        return true;
    }
    if (m_identifying) {
        // The read runs out its window; no session starts from it.
        m_stopWhileIdentifying = by;
        return true;
    }
    if (SessionState == SessionStates::Idle || SessionState == SessionStates::HandshakeFailed)
        return false;
    // The whole image went out: its verdict is due within a second, and
    // worth more than a stop.
    if (SessionState == SessionStates::AwaitVerdict) return true;
    // Waiting on the loader: nothing is half-sent that a stop could spoil,
    // so the session ends at once.
    Log(LogLine::Blank());
    LogText("The update was stopped " + by);
    CloseImage();
    EndSession(Verdict::Stopped);
    return true;
}

void UpdateSession::StepAwaitVerdict() {
    if (DelayRunning()) return;
    const int32_t waiting = scomm::CommBytesWaiting(SessionPort);
    if (waiting > 0) {
        std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
        const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, kReceiveBufferSize));
        scomm::CommRead(SessionPort, receiveBuffer.data(), taken);
        std::string answer = BytesAsLogLine(receiveBuffer.data(), taken);
        if (waiting > static_cast<int32_t>(taken)) {
            scomm::CommPurge(SessionPort);
            answer += " ... (" + std::to_string(waiting) + " bytes in all)";
        }
        Log(LogLine::Blank());
        LogText(answer);
        LogMessage(9);
        EndSession(Verdict::Success);
    } else {
        LogMessage(10);
        EndSession(Verdict::ProgrammingError);
    }
}

void UpdateSession::EndSession(Verdict verdict) {
    CloseSessionPort();
    SessionState = SessionStates::Idle;
    SetButton(false);
    End(verdict);
}

// A device that hung up (an adapter pulled out) never sends another byte,
// and one that took nothing for seconds is stuck: rather than wait for
// ever, say so and end the session.
bool UpdateSession::LineLost() {
    if (!scomm::CommLineLost(SessionPort)) return false;
    Log(LogLine::Blank());
    LogText(SessionPort.Stalled ? "The serial line was lost (nothing moved for " +
                                      std::to_string(scomm::kStallLimit.count() / 1000) + " s)"
                                : std::string("The serial line was lost (device hung up)"));
    LogMessage(17);
    LogMessage(18);
    LogMessage(19);
    CloseSessionPort();
    CloseImage();
    SessionState = SessionStates::Idle;
    End(Verdict::CommunicationError);
    return true;
}

// No image to send (no catalogue row, or a file that cannot be read): the
// error, the reason on a line of its own, and the session ends.
void UpdateSession::EndWithoutImage(const std::string& reason) {
    LogParagraph({3});
    Log(LogLine::Blank());
    LogText(reason);
    CloseImage();
    CloseSessionPort();
    SessionState = SessionStates::Idle;
    End(Verdict::NoImage);
}

// --- the firmware image ---

bool UpdateSession::SelectImage(const std::string& brandKey, const std::string& languageKey) {
    const CatalogueRow* row = FindCatalogueRow(brandKey, languageKey);
    if (row == nullptr) return false;
    m_image = FindImage(ImageFolders(ImageFolder), row->fileName);
    ImageFile_.Bind(m_image.path);
    Log(LogLine::Blank());
    LogText(std::string(row->loggedName));
    return true;
}

bool UpdateSession::CountImageLines() {
    ImageLineCount = 0;
    if (!ImageFile_.Open()) return false;
    const int32_t count = CountLines(ImageFile_);
    if (count < 0) return false;
    ImageLineCount = count;
    return ImageFile_.Open();
}

void UpdateSession::CloseImage() { ImageFile_.Close(); }

}  // namespace vizor

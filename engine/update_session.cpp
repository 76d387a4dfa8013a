// The update session: a state machine stepped by a 50 ms tick, delayed by
// a one-shot delay, taking the panel's boot loader from the sync burst
// through the banner and "START" to the image and its closing answer.
#include "update_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "file_paths.h"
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
// A loader that never answers the banner gets as long as the 30 tries take
// when each finds a byte at the first tick after its delay.
constexpr auto kHandshakeWindow = kStartTries * std::chrono::milliseconds(kStartRetry + 50);

// Each read of a tick lands here; nothing survives the tick.
constexpr size_t kReceiveBufferSize = 1024;

}  // namespace

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Success:
            return "success";
        case Verdict::ProgrammingError:
            return "programming-error";
        case Verdict::CommunicationError:
            return "communication-error";
        case Verdict::NotUpdatable:
            return "not-updatable";
        case Verdict::NoImage:
            return "no-image";
        case Verdict::HandshakeFailed:
            return "handshake-failed";
        case Verdict::Stopped:
            return "stopped";
        case Verdict::NoLoader:
            return "no-loader";
    }
    return "unknown";
}

std::string PortRef::Name() const {
    return device.empty() ? scomm::PortName(number) : device;
}

namespace {
std::string MissingImage(const ImageLookup& lookup) {
    std::string text = FileNameOf(lookup.path) + " is in none of ";
    for (std::size_t i = 0; i < lookup.lookedAt.size(); ++i) {
        const std::string& path = lookup.lookedAt[i];
        text += (i == 0 ? "" : ", ") + FolderOf(path);
    }
    return text;
}

// Opens the file at `lookup` and judges it; "" when it can be streamed.
std::string OpenAndCheck(const ImageLookup& lookup, ImageFile& file, int64_t& lines,
                         FileStamp& stamp, std::string& sha256, ImageAuthenticity& authenticity) {
    if (!lookup.found && lookup.lookedAt.size() > 1) return MissingImage(lookup);
    file.Bind(lookup.path);
    if (!file.Open()) return file.Error();
    scomm::TComm standard;
    scomm::CommSetDefaults(standard, 1);
    const ImageCheck check = CheckOpenImage(file, scomm::CommCharacterTime(standard), kLinePause);
    if (!check.Ok()) {
        file.Close();
        const std::string refusal = check.Refusal();
        return check.error.empty() ? lookup.path + ": " + refusal : refusal;
    }
    lines = check.lines;
    sha256 = check.sha256;
    // The hash is of the bytes this descriptor gave, so a file swapped
    // under the name after this is refused by the stream's stamp, and one
    // swapped before is refused here.
    authenticity = JudgeImageAuthenticity(lookup.path, check.sha256, CurrentTrustPolicy());
    if (authenticity.Refused()) {
        file.Close();
        return authenticity.problem;
    }
    if (!file.Stamp(stamp) || !file.Rewind()) {
        const std::string error = file.Error();
        file.Close();
        return error;
    }
    return {};
}
}  // namespace

PreparedImage PrepareImage(const std::string& explicitFolder, const std::string& brandKey,
                           const std::string& languageKey, ImageFile& file,
                           const std::string& exactImage) {
    PreparedImage prepared;
    const CatalogueRow* row = FindCatalogueRow(brandKey, languageKey);
    if (row == nullptr) return prepared;
    prepared.catalogued = true;
    if (!exactImage.empty()) {
        std::error_code error;
        prepared.lookup.path = exactImage;
        prepared.lookup.lookedAt = {exactImage};
        prepared.lookup.found = std::filesystem::is_regular_file(PathOf(exactImage), error);
    } else {
        prepared.lookup = FindImage(ImageFolders(explicitFolder), row->fileName);
    }
    prepared.problem = OpenAndCheck(prepared.lookup, file, prepared.lines, prepared.stamp,
                                    prepared.sha256, prepared.authenticity);
    return prepared;
}

UpdateSession::UpdateSession(std::function<Clock::time_point()> clock)
    : m_clock(std::move(clock)) {}

UpdateSession::~UpdateSession() {
    m_streamControl.stopRequested = true;
    m_worker.Join();
}

void UpdateSession::Shutdown() {
    m_owner.Check();
    m_streamControl.stopRequested = true;
    m_worker.Join();
}

void UpdateSession::Configure(SessionSettings settings) {
    m_owner.Check();
    m_settings = std::move(settings);
}

bool UpdateSession::Running() const {
    m_owner.Check();
    return m_identifying || m_streaming ||
           (SessionState != SessionStates::Idle && SessionState != SessionStates::HandshakeFailed);
}

SessionStates UpdateSession::State() const {
    m_owner.Check();
    return SessionState;
}

bool UpdateSession::Recovery() const {
    m_owner.Check();
    return m_recovery;
}

bool UpdateSession::IdentificationRunning() const {
    m_owner.Check();
    return m_identifying;
}

bool UpdateSession::StreamingNow() const {
    m_owner.Check();
    return m_streaming;
}

bool UpdateSession::ButtonEnabled() const {
    m_owner.Check();
    return m_buttonEnabled;
}

int64_t UpdateSession::LinesSent() const {
    m_owner.Check();
    return m_streamControl.linesSent.load();
}

const std::optional<Verdict>& UpdateSession::LastVerdict() const {
    m_owner.Check();
    return m_verdict;
}

const PortRef& UpdateSession::Port() const {
    m_owner.Check();
    return m_port;
}

UpdateSession::Stretch& UpdateSession::Held() {
    if (m_worker.Busy()) Misused("a stretch's members were touched while it runs");
    return m_stretch;
}

const UpdateSession::Stretch& UpdateSession::Held() const {
    if (m_worker.Busy()) Misused("a stretch's members were touched while it runs");
    return m_stretch;
}

bool UpdateSession::StartStretch(StretchJob job) {
    // The job gets the stretch's members and the stream's atomics, and no
    // way to reach the rest of the session.
    if (m_worker.Start(
            [job, &stretch = m_stretch, &control = m_streamControl] { job(stretch, control); },
            m_active.wake))
        return true;
    job(m_stretch, m_streamControl);
    return false;
}

UpdateSession::Clock::time_point UpdateSession::Now() const {
    return m_clock ? m_clock() : Clock::now();
}

void UpdateSession::AddObserver(SessionObserver* observer) {
    m_owner.Check();
    m_observers.push_back(observer);
}

void UpdateSession::RemoveObserver(SessionObserver* observer) {
    m_owner.Check();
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

void UpdateSession::End(Verdict verdict, std::string why) {
    m_verdict = verdict;
    SessionOutcome outcome;
    outcome.verdict = verdict;
    outcome.lines = m_planned ? ImageLineCount : 0;
    outcome.linesSent = m_imageStarted ? LinesSent() : 0;
    outcome.imageStarted = m_imageStarted;
    outcome.why = verdict == Verdict::Success ? std::string() : std::move(why);
    outcome.recovery = m_recovery;
    Emit([&](SessionObserver& o) { o.Concluded(outcome); });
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
    scomm::TComm& sessionPort = Held().SessionPort;
    scomm::CommSetDefaults(sessionPort, port.device.empty() ? port.number : 0);
    if (port.device.empty())
        (void)scomm::CommOpen(sessionPort);
    else
        (void)scomm::CommOpenDevice(sessionPort, port.device);
}

void UpdateSession::CloseSessionPort() { scomm::CommClose(Held().SessionPort); }

void UpdateSession::CloseImage() { Held().ImageFile_.Close(); }

// --- the action button: identification ---

void UpdateSession::Press(const PortRef& port, std::optional<uint8_t> menuLanguage) {
    m_owner.Check();
    Begin(port, menuLanguage, std::nullopt);
}

std::string UpdateSession::StartRecovery(const PortRef& port, const std::string& brandKey,
                                         const std::string& languageKey,
                                         const std::string& imagePath) {
    m_owner.Check();
    if (std::string problem = CatalogueKeysProblem(brandKey, languageKey); !problem.empty())
        return problem;
    if (m_worker.Busy() || SessionState > SessionStates::AwaitLoader)
        return "an update is under way on " + m_port.Name();
    // A recovery's keys stand for the identification it does not read.
    Identification keys;
    keys.answered = keys.updatable = true;
    keys.brandKey = brandKey;
    keys.languageKey = languageKey;
    Begin(port, std::nullopt, std::move(keys), imagePath);
    return {};
}

void UpdateSession::Begin(const PortRef& port, std::optional<uint8_t> menuLanguage,
                          std::optional<Identification> recoveryKeys,
                          const std::string& exactImage) {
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

    // Taken: from here on the session is this press's, or this recovery's.
    m_recovery = recoveryKeys.has_value();
    IdentificationText.clear();
    BrandKey = "Vexa";
    LanguageKey = "Italiano";
    m_verdict.reset();
    m_planned = false;
    m_imageStarted = false;

    // The read takes a little over 2 s, and the check of the panel's image
    // a read of the whole file: both run on the worker. The port is the one
    // chosen at the press; the button and the menus wait for it.
    m_port = port;
    m_active = m_settings;
    Stretch& stretch = Held();
    stretch.port = port;
    stretch.menuLanguage = menuLanguage;
    stretch.recoveryKeys = std::move(recoveryKeys);
    stretch.imageFolder = m_active.imageFolder;
    stretch.exactImage = exactImage;
    stretch.found = {};
    stretch.prepared = {};
    m_stopWhileIdentifying.clear();
    m_loaderWaitSince = {};
    m_verdictStopNoted = false;
    Emit([&](SessionObserver& o) { o.Started(port); });
    m_buttonWasEnabled = m_buttonEnabled;
    SetButton(false);
    SetHeld(true);
    m_identifying = true;
    if (!StartStretch(&IdentifyJob)) FinishIdentification();
}

void UpdateSession::IdentifyJob(Stretch& stretch, StreamControl& /*control*/) {
    stretch.found = stretch.recoveryKeys ? *stretch.recoveryKeys
                                         : IdentifyPanel(stretch.port, stretch.menuLanguage);
    if (stretch.found.updatable)
        stretch.prepared = PrepareImage(stretch.imageFolder, stretch.found.brandKey,
                                        stretch.found.languageKey, stretch.ImageFile_,
                                        stretch.exactImage);
}

void UpdateSession::FinishIdentification() {
    m_worker.Join();
    m_identifying = false;
    SetButton(m_buttonWasEnabled);
    SetHeld(false);
    Stretch& stretch = Held();
    Identification& found = stretch.found;
    PreparedImage& prepared = stretch.prepared;
    if (!m_worker.Failure().empty()) {
        const std::string failure = m_worker.Failure();
        found = {};
        prepared = {};
        CloseImage();
        const std::array<uint8_t, kIdentificationSize> zeros{};
        found.block.assign(zeros.begin(), zeros.end());
        found.text = BytesAsLogLine(zeros.data(), zeros.size());
        found.portFailure =
            (m_recovery ? "Preparing the image failed: " : "The identification read failed: ") +
            failure;
    }
    IdentificationText = found.block;
    if (m_recovery && found.answered) {
        LogText("Recovery: no identification read; the panel is taken as brand " + found.brandKey +
                ", language " + found.languageKey);
    } else {
        LogText(found.text);
        Emit([&](SessionObserver& o) { o.Identified(found); });
    }

    if (!m_stopWhileIdentifying.empty()) {
        LogText("The update was stopped " + m_stopWhileIdentifying);
        CloseImage();
        End(Verdict::Stopped, "The update was stopped " + m_stopWhileIdentifying);
        return;
    }
    if (!found.answered) {
        LogParagraph({17, 18, 19});
        // A port that did not open says why, in the words of the start-up
        // report: a window opened from the menu has no terminal to show it.
        if (!found.portFailure.empty()) LogText(found.portFailure);
        End(Verdict::CommunicationError, found.portFailure.empty()
                                             ? "the panel did not answer the identification read"
                                             : found.portFailure);
        return;
    }
    if (!found.updatable) {
        LogParagraph({3, 4, 5});
        End(Verdict::NotUpdatable, "the panel runs a firmware release this tool cannot update");
        return;
    }
    BrandKey = found.brandKey;
    LanguageKey = found.languageKey;

    // Nobody is asked to reset a panel that could not be given its image:
    // the panel would be left waiting in its boot loader for nothing.
    if (!prepared.catalogued) {
        LogParagraph({3});
        Log(LogLine::Blank());
        LogText("REQUESTED VERSION NOT AVAILABLE");
        End(Verdict::NoImage,
            "no image for brand " + found.brandKey + ", language " + found.languageKey);
        return;
    }
    if (!prepared.problem.empty()) {
        Log(LogLine::Blank());
        LogText("Cannot read the firmware image: " + prepared.problem);
        LogParagraph({5});
        CloseImage();
        End(Verdict::NoImage, "Cannot read the firmware image: " + prepared.problem);
        return;
    }

    OpenSessionPort(m_port);
    if (stretch.SessionPort.Handle < 0) {
        // The panel answered a moment ago, so this is a port taken in
        // between or an adapter pulled out: say so rather than wait forever.
        LogParagraph({17, 18, 19});
        const std::string why = scomm::DescribeOpenFailure(stretch.SessionPort);
        LogText(why);
        CloseImage();
        End(Verdict::CommunicationError, why);
        return;
    }
    ImageSelected = false;
    ImageLineCount = prepared.lines;
    SessionState = SessionStates::AwaitLoader;
    m_loaderWaitSince = Now();
    m_planned = true;
    SessionPlan plan;
    plan.port = m_port;
    plan.identification = m_recovery ? std::string() : found.text;
    plan.brandKey = BrandKey;
    plan.languageKey = LanguageKey;
    // As UTF-8 on every system: a narrow path is the code page's on Windows.
    plan.imagePath = AbsolutePath(stretch.ImageFile_.Path());
    plan.imageSize = prepared.stamp.size;
    plan.imageSha256 = prepared.sha256;
    plan.authenticity = prepared.authenticity;
    plan.lines = ImageLineCount;
    plan.recovery = m_recovery;
    Emit([&](SessionObserver& o) { o.Planned(plan); });
    LogParagraph({11, 12});
}

// --- the tick ---

void UpdateSession::Poll() {
    m_owner.Check();
    if (m_identifying && m_worker.Finished()) FinishIdentification();
    if (m_streaming && m_worker.Finished()) FinishStreaming();
}

void UpdateSession::Tick() {
    Poll();  // checks the thread
    switch (SessionState) {
        case SessionStates::Idle:
        case SessionStates::HandshakeFailed:
            return;
        case SessionStates::AwaitLoader:
            if (LineLost() || LoaderWaitOver()) return;
            return StepAwaitLoader();
        case SessionStates::AwaitSync:
            if (LineLost() || LoaderWaitOver()) return;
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
    scomm::TComm& sessionPort = Held().SessionPort;
    if (scomm::CommBytesWaiting(sessionPort) >= 1)
        ArmTimeOut(kSyncSettle, SessionStates::AwaitSync);
}

void UpdateSession::StepAwaitSync() {
    scomm::TComm& sessionPort = Held().SessionPort;
    SetButton(false);
    if (DelayRunning()) return;
    if (!ImageSelected) {
        // Chosen, opened and checked before the reset; only named here.
        const CatalogueRow* row = FindCatalogueRow(BrandKey, LanguageKey);
        Log(LogLine::Blank());
        std::string name = row != nullptr ? std::string(row->loggedName) : Held().ImageFile_.Path();
        // An image from a folder without a list keeps its bare name, as it
        // always had; a listed one says how far it is vouched for.
        if (const ImageAuthenticity& checked = Held().prepared.authenticity;
            checked.status != ListStatus::NoList)
            name += " (" + checked.Describe() + ")";
        LogText(name);
        ImageSelected = true;
        Emit([&](SessionObserver& o) { o.ImageChosen(Held().ImageFile_.Path(), ImageLineCount); });
    }

    const int32_t waiting = scomm::CommBytesWaiting(sessionPort);
    if (waiting < kSyncThreshold) {
        LogText(".");
        return;
    }
    // Take at most one buffer of the burst; a longer one is noise on the
    // line and is purged below with the rest.
    std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
    const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, kReceiveBufferSize));
    scomm::CommRead(sessionPort, receiveBuffer.data(), taken);
    for (uint16_t i = 0; i < taken; ++i) {
        if (receiveBuffer[i] != kSyncByte) {
            LogText("#");
            scomm::CommPurge(sessionPort);
        }
    }
    LogParagraph({6});
    scomm::CommPurge(sessionPort);
    for (size_t i = 0; i < sizeof kHandshakeBanner - 1; ++i)
        scomm::CommWrite(sessionPort, reinterpret_cast<const uint8_t*>(kHandshakeBanner + i), 1);
    ArmTimeOut(kStartRetry, SessionStates::AwaitStart);
    StartRetries = 0;
    m_bannerSentAt = Now();
}

void UpdateSession::StepAwaitStart() {
    scomm::TComm& sessionPort = Held().SessionPort;
    if (DelayRunning()) return;
    if (scomm::CommBytesWaiting(sessionPort) == 0) {
        // A loader that never answers would otherwise be waited for without
        // end: once the tries' time has passed, it has failed them all.
        if (Now() - m_bannerSentAt >= kHandshakeWindow) EndHandshake();
        return;
    }
    PreciseSleep(std::chrono::milliseconds(1));
    const int32_t waiting = scomm::CommBytesWaiting(sessionPort);
    if (waiting == 5) {
        std::array<uint8_t, 5> answer{};
        scomm::CommRead(sessionPort, answer.data(), 5);
        if (std::memcmp(answer.data(), kStart, 5) == 0) {
            LogParagraph({7});
            LogParagraph({14, 15, 16});
            ArmTimeOut(kBeforeStream, SessionStates::Streaming);
        } else {
            // The loader restarted: wait for a new burst, image kept.
            LogText(".");
            scomm::CommPurge(sessionPort);
            SessionState = SessionStates::AwaitLoader;
            m_loaderWaitSince = Now();
        }
        return;
    }
    ++StartRetries;
    if (StartRetries < kStartTries) {
        ArmTimeOut(kStartRetry, SessionStates::AwaitStart);
        return;
    }
    EndHandshake();
}

void UpdateSession::EndHandshake() {
    LogParagraph({8});
    CloseSessionPort();
    CloseImage();
    SessionState = SessionStates::HandshakeFailed;
    End(Verdict::HandshakeFailed, "the boot loader did not answer the handshake");
}

void UpdateSession::StepStreaming() {
    if (m_streaming) {
        ReportProgress();
        return;
    }
    if (DelayRunning()) return;
    scomm::CommPurge(Held().SessionPort);
    StartStreaming();
}

// The image goes out on the worker while the ticks go on; a tick only
// reports the lines sent until the worker is done.
void UpdateSession::StartStreaming() {
    m_streamControl.linesSent = 0;
    m_streamControl.stopRequested = false;
    m_stopBy.clear();
    m_spareNoted = false;
    Stretch& stretch = Held();
    stretch.streamOutcome = {};
    stretch.lines = ImageLineCount;
    m_streamStarted = PaceClock::now();
    m_streaming = true;
    m_imageStarted = true;
    Emit([](SessionObserver& o) { o.ImageStarting(); });
    SetHeld(true);
    ReportProgress();
    // No thread to be had: it streamed here, as a last resort.
    if (!StartStretch(&StreamJob)) FinishStreaming();
}

void UpdateSession::StreamJob(Stretch& stretch, StreamControl& control) {
    // The descriptor that was checked, from its start.
    if (stretch.ImageFile_.Rewind()) {
        stretch.streamOutcome = StreamImage(stretch.SessionPort, stretch.ImageFile_, stretch.lines,
                                            stretch.prepared.stamp, control);
    } else {
        stretch.streamOutcome.result = StreamResult::ImageUnreadable;
        stretch.streamOutcome.why = stretch.ImageFile_.Error();
    }
    stretch.streamFinished = PaceClock::now();
}

void UpdateSession::ReportProgress() {
    Progress progress;
    progress.sent = LinesSent();
    progress.total = ImageLineCount;
    if (progress.sent > 0 && progress.total > progress.sent) {
        const double elapsed =
            std::chrono::duration<double>(PaceClock::now() - m_streamStarted).count();
        progress.secondsLeft = elapsed / static_cast<double>(progress.sent) *
                               static_cast<double>(progress.total - progress.sent);
    }
    Emit([&](SessionObserver& o) { o.Progressed(progress); });
}

void UpdateSession::FinishStreaming() {
    m_worker.Join();
    m_streaming = false;
    SetHeld(false);
    ReportProgress();
    const StreamOutcome& outcome = Held().streamOutcome;
    StreamResult result = outcome.result;
    std::string reason;
    if (!m_worker.Failure().empty()) {
        result = StreamResult::ImageUnreadable;
        reason = "Streaming failed: " + m_worker.Failure();
    }
    if (outcome.heardTotal > 0) {
        // Said while the image went out, so it is no closing answer.
        std::string heard = BytesAsLogLine(outcome.heard.data(), outcome.heard.size());
        if (outcome.heardTotal > static_cast<int64_t>(outcome.heard.size()))
            heard += " ... (" + std::to_string(outcome.heardTotal) + " bytes in all)";
        Log(LogLine::Blank());
        LogText("The loader said during the image: " + heard);
    }
    if (result == StreamResult::Sent) {
        if (!m_stopBy.empty())
            LogText("The stop " + m_stopBy +
                    " came after the last line: the image went out whole; its verdict follows");
        // The verdict's second counts from the last line, not from this tick.
        const auto sinceLastLine = std::chrono::duration_cast<std::chrono::milliseconds>(
            PaceClock::now() - Held().streamFinished);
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
                reason =
                    "Reading the firmware image failed after " + sentOfAll + ": " + outcome.why;
                break;
            case StreamResult::ImageChanged:
                reason = "The image did not go out whole (" + sentOfAll + "): " + outcome.why;
                break;
            case StreamResult::LineLost:
                reason =
                    "The serial line was lost after " + sentOfAll + " (" + LineLossCause() + ")";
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
    EndSession(result == StreamResult::Stopped ? Verdict::Stopped : Verdict::ProgrammingError,
               reason);
}

bool UpdateSession::RequestStop(const std::string& by, StopMode mode) {
    m_owner.Check();
    const bool imageUnderWay = m_streaming || SessionState == SessionStates::Streaming;
    if (imageUnderWay && mode == StopMode::SpareStream) {
        // Stopping now is the one thing that would leave the panel without
        // firmware: the image goes on to its end.
        if (!m_spareNoted) {
            m_spareNoted = true;
            LogText("Asked to stop " + by + " while the image goes out: it goes on to its end");
        }
        return false;
    }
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
    if (SessionState == SessionStates::AwaitVerdict) {
        if (!m_verdictStopNoted) {
            m_verdictStopNoted = true;
            LogText("Asked to stop " + by +
                    " after the last line: the image went out whole; its verdict follows");
        }
        return false;
    }
    // Waiting on the loader, or in the moment between "START" and the first
    // line: nothing is half-sent that a stop could spoil, so the session
    // ends at once.
    Log(LogLine::Blank());
    LogText("The update was stopped " + by);
    CloseImage();
    EndSession(Verdict::Stopped, "The update was stopped " + by);
    return true;
}

void UpdateSession::StepAwaitVerdict() {
    scomm::TComm& sessionPort = Held().SessionPort;
    if (DelayRunning()) return;
    const int32_t waiting = scomm::CommBytesWaiting(sessionPort);
    if (waiting > 0) {
        std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
        const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, kReceiveBufferSize));
        scomm::CommRead(sessionPort, receiveBuffer.data(), taken);
        std::string answer = BytesAsLogLine(receiveBuffer.data(), taken);
        if (waiting > static_cast<int32_t>(taken)) {
            scomm::CommPurge(sessionPort);
            answer += " ... (" + std::to_string(waiting) + " bytes in all)";
        }
        Log(LogLine::Blank());
        LogText(answer);
        LogMessage(9);
        EndSession(Verdict::Success);
    } else {
        LogMessage(10);
        EndSession(Verdict::ProgrammingError, "the loader did not answer after the last line");
    }
}

void UpdateSession::EndSession(Verdict verdict, std::string why) {
    CloseSessionPort();
    SessionState = SessionStates::Idle;
    SetButton(false);
    End(verdict, std::move(why));
}

// A device that hung up (an adapter pulled out) never sends another byte,
// and one that took nothing for seconds is stuck: rather than wait for
// ever, say so and end the session.
bool UpdateSession::LineLost() {
    scomm::TComm& sessionPort = Held().SessionPort;
    if (!scomm::CommLineLost(sessionPort)) return false;
    Log(LogLine::Blank());
    const std::string why = LineLossCause();
    LogText("The serial line was lost (" + why + ")");
    LogMessage(17);
    LogMessage(18);
    LogMessage(19);
    CloseSessionPort();
    CloseImage();
    SessionState = SessionStates::Idle;
    End(Verdict::CommunicationError, "The serial line was lost (" + why + ")");
    return true;
}

std::string UpdateSession::LineLossCause() const {
    const scomm::TComm& sessionPort = Held().SessionPort;
    if (sessionPort.Stalled)
        return "nothing moved for " + std::to_string(scomm::kStallLimit.count() / 1000) + " s";
    if (sessionPort.Failed) {
        // The port layer's words say what happened where it can tell.
        const std::string& words = sessionPort.LastError;
        if (words.rfind(scomm::kAdapterUnplugged, 0) == 0 ||
            words.rfind(scomm::kLineStoppedTakingBytes, 0) == 0)
            return words;
        return "a transfer failed: " + words;
    }
    return "device hung up";
}

// A front end that cannot wait for ever (a production line) bounds the wait
// for the loader; nothing has been sent to the panel yet.
bool UpdateSession::LoaderWaitOver() {
    if (m_active.loaderWaitLimit.count() <= 0) return false;
    if (Now() - m_loaderWaitSince < m_active.loaderWaitLimit) return false;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(m_active.loaderWaitLimit).count();
    Log(LogLine::Blank());
    const std::string why = "No boot loader answered within " + std::to_string(seconds) +
                            " s of the reset request: was the panel reset? Nothing was sent to it";
    LogText(why);
    CloseSessionPort();
    CloseImage();
    SessionState = SessionStates::Idle;
    SetButton(false);
    End(Verdict::NoLoader, why);
    return true;
}

}  // namespace vizor

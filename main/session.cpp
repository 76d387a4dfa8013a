// The update session: a state machine stepped by Timer1, delayed by the
// one-shot TimeOutRX, taking the panel's boot loader from the sync burst
// through the banner and "START" to the image and its closing answer.
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "firmware_catalogue.h"
#include "log_text.h"
#include "main_window.h"
#include "pacing.h"
#include "window_texts.h"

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

void TForm1::Timer1Timer() {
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

void TForm1::StepAwaitLoader() {
    if (scomm::CommBytesWaiting(SessionPort) >= 1) ArmTimeOut(kSyncSettle, SessionStates::AwaitSync);
}

void TForm1::StepAwaitSync() {
    Pulsante->setEnabled(false);
    if (DelayRunning()) return;
    if (!ImageSelected) {
        if (!SelectImage(BrandKey, LanguageKey)) {
            EndWithoutImage(QStringLiteral("REQUESTED VERSION NOT AVAILABLE"));
            return;
        }
        if (!CountImageLines()) {
            EndWithoutImage(QStringLiteral("Cannot read the firmware image: ") +
                            QString::fromLocal8Bit(ImageFile_.Error().c_str()));
            return;
        }
        ImageSelected = true;
    }

    const int32_t waiting = scomm::CommBytesWaiting(SessionPort);
    if (waiting < kSyncThreshold) {
        Log(QStringLiteral("."));
        return;
    }
    // Take at most one buffer of the burst; a longer one is noise on the
    // line and is purged below with the rest.
    std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
    const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, kReceiveBufferSize));
    scomm::CommRead(SessionPort, receiveBuffer.data(), taken);
    for (uint16_t i = 0; i < taken; ++i) {
        if (receiveBuffer[i] != kSyncByte) {
            Log(QStringLiteral("#"));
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

void TForm1::StepAwaitStart() {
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
            Log(QStringLiteral("."));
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
}

void TForm1::StepStreaming() {
    if (m_streaming) {
        ShowStreamProgress();
        if (m_worker.Finished()) FinishStreaming();
        return;
    }
    if (DelayRunning()) return;
    scomm::CommPurge(SessionPort);
    StartStreaming();
}

// The image goes out on the worker while Timer1 keeps ticking here; a tick
// only copies the lines sent into the bar until the worker is done.
void TForm1::StartStreaming() {
    ProgressBar1->setMaximum(ImageLineCount);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    m_streamControl.linesSent = 0;
    m_streamControl.stopRequested = false;
    m_stopExitCode = 0;
    m_stopBy.clear();
    m_streamResult = StreamResult::ImageUnreadable;
    m_streamStarted = PaceClock::now();
    m_streaming = true;
    HoldMenus(true);
    const auto stream = [this] {
        // Opened again at its start, as the count left it.
        m_streamResult = ImageFile_.Open()
                             ? StreamImageLines(SessionPort, ImageFile_, m_streamControl)
                             : StreamResult::ImageUnreadable;
        m_streamFinished = PaceClock::now();
    };
    if (!m_worker.Start(stream)) {
        // No thread to be had: stream here, holding the window, as a last resort.
        stream();
        FinishStreaming();
    }
}

void TForm1::ShowStreamProgress() {
    const int32_t sent = LinesSent();
    ProgressBar1->setValue(sent);
    if (ImageLineCount <= 0 || sent <= 0) return;
    const double elapsed = std::chrono::duration<double>(PaceClock::now() - m_streamStarted).count();
    const double left = elapsed / sent * (ImageLineCount - sent);
    const int percent = static_cast<int>(int64_t{sent} * 100 / ImageLineCount);
    ProgressBar1->setFormat(
        window_texts::StreamProgress(LanguageIndex, percent, static_cast<int>(left + 0.5)));
    ProgressBar1->setTextVisible(true);
}

void TForm1::FinishStreaming() {
    m_worker.Join();
    m_streaming = false;
    HoldMenus(false);
    ShowStreamProgress();
    StreamResult result = m_streamResult;
    QString reason;
    if (!m_worker.Failure().empty()) {
        result = StreamResult::ImageUnreadable;
        reason = QStringLiteral("Streaming failed: ") + QString::fromStdString(m_worker.Failure());
    }
    if (result == StreamResult::Sent) {
        // The verdict's second counts from the last line, not from this tick.
        const auto sinceLastLine = std::chrono::duration_cast<std::chrono::milliseconds>(
            PaceClock::now() - m_streamFinished);
        TimeOutRX->start(static_cast<int>(std::max<int64_t>(0, (kVerdictWait - sinceLastLine).count())));
        CloseImage();
        SessionState = SessionStates::AwaitVerdict;
        return;
    }
    // The panel holds a partial image: this can never end in a success
    // message, whatever the loader says next.
    const QString sentOfAll = QStringLiteral("%1 of %2 lines").arg(LinesSent()).arg(ImageLineCount);
    if (reason.isEmpty()) {
        switch (result) {
            case StreamResult::ImageUnreadable:
                reason = QStringLiteral("Reading the firmware image failed: ") +
                         QString::fromLocal8Bit(ImageFile_.Error().c_str());
                break;
            case StreamResult::LineLost:
                reason = QStringLiteral("The serial line was lost after ") + sentOfAll;
                break;
            case StreamResult::Stopped:
                reason = QStringLiteral("The update was stopped %1 after ").arg(m_stopBy) + sentOfAll;
                break;
            case StreamResult::Sent:
                break;
        }
    }
    Log(QString());
    Log(reason);
    LogMessage(10);
    CloseImage();
    EndSession();
    if (result == StreamResult::Stopped && m_stopExitCode != 0) {
        // Whoever stopped it may be at a terminal rather than at the window.
        std::fprintf(stderr, "vizor: %s; the panel has no working firmware\n",
                     reason.toLocal8Bit().constData());
        emit QuitRequested(m_stopExitCode);
    }
}

void TForm1::RequestStop(int exitCode, const QString& by) {
    if (!m_streaming || m_streamControl.stopRequested) return;
    m_stopExitCode = exitCode;
    m_stopBy = by;
    m_streamControl.stopRequested = true;
}

void TForm1::HoldMenus(bool held) {
    SERIALPORTSELECTION1->menuAction()->setEnabled(!held);
    L1->menuAction()->setEnabled(!held);
}

void TForm1::StepAwaitVerdict() {
    if (DelayRunning()) return;
    const int32_t waiting = scomm::CommBytesWaiting(SessionPort);
    if (waiting > 0) {
        std::array<uint8_t, kReceiveBufferSize> receiveBuffer{};
        const auto taken = static_cast<uint16_t>(std::min<int32_t>(waiting, kReceiveBufferSize));
        scomm::CommRead(SessionPort, receiveBuffer.data(), taken);
        QString answer = BytesAsLogLine(receiveBuffer.data(), taken);
        if (waiting > static_cast<int32_t>(taken)) {
            scomm::CommPurge(SessionPort);
            answer += QStringLiteral(" ... (%1 bytes in all)").arg(waiting);
        }
        Log(QString());
        Log(answer);
        LogMessage(9);
    } else {
        LogMessage(10);
    }
    EndSession();
}

void TForm1::EndSession() {
    CloseSessionPort();
    SessionState = SessionStates::Idle;
    Pulsante->setEnabled(false);
}

// A device that hung up (an adapter pulled out) never sends another byte,
// and one that took nothing for seconds is stuck: rather than wait for
// ever, say so and end the session.
bool TForm1::LineLost() {
    if (!scomm::CommLineLost(SessionPort)) return false;
    Log(QString());
    Log(SessionPort.Stalled ? QStringLiteral("The serial line was lost (nothing moved for %1 s)")
                                  .arg(scomm::kStallLimit.count() / 1000)
                            : QStringLiteral("The serial line was lost (device hung up)"));
    LogMessage(17);
    LogMessage(18);
    LogMessage(19);
    CloseSessionPort();
    CloseImage();
    SessionState = SessionStates::Idle;
    return true;
}

// No image to send (no catalogue row, or a file that cannot be read): the
// error, the reason on a line of its own, and the session ends.
void TForm1::EndWithoutImage(const QString& reason) {
    LogParagraph({3});
    Log(QString());
    Log(reason);
    CloseImage();
    CloseSessionPort();
    SessionState = SessionStates::Idle;
}

// --- the firmware image ---

bool TForm1::SelectImage(const std::string& brandKey, const std::string& languageKey) {
    const CatalogueRow* row = FindCatalogueRow(brandKey, languageKey);
    if (row == nullptr) return false;
    ImageFile_.Bind(std::string(kImageFolder) + std::string(row->fileName));
    Log(QString());
    Log(QString::fromLatin1(row->loggedName.data(), static_cast<qsizetype>(row->loggedName.size())));
    return true;
}

bool TForm1::CountImageLines() {
    ImageLineCount = 0;
    if (!ImageFile_.Open()) return false;
    const int32_t count = CountLines(ImageFile_);
    if (count < 0) return false;
    ImageLineCount = count;
    return ImageFile_.Open();
}

void TForm1::CloseImage() { ImageFile_.Close(); }

}  // namespace vizor

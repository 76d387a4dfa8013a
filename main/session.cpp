// The update session: a state machine stepped by Timer1, delayed by the
// one-shot TimeOutRX, taking the panel's boot loader from the sync burst
// through the banner and "START" to the image and its closing answer.
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "firmware_catalogue.h"
#include "log_text.h"
#include "main_window.h"
#include "pacing.h"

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
constexpr int kVerdictWait = 1000;
constexpr auto kLinePause = std::chrono::microseconds(3000);
// The bar is repainted at most this often while streaming holds the thread.
constexpr qint64 kProgressRepaintMs = 200;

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
    if (DelayRunning()) return;
    scomm::CommPurge(SessionPort);
    Timer1->stop();
    const StreamResult result = StreamImage();
    Timer1->start();
    if (result != StreamResult::Sent) {
        // The panel holds a partial image: this can never end in a success
        // message, whatever the loader says next.
        Log(QString());
        if (result == StreamResult::ImageUnreadable)
            Log(QStringLiteral("Reading the firmware image failed: ") +
                QString::fromLocal8Bit(ImageFile_.Error().c_str()));
        else
            Log(QStringLiteral("The serial line was lost after %1 of %2 lines")
                    .arg(ProgressBar1->value())
                    .arg(ImageLineCount));
        LogMessage(10);
        CloseImage();
        EndSession();
        return;
    }
    TimeOutRX->start(kVerdictWait);
    CloseImage();
    SessionState = SessionStates::AwaitVerdict;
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

// A device that hung up (an adapter pulled out) never sends another byte:
// rather than wait for ever, say so and end the session.
bool TForm1::LineLost() {
    if (!scomm::CommHungUp(SessionPort)) return false;
    Log(QString());
    Log(QStringLiteral("The serial line was lost (device hung up)"));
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

StreamResult TForm1::StreamImage() {
    if (!ImageFile_.Open()) return StreamResult::ImageUnreadable;
    ProgressBar1->setMaximum(ImageLineCount);
    ProgressBar1->setValue(0);
    ProgressBar1->repaint();
    QElapsedTimer sinceRepaint;
    sinceRepaint.start();
    const ImageFile::LineSink send = [this](const uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) scomm::CommWrite(SessionPort, bytes + i, 1);
    };
    while (ImageFile_.ReadLine(send)) {
        if (!SessionPort.LastError.empty() && scomm::CommHungUp(SessionPort))
            return StreamResult::LineLost;
        // The pause must be seen on the wire: it starts once the line has
        // left, and the progress bar is drawn within it.
        scomm::CommDrain(SessionPort);
        const auto pauseEnd = std::chrono::steady_clock::now() + kLinePause;
        ProgressBar1->setValue(ProgressBar1->value() + 1);
        if (sinceRepaint.elapsed() >= kProgressRepaintMs) {
            ProgressBar1->repaint();
            sinceRepaint.restart();
        }
        SleepUntil(pauseEnd);
    }
    ProgressBar1->repaint();
    return ImageFile_.Failed() ? StreamResult::ImageUnreadable : StreamResult::Sent;
}

void TForm1::CloseImage() { ImageFile_.Close(); }

}  // namespace vizor

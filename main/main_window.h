// The tool's one window: picture, log, action button, progress bar, the
// port and language menus, and the two timers that step the update.
//
// The window's handlers carry the workflow (identification in
// identification.cpp, the update session in session.cpp); this class holds
// the widgets and the session's variables, and is usable on Qt's offscreen
// platform, so tests drive it without a display.
//
// The two stretches that block on the panel, the identification read and
// the image streaming, run on a worker thread, so the window keeps
// answering the desktop. While one runs, the GUI thread does not touch the
// port or the image it uses, the button and the menus are held, and the
// window's destruction waits for it.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <array>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <vector>

#include "identification.h"
#include "image_file.h"
#include "image_stream.h"
#include "pacing.h"
#include "scomm.h"
#include "worker.h"

class QAction;
class QCloseEvent;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace vizor {

inline constexpr const char* kWindowCaption = "TRELLIMAX VIZOR 2.0.15 a";

// The update session's states, by their value.
enum class SessionStates : uint8_t {
    Idle = 0,
    AwaitLoader = 1,
    AwaitSync = 2,
    AwaitStart = 3,
    Streaming = 4,
    AwaitVerdict = 5,
    HandshakeFailed = 6,
};

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // Builds the components, then runs FormCreate (which probes the ports).
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // --- components, in creation order ---
    QLabel* Image2 = nullptr;
    QFrame* Bevel2 = nullptr;
    QPlainTextEdit* DialogBox = nullptr;
    QPushButton* Pulsante = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* TimeOutRX = nullptr;
    QMenu* SERIALPORTSELECTION1 = nullptr;
    QMenu* L1 = nullptr;
    std::array<QAction*, 8> PortItems{};       // COM11 .. COM81
    std::array<QAction*, 24> LanguageItems{};  // ITALIANO1 .. DANISH1

    // --- window-level variables ---
    uint8_t SelectedPort = 1;
    SessionStates SessionState = SessionStates::Idle;
    bool ImageSelected = false;
    uint8_t LanguageIndex = 1;
    bool LanguageChosenFromMenu = false;
    scomm::TComm SessionPort;

    // --- the identification's results and the session's own state ---
    std::string IdentificationText;  // 50 characters, one per byte, zeros included
    std::string BrandKey = "Vexa";
    std::string LanguageKey = "Italiano";
    uint8_t StartRetries = 0;
    ImageFile ImageFile_;
    int32_t ImageLineCount = 0;

    // What the start-up probe found, one entry per port, for the start-up
    // report on standard error.
    struct ProbeResult {
        int port = 0;
        std::string device;  // "" when the port table has none
        bool opened = false;
        std::string reason;  // why it did not open
    };
    std::vector<ProbeResult> ProbeResults;

    // --- event handlers ---
    void FormCreate();
    // SIGTERM, SIGINT or SIGHUP reached the process: while the image
    // streams, stop after the line being sent, then quit with 128 + signal;
    // otherwise quit at once with that status.
    void TerminationRequested(int signal);
    void PulsanteClick();
    void Timer1Timer();
    void TimeOutRXTimer();
    void COM11Click() { SelectPort(1); }
    void COM21Click() { SelectPort(2); }
    void COM31Click() { SelectPort(3); }
    void COM41Click() { SelectPort(4); }
    void COM51Click() { SelectPort(5); }
    void COM61Click() { SelectPort(6); }
    void COM71Click() { SelectPort(7); }
    void COM81Click() { SelectPort(8); }
    void ITALIANO1Click() { SelectLanguage(1); }
    void ENGLISH1Click() { SelectLanguage(2); }
    void CZECKREP1Click() { SelectLanguage(3); }
    void CZECKREP2Click() { SelectLanguage(4); }
    void SPANISH1Click() { SelectLanguage(5); }
    void PORTUGUESE1Click() { SelectLanguage(6); }
    void POLISH1Click() { SelectLanguage(7); }
    void N1Click() { SelectLanguage(8); }
    void ICELANDIC1Click() { SelectLanguage(9); }
    void SLOVENIAN1Click() { SelectLanguage(10); }
    void LITUANIAN1Click() { SelectLanguage(11); }
    void OLANDESE1Click() { SelectLanguage(12); }
    void CroatianClick() { SelectLanguage(13); }
    void LATVIAN1Click() { SelectLanguage(14); }
    void ESTONIAN1Click() { SelectLanguage(15); }
    void F1Click() { SelectLanguage(16); }
    void R1Click() { SelectLanguage(17); }
    void GERMAN1Click() { SelectLanguage(18); }
    void FRENCH1Click() { SelectLanguage(19); }
    void URKISH1Click() { SelectLanguage(20); }
    void BULGARIAN1Click() { SelectLanguage(21); }
    void ROMANIAN1Click() { SelectLanguage(22); }
    void SERBIAN1Click() { SelectLanguage(23); }
    void DANISH1Click() { SelectLanguage(24); }

    // --- what the workflow uses of the window ---
    void OpenSessionPort(uint8_t port);
    void CloseSessionPort();
    void ShowInitialScreen();
    void Log(const QString& line);
    void LogMessage(int number);  // catalogue text in the current language
    // An empty line, then these catalogue messages.
    void LogParagraph(std::initializer_list<int> numbers);
    QStringList LogLines() const;

    // The firmware image of this session.
    bool SelectImage(const std::string& brandKey, const std::string& languageKey);
    bool CountImageLines();
    void CloseImage();

    // An identification read or the image streaming runs on the worker.
    bool IdentificationRunning() const { return m_identifying; }
    bool StreamingNow() const { return m_streaming; }
    // Image lines whose pause is over, in this session.
    int32_t LinesSent() const { return m_streamControl.linesSent.load(); }

    // Asks whether to close while the image streams; true to close. In the
    // window's language, "keep going" the default.
    virtual bool ConfirmCloseWhileStreaming();

signals:
    // The program should end with this exit status (a stop on request is
    // over, or a termination signal came outside streaming).
    void QuitRequested(int exitCode);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateComponents();
    void CreateMenus();
    void SelectPort(int port) { SelectedPort = static_cast<uint8_t>(port); }
    void SelectLanguage(int index);
    void ArmTimeOut(int milliseconds, SessionStates next);
    bool DelayRunning() const;
    void EndSession();
    void EndWithoutImage(const QString& reason);
    bool LineLost();
    void StepAwaitLoader();
    void StepAwaitSync();
    void StepAwaitStart();
    void StepStreaming();
    void StepAwaitVerdict();

    void FinishIdentification();
    void StartStreaming();
    void FinishStreaming();
    void ShowStreamProgress();
    void HoldMenus(bool held);
    void RequestStop(int exitCode, const QString& by);

    int m_logLineCount = 0;

    // The identification read on the worker: its port, its result.
    bool m_identifying = false;
    bool m_buttonWasEnabled = true;
    uint8_t m_readPort = 1;
    std::array<uint8_t, kIdentificationSize> m_readBlock{};
    std::string m_readFailure;  // why the read's port did not open, or ""

    // The streaming on the worker.
    bool m_streaming = false;
    StreamControl m_streamControl;
    StreamResult m_streamResult = StreamResult::Sent;
    PaceClock::time_point m_streamStarted;
    PaceClock::time_point m_streamFinished;
    int m_stopExitCode = 0;  // non-zero once a stop was asked for
    QString m_stopBy;

    // Last member: destroyed first, so it is joined while everything the
    // worker uses still exists.
    Worker m_worker;
};

}  // namespace vizor

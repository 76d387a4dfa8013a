// The tool's one window: picture, log, action button, progress bar, the
// port and language menus, and the two timers that step the update.
//
// The window is a view over the update engine (UpdateSession): its
// handlers hand presses, ticks and menu choices to the session, and it
// draws what the session reports: log lines in the current language, the
// progress bar, the button, the menus held while a stretch runs on the
// session's worker. Usable on Qt's offscreen platform, so tests drive it
// without a display.
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "port_list.h"
#include "scomm.h"
#include "update_history.h"
#include "update_log.h"
#include "update_session.h"

class QAction;
class QCloseEvent;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace vizor {

inline constexpr const char* kWindowCaption = "TRELLIMAX VIZOR 2.0.15 a";

// Where the window goes: at `given` when the whole frame fits on the
// screen's available area, else centred on it (and never above or left of
// it when the screen is the smaller one).
QPoint WindowPlacement(const QRect& available, const QSize& frame, const QPoint& given);

class TForm1 : public QMainWindow, private SessionObserver {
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
    uint8_t LanguageIndex = 1;
    bool LanguageChosenFromMenu = false;

    // --- the update session: drawn from its events and accessors ---
    UpdateLogFile UpdateLog;  // every update's log, also on disk
    UpdateHistoryFile UpdateHistory{"window"};
    UpdateSession Session;

    // What the last look at each port found, one entry per port: for the
    // start-up report on standard error, then kept up to date as devices
    // come and go.
    const std::vector<PortProbe>& ProbeResults() const { return m_ports->Probes(); }
    // The live port list: which device has which number, which are present.
    const scomm::LivePortTable& LivePorts() const { return m_ports->Live(); }
    // What of the devices cannot be watched and why ("" when all can).
    std::string PortWatchProblem() const;
    // Devices came or went (the watcher's descriptor turned readable): the
    // list follows, the changed ports are looked at again.
    void PortsChanged();

    // --- event handlers ---
    void FormCreate();
    // SIGTERM, SIGINT or SIGHUP reached the process. While a session runs
    // it is stopped (an image going out stops after its line; on SIGHUP it
    // finishes) and the window quits once the verdict is in: 128 + signal
    // when the stop cut the session short, else 0 on success and 1 on any
    // other verdict. With no session running it quits at once with
    // 128 + signal.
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

    // --- what the session and the start-up use of the window ---
    void ShowInitialScreen();
    void Log(const QString& line);
    void LogMessage(int number);  // catalogue text in the current language
    QStringList LogLines() const;

    // An identification read or the image streaming runs on the worker.
    bool IdentificationRunning() const { return Session.IdentificationRunning(); }
    bool StreamingNow() const { return Session.StreamingNow(); }
    // Image lines whose pause is over, in this session.
    int64_t LinesSent() const { return Session.LinesSent(); }

    // Asks whether to close while the image streams; true to close. In the
    // window's language, "keep updating" the default.
    virtual bool ConfirmCloseWhileStreaming();
    // Asks whether to reprogram a panel that did not answer as the brand
    // and language of the update cut short on its port; true to do it.
    virtual bool ConfirmRecovery(const HistorySession& cutShort);
    // Reads the history for the selected port and says in the log when
    // its panel was left half-written; what was found, if anything.
    const std::optional<HistorySession>& SayHalfWritten();

signals:
    // The program should end with this exit status (a session closed or
    // signalled has its verdict, or a termination signal came while no
    // session ran).
    void QuitRequested(int exitCode);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateComponents();
    void CreateMenus();
    void SelectPort(int port);
    void DescribePorts();
    void FollowHeldPort();
    // Draws the ports whose look changed.
    void ShowPortLooks(const std::vector<int>& ports);
    void SelectLanguage(int index);
    void HoldMenus(bool held);
    void RequestStop(int exitCode, const std::string& by, StopMode mode);

    // What the session reports, drawn.
    void Logged(const LogLine& line) override;
    void Progressed(const Progress& progress) override;
    void ButtonChanged(bool enabled) override;
    void HeldChanged(bool held) override;
    void DelayArmed(int milliseconds) override;
    void Started(const PortRef& port) override;
    void Identified(const Identification& found) override;
    void Ended(Verdict verdict) override;
    void OfferRecovery();

    int m_logLineCount = 0;
    bool m_quitPending = false;                   // closed or signalled: quit at the verdict
    int m_stopExitCode = 0;                       // the status a stop gives, once one was taken
    bool m_imageStarted = false;                  // this session's image began to go out
    std::string m_lastTechnicalLine;              // the session's last line of its own words
    std::optional<HistorySession> m_halfWritten;  // on the selected port, as last read
    std::set<std::string> m_historyNoticesSaid;
    bool m_offerRecovery = false;  // the identification failed on a half-written port
    std::unique_ptr<PortList> m_ports;
    QSocketNotifier* m_portNotifier = nullptr;
};

}  // namespace vizor

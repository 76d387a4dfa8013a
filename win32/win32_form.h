// The tool's one window on Windows, drawn with the system's own controls:
// picture, log, action button, progress bar, the port and language menus,
// and the two timers that step the update.
//
// Like the Qt window (main/), a view over the update engine: its handlers
// hand presses, ticks and menu choices to the session, and it draws what
// the session reports. Everything runs on the thread that created it; the
// session's worker only posts a wake-up message to it.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "port_list.h"
#include "update_history.h"
#include "update_log.h"
#include "update_session.h"

namespace vizor::win32 {

inline constexpr const char* kWindowCaption = "TRELLIMAX VIZOR 2.0.15 a";

// Posted to the window when the console it was started from closes, or the
// user logs off or shuts down (vizor-cli.exe's console handler): it stops
// the update at once, as WM_ENDSESSION does, with no question asked.
inline constexpr UINT kEndNowMessage = WM_APP + 4;

// Where the window goes: at `given` when the whole frame fits in the
// monitor's work area, else centred on it (and never above or left of it
// when the work area is the smaller one).
POINT WindowPlacement(const RECT& workArea, SIZE frame, POINT given);

class Win32Form : private SessionObserver {
public:
    explicit Win32Form(HINSTANCE instance);
    ~Win32Form() override;
    Win32Form(const Win32Form&) = delete;
    Win32Form& operator=(const Win32Form&) = delete;

    // Creates the window and its components, runs FormCreate (which probes
    // the ports) and shows it. False when the system refused the window.
    bool Create(int showCommand);
    HWND Handle() const { return m_window; }
    // The status the program ends with once the window is gone: a session
    // stopped by the close has its verdict.
    int ExitCode() const { return m_exitCode; }

    // What the last look at each port found, for the start-up report.
    const std::vector<PortProbe>& ProbeResults() const { return m_ports->Probes(); }
    // Called once, on the window's thread, when every port's first look has
    // ended (the ports are looked at on threads of their own).
    void OnFirstLooks(std::function<void()> then) { m_onFirstLooks = std::move(then); }

    // --- event handlers ---
    void FormCreate();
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

    void ShowInitialScreen();
    void Log(const std::wstring& line);
    void LogMessage(int number);  // catalogue text in the current language

    // Asks whether to close while the image streams; true to close. In the
    // window's language, "keep updating" the default.
    bool ConfirmCloseWhileStreaming();
    // Asks whether to reprogram a panel that did not answer as the brand
    // and language of the update cut short on its port; true to do it.
    bool ConfirmRecovery(const HistorySession& cutShort);

private:
    // A question in the window's warning box; "no" is the default and the
    // answer to Escape.
    bool AskYesNo(const std::wstring& question, const std::wstring& yes, const std::wstring& no);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Command(int id);

    void CreateComponents();
    void CreateMenus();
    void LayOut();  // places and sizes everything for the window's DPI
    void LoadPicture();
    void Paint();
    int Scale(int pixelsAt96) const;

    void SelectPort(int port);
    void SelectLanguage(int index);
    void HoldMenus(bool held);
    // Enables the entries of the ports whose look changed.
    void ShowPortLooks(const std::vector<int>& ports);
    std::wstring PortTip(int port) const;
    void ShowPortTip(int port, HMENU menu);
    void HidePortTip();
    // Devices came or went (`portName` "COM3" when the system said which):
    // the ports whose device changed are probed again.
    void DevicesChanged(const std::wstring& portName);
    // The registry's list of ports changed: the live list follows, and the
    // ports whose device came or went are probed again.
    void PortsChanged();
    // Looks at ports ended: their entries follow, and a press that waited
    // for its port's look goes ahead.
    void PortsLooked();
    // Runs `step` now, or once the look at `port` has ended.
    void AfterLook(int port, std::function<void()> step);
    void FollowHeldPort();
    const std::optional<HistorySession>& SayHalfWritten();
    void OfferRecovery();
    void RequestStop(int exitCode, const std::string& by, StopMode mode);
    // The Windows session or the console ends: the update is stopped now
    // and waited for (its port put back, its logs written), for at most
    // the stall bound and the read window, before the system ends the
    // process; the window then goes.
    void EndNow(const std::string& by);
    void Close();
    void Quit(int exitCode);
    // Whatever a handler throws is shown, and the window carries on.
    void ShowError(const char* what);
    void SetProgressText(const std::wstring& text);

    // What the session reports, drawn.
    void Logged(const LogLine& line) override;
    void Progressed(const Progress& progress) override;
    void ButtonChanged(bool enabled) override;
    void HeldChanged(bool held) override;
    void DelayArmed(int milliseconds) override;
    void Started(const PortRef& port) override;
    void Identified(const Identification& found) override;
    void Ended(Verdict verdict) override;

    HINSTANCE m_instance;
    HWND m_window = nullptr;
    // --- components, in creation order ---
    HWND Image2 = nullptr;
    HWND DialogBox = nullptr;
    HWND Pulsante = nullptr;
    HWND ProgressBar1 = nullptr;
    HMENU MainMenu1 = nullptr;
    HMENU SERIALPORTSELECTION1 = nullptr;
    HMENU L1 = nullptr;
    HWND m_portTip = nullptr;  // the reason behind a port entry, beside the menu

    // --- window-level variables ---
    uint8_t SelectedPort = 1;
    uint8_t LanguageIndex = 1;
    bool LanguageChosenFromMenu = false;

    // The day log first: whatever drawing does, the log has the line.
    UpdateLogFile UpdateLog;
    UpdateHistoryFile UpdateHistory{"window"};
    UpdateSession Session;

    // The live list over the port table, the looks at its ports, and what
    // tells it of ports that come and go.
    std::unique_ptr<PortList> m_ports;
    std::array<std::wstring, 8> m_portTargets;  // what each port's name led to at the last look
    std::function<void()> m_onFirstLooks;
    std::function<void()> m_afterLook;  // a press waiting for its port's look
    int m_afterLookPort = 0;

    UINT m_dpi = 96;
    HFONT m_font = nullptr;
    HFONT m_logFont = nullptr;
    HBITMAP m_picture = nullptr;
    HWND m_focus = nullptr;  // given back when the window is active again

    int m_logLineCount = 0;
    bool m_inTick = false;
    bool m_quitPending = false;  // closed: quit at the verdict
    int m_stopExitCode = 0;      // the status a stop gives, once one was taken
    int m_exitCode = 0;
    bool m_imageStarted = false;
    std::optional<HistorySession> m_halfWritten;  // on the selected port, as last read
    std::set<std::string> m_historyNoticesSaid;
    bool m_offerRecovery = false;
};

}  // namespace vizor::win32

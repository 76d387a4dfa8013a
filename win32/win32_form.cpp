#include "win32_form.h"

#include <commctrl.h>
#include <dbt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "form_ids.h"
#include "form_texts.h"
#include "my_messages.h"
#include "picture.h"
#include "scomm.h"
#include "utf16.h"

namespace vizor::win32 {
namespace {

// The client area and the components' places in it (pixels at 96 dpi).
constexpr int kClientWidth = 502;
constexpr int kClientHeight = 189;
constexpr RECT Box(int left, int top, int width, int height) {
    return RECT{left, top, left + width, top + height};
}
constexpr RECT kImage2 = Box(32, 16, 89, 113);
constexpr RECT kBevel2 = Box(16, 8, 113, 129);
constexpr RECT kDialogBox = Box(176, 8, 313, 129);
constexpr RECT kPulsante = Box(8, 144, 145, 33);
constexpr RECT kProgressBar1 = Box(176, 144, 313, 33);
constexpr POINT kGivenPosition{732, 161};

constexpr UINT_PTR kTimer1 = 1;
constexpr UINT_PTR kTimeOutRX = 2;
constexpr UINT kTimer1Interval = 50;
constexpr UINT kTimeOutRXInterval = 5000;

// Posted to the window: a stretch on the worker is done (Poll now, not at
// the next tick); the half-written panel's offer, asked once the session
// has let go of everything; the window's end, once the session's step
// that decided it has returned.
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr UINT kOfferRecoveryMessage = WM_APP + 2;
constexpr UINT kQuitMessage = WM_APP + 3;
// Posted from the port looker's threads: a look at a port has ended.
constexpr UINT kPortsLookedMessage = WM_APP + 5;

constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = 0;

// Handlers in menu order, so each entry runs the handler of its name.
using Handler = void (Win32Form::*)();
constexpr std::array<Handler, 24> kLanguageHandlers{
    &Win32Form::ITALIANO1Click,  &Win32Form::ENGLISH1Click,   &Win32Form::CZECKREP1Click,
    &Win32Form::CZECKREP2Click,  &Win32Form::SPANISH1Click,   &Win32Form::PORTUGUESE1Click,
    &Win32Form::POLISH1Click,    &Win32Form::N1Click,         &Win32Form::ICELANDIC1Click,
    &Win32Form::SLOVENIAN1Click, &Win32Form::LITUANIAN1Click, &Win32Form::OLANDESE1Click,
    &Win32Form::CroatianClick,   &Win32Form::LATVIAN1Click,   &Win32Form::ESTONIAN1Click,
    &Win32Form::F1Click,         &Win32Form::R1Click,         &Win32Form::GERMAN1Click,
    &Win32Form::FRENCH1Click,    &Win32Form::URKISH1Click,    &Win32Form::BULGARIAN1Click,
    &Win32Form::ROMANIAN1Click,  &Win32Form::SERBIAN1Click,   &Win32Form::DANISH1Click,
};
constexpr std::array<Handler, 8> kPortHandlers{
    &Win32Form::COM11Click, &Win32Form::COM21Click, &Win32Form::COM31Click, &Win32Form::COM41Click,
    &Win32Form::COM51Click, &Win32Form::COM61Click, &Win32Form::COM71Click, &Win32Form::COM81Click,
};

// The catalogue is 7-bit ASCII.
std::wstring Ascii(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// What a port's name leads to now ("" when the system has no such name):
// the device that stands behind it changed when this did.
std::wstring PortTarget(const std::string& device) {
    if (device.empty()) return {};
    std::wstring name = Utf16(device);
    if (name.rfind(L"\\\\.\\", 0) == 0) name.erase(0, 4);
    wchar_t target[1024];
    const DWORD length = QueryDosDeviceW(name.c_str(), target, 1024);
    return length == 0 ? std::wstring() : std::wstring(target);
}

HFONT MakeFont(UINT dpi, bool bold) {
    LOGFONTW font{};
    // The window's 8-point sans serif; the TrueType face scales with the DPI.
    font.lfHeight = -MulDiv(8, static_cast<int>(dpi), 72);
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    wcscpy_s(font.lfFaceName, L"Microsoft Sans Serif");
    return CreateFontIndirectW(&font);
}

}  // namespace

POINT WindowPlacement(const RECT& workArea, SIZE frame, POINT given) {
    if (given.x >= workArea.left && given.y >= workArea.top &&
        given.x + frame.cx <= workArea.right && given.y + frame.cy <= workArea.bottom)
        return given;
    const LONG centredX = workArea.left + (workArea.right - workArea.left - frame.cx) / 2;
    const LONG centredY = workArea.top + (workArea.bottom - workArea.top - frame.cy) / 2;
    return POINT{std::max(workArea.left, centredX), std::max(workArea.top, centredY)};
}

Win32Form::Win32Form(HINSTANCE instance) : m_instance(instance) {
    Session.AddObserver(&UpdateLog);
    Session.AddObserver(&UpdateHistory);
    Session.AddObserver(this);
    // Field support relies on the file: whoever runs the update hears when
    // it is not being kept, at the window and at the console it came from.
    UpdateLog.OnFailure = [this](const std::string& why) {
        std::fprintf(stderr, "vizor: the update log cannot be written: %s\n", why.c_str());
        Log(L"The update log cannot be written: " + Utf16(why));
    };
    UpdateHistory.OnFailure = [this](const std::string& why) {
        std::fprintf(stderr, "vizor: the update history cannot be written: %s\n", why.c_str());
        Log(L"The update history cannot be written: " + Utf16(why));
    };
}

Win32Form::~Win32Form() {
    // A stream still running stops after its line; a read runs out its
    // window. Nothing the worker uses is freed before it is done.
    Session.Shutdown();
    Session.RemoveObserver(&UpdateLog);
    Session.RemoveObserver(&UpdateHistory);
    Session.RemoveObserver(this);
    if (m_window != nullptr) DestroyWindow(m_window);
    if (m_font != nullptr) DeleteObject(m_font);
    if (m_logFont != nullptr) DeleteObject(m_logFont);
    if (m_picture != nullptr) DeleteObject(m_picture);
}

bool Win32Form::Create(int showCommand) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &Win32Form::WindowProc;
    windowClass.hInstance = m_instance;
    windowClass.hIcon = LoadIconW(m_instance, L"VIZOR");
    windowClass.hIconSm = static_cast<HICON>(
        LoadImageW(m_instance, L"VIZOR", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                   GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;

    // Created hidden at its given place, so that it takes that monitor's
    // DPI; sized and moved once the DPI is known.
    CreateMenus();
    m_window = CreateWindowExW(kExStyle, kWindowClass, Utf16(kWindowCaption).c_str(), kStyle,
                               kGivenPosition.x, kGivenPosition.y, kClientWidth, kClientHeight,
                               nullptr, MainMenu1, m_instance, this);
    if (m_window == nullptr) return false;
    const HWND window = m_window;
    SessionSettings settings;
    settings.wake = [window] { PostMessageW(window, kWakeMessage, 0, 0); };
    Session.Configure(std::move(settings));
    m_dpi = GetDpiForWindow(m_window);
    CreateComponents();
    LayOut();

    // The given place, unless part of the window would be off the monitor.
    RECT frame;
    GetWindowRect(m_window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromPoint(kGivenPosition, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const POINT place = WindowPlacement(
        monitor.rcWork, SIZE{frame.right - frame.left, frame.bottom - frame.top}, kGivenPosition);
    SetWindowPos(m_window, nullptr, place.x, place.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    FormCreate();
    ShowWindow(m_window, showCommand);
    UpdateWindow(m_window);
    // Space or Enter presses the button straight away.
    SetFocus(Pulsante);
    m_focus = Pulsante;
    return true;
}

void Win32Form::CreateMenus() {
    MainMenu1 = CreateMenu();
    SERIALPORTSELECTION1 = CreatePopupMenu();
    for (int n = 1; n <= 8; ++n) {
        const std::wstring caption = L"COM" + std::to_wstring(n);
        AppendMenuW(SERIALPORTSELECTION1, MF_STRING,
                    static_cast<UINT_PTR>(kPortCommandFirst + n - 1), caption.c_str());
    }
    L1 = CreatePopupMenu();
    for (const my_messages::LanguageRow& row : my_messages::Languages()) {
        const std::wstring caption = L"&" + Ascii(row.menu.caption);
        AppendMenuW(L1, MF_STRING, static_cast<UINT_PTR>(kLanguageCommandFirst + row.index - 1),
                    caption.c_str());
    }
    AppendMenuW(MainMenu1, MF_POPUP, reinterpret_cast<UINT_PTR>(SERIALPORTSELECTION1),
                L"&SERIAL PORT SELECTION");
    AppendMenuW(MainMenu1, MF_POPUP, reinterpret_cast<UINT_PTR>(L1), L"&LINGUA");
}

void Win32Form::CreateComponents() {
    const auto child = [this](const wchar_t* windowClass, DWORD style, DWORD exStyle, int id) {
        return CreateWindowExW(exStyle, windowClass, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                               m_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               m_instance, nullptr);
    };
    Image2 = child(L"STATIC", SS_BITMAP | SS_CENTERIMAGE, 0, kImage2Id);
    // The log: read-only, no scroll bars, lines wrapped at the right edge.
    DialogBox = child(L"EDIT", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_TABSTOP,
                      WS_EX_CLIENTEDGE, kDialogBoxId);
    SendMessageW(DialogBox, EM_SETLIMITTEXT, 0, 0);
    // A multi-line edit asks for every key, Tab included, so the dialog
    // keys would never take the focus out of the log again: it keeps the
    // arrows (to scroll) and leaves Tab and Enter to the window.
    SetWindowSubclass(
        DialogBox,
        [](HWND log, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
           DWORD_PTR) -> LRESULT {
            LRESULT result = DefSubclassProc(log, message, wParam, lParam);
            if (message == WM_GETDLGCODE) result &= ~(DLGC_WANTALLKEYS | DLGC_WANTTAB);
            return result;
        },
        2, 0);
    Pulsante = child(L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0, kPulsanteId);
    ProgressBar1 = child(PROGRESS_CLASSW, PBS_SMOOTH, 0, kProgressBar1Id);
    SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 100);
    SendMessageW(ProgressBar1, PBM_SETSTEP, 1, 0);
    SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);
    // The bar draws no text of its own: its window text is drawn over it.
    SetWindowSubclass(
        ProgressBar1,
        [](HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
           DWORD_PTR form) -> LRESULT {
            if (message == WM_SETTEXT) {
                const LRESULT result = DefSubclassProc(bar, message, wParam, lParam);
                InvalidateRect(bar, nullptr, TRUE);
                return result;
            }
            if (message != WM_PAINT) return DefSubclassProc(bar, message, wParam, lParam);
            PAINTSTRUCT paint;
            HDC screen = BeginPaint(bar, &paint);
            RECT area;
            GetClientRect(bar, &area);
            HDC memory = CreateCompatibleDC(screen);
            HBITMAP bitmap = CreateCompatibleBitmap(screen, area.right, area.bottom);
            HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
            FillRect(memory, &area, GetSysColorBrush(COLOR_BTNFACE));
            DefSubclassProc(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory),
                            PRF_CLIENT | PRF_ERASEBKGND);
            wchar_t text[128];
            const int length = GetWindowTextW(bar, text, 128);
            if (length > 0) {
                HGDIOBJ oldFont = SelectObject(
                    memory, reinterpret_cast<HFONT>(SendMessageW(bar, WM_GETFONT, 0, 0)));
                SetBkMode(memory, TRANSPARENT);
                SetTextColor(memory, GetSysColor(COLOR_BTNTEXT));
                DrawTextW(memory, text, length, &area,
                          DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
                SelectObject(memory, oldFont);
            }
            BitBlt(screen, 0, 0, area.right, area.bottom, memory, 0, 0, SRCCOPY);
            SelectObject(memory, oldBitmap);
            DeleteObject(bitmap);
            DeleteDC(memory);
            EndPaint(bar, &paint);
            (void)form;
            return 0;
        },
        1, 0);

    m_portTip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, m_window, nullptr, m_instance, nullptr);
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    tool.hwnd = m_window;
    tool.uId = 1;
    tool.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(m_portTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

int Win32Form::Scale(int pixelsAt96) const {
    return MulDiv(pixelsAt96, static_cast<int>(m_dpi), 96);
}

void Win32Form::LayOut() {
    if (m_font != nullptr) DeleteObject(m_font);
    if (m_logFont != nullptr) DeleteObject(m_logFont);
    m_font = MakeFont(m_dpi, false);
    m_logFont = MakeFont(m_dpi, true);
    const auto place = [this](HWND control, const RECT& box, HFONT font) {
        SetWindowPos(control, nullptr, Scale(box.left), Scale(box.top), Scale(box.right - box.left),
                     Scale(box.bottom - box.top), SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    };
    place(Image2, kImage2, m_font);
    place(DialogBox, kDialogBox, m_logFont);
    place(Pulsante, kPulsante, m_font);
    place(ProgressBar1, kProgressBar1, m_font);
    SendMessageW(m_portTip, TTM_SETMAXTIPWIDTH, 0, Scale(420));
    SendMessageW(m_portTip, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    LoadPicture();

    // The client area is fixed; the menu bar and the frame go around it.
    RECT frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
    AdjustWindowRectExForDpi(&frame, kStyle, TRUE, kExStyle, m_dpi);
    SetWindowPos(m_window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // A menu bar that wrapped onto a second line takes from the client area.
    RECT client;
    GetClientRect(m_window, &client);
    const int missing = Scale(kClientHeight) - client.bottom;
    if (missing != 0)
        SetWindowPos(m_window, nullptr, 0, 0, frame.right - frame.left,
                     frame.bottom - frame.top + missing,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Form::LoadPicture() {
    HBITMAP picture = DecodePictureResource(m_instance, L"PANEL", Scale(89), Scale(113));
    HBITMAP previous = reinterpret_cast<HBITMAP>(
        SendMessageW(Image2, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture)));
    // The control may keep a copy of its own; ours are freed here.
    if (previous != nullptr && previous != m_picture) DeleteObject(previous);
    if (m_picture != nullptr) DeleteObject(m_picture);
    m_picture = picture;
}

void Win32Form::Paint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_window, &paint);
    // Bevel2: the lowered frame around the picture.
    RECT bevel{Scale(kBevel2.left), Scale(kBevel2.top), Scale(kBevel2.right),
               Scale(kBevel2.bottom)};
    DrawEdge(dc, &bevel, BDR_SUNKENOUTER, BF_RECT);
    EndPaint(m_window, &paint);
}

void Win32Form::FormCreate() {
    SelectedPort = 1;
    SetTimer(m_window, kTimer1, kTimer1Interval, nullptr);
    SetTimer(m_window, kTimeOutRX, kTimeOutRXInterval, nullptr);
    LanguageIndex = 1;
    ShowInitialScreen();
    LanguageChosenFromMenu = false;
    // The eight entries take the ports present, as on Linux (Windows names
    // a new adapter COM9, COM12 ...), each keeping its entry while present;
    // VIZOR_PORTS fixes them instead. Each entry shows its port's own name.
    // The ports are looked at away from this thread: the window shows at
    // once, and a port whose open takes seconds holds nothing up.
    const HWND window = m_window;
    m_ports = std::make_unique<PortList>(
        scomm::PortsNamed(), [window] { PostMessageW(window, kPortsLookedMessage, 0, 0); });
    std::vector<int> all;
    for (int n = 1; n <= 8; ++n) {
        m_portTargets[static_cast<size_t>(n - 1)] = PortTarget(scomm::PortDevicePath(n));
        all.push_back(n);
    }
    ShowPortLooks(all);
    SelectPort(SelectedPort);
}

void Win32Form::ShowPortLooks(const std::vector<int>& ports) {
    for (int n : ports) {
        const PortProbe& probe = m_ports->Probes()[static_cast<size_t>(n - 1)];
        const UINT id = static_cast<UINT>(kPortCommandFirst + n - 1);
        // The port's own name, as Device Manager shows it ("COM12").
        const std::wstring caption =
            probe.device.empty() ? std::wstring(L"(no port)") : Utf16(scomm::PortName(n));
        MENUITEMINFOW item{};
        item.cbSize = sizeof(item);
        item.fMask = MIIM_STRING;
        item.dwTypeData = const_cast<wchar_t*>(caption.c_str());
        SetMenuItemInfoW(SERIALPORTSELECTION1, id, FALSE, &item);
        EnableMenuItem(SERIALPORTSELECTION1, id, MF_BYCOMMAND | (probe.opened ? MF_ENABLED : MF_GRAYED));
    }
}

std::wstring Win32Form::PortTip(int port) const {
    const PortProbe& probe = m_ports->Probes()[static_cast<size_t>(port - 1)];
    if (probe.device.empty())
        return scomm::PortsNamed() ? L"No device (VIZOR_PORTS names the devices)"
                                   : L"No port: Windows lists no other port as present";
    if (probe.looking)
        return Utf16(scomm::PortName(port)) + L": " + Utf16(probe.device) +
               L": being looked at";
    if (probe.opened)
        return Utf16(scomm::PortName(port)) + L": " + Utf16(probe.device) +
               (probe.identity.empty() ? L"" : L", " + Utf16(probe.identity));
    return L"Not available: " + Utf16(probe.reason);
}

// A menu entry has no tooltip of its own: the reason goes beside the entry
// while it is highlighted, disabled ones included.
void Win32Form::ShowPortTip(int port, HMENU menu) {
    const std::wstring tip = PortTip(port);
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = m_window;
    tool.uId = 1;
    tool.lpszText = const_cast<wchar_t*>(tip.c_str());
    SendMessageW(m_portTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    RECT item;
    if (menu == nullptr || !GetMenuItemRect(m_window, menu, static_cast<UINT>(port - 1), &item)) {
        POINT corner{Scale(kDialogBox.left), Scale(kDialogBox.top)};
        ClientToScreen(m_window, &corner);
        item = RECT{corner.x, corner.y, corner.x, corner.y};
    }
    SendMessageW(m_portTip, TTM_TRACKPOSITION, 0, MAKELPARAM(item.right + Scale(8), item.top));
    SendMessageW(m_portTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

void Win32Form::HidePortTip() {
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = m_window;
    tool.uId = 1;
    SendMessageW(m_portTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
}

void Win32Form::DevicesChanged(const std::wstring& portName) {
    for (int n = 1; n <= 8; ++n) {
        const std::string device = scomm::PortDevicePath(n);
        std::wstring target = PortTarget(device);
        std::wstring& known = m_portTargets[static_cast<size_t>(n - 1)];
        // The system names the port that came or went; otherwise a port
        // whose name leads elsewhere now is one whose device changed.
        std::wstring name = Utf16(device);
        if (name.rfind(L"\\\\.\\", 0) == 0) name.erase(0, 4);
        const bool named = !portName.empty() && lstrcmpiW(name.c_str(), portName.c_str()) == 0;
        if (!named && target == known) continue;
        known = std::move(target);
        // A port a session holds is looked at when it is let go.
        if (m_ports->LookAgain(n)) ShowPortLooks({n});
    }
}

void Win32Form::PortsLooked() {
    ShowPortLooks(m_ports->TakeLooks());
    bool looking = false;
    for (int n = 1; n <= 8; ++n) looking = looking || m_ports->Looking(n);
    if (!looking && m_onFirstLooks) std::exchange(m_onFirstLooks, {})();
    // A press on a port that was being looked at goes ahead now: the look
    // held the port open, and the session would have found it busy.
    if (m_afterLook && !m_ports->Looking(m_afterLookPort)) std::exchange(m_afterLook, {})();
}

void Win32Form::AfterLook(int port, std::function<void()> step) {
    if (!m_ports->Looking(port)) return step();
    m_afterLookPort = port;
    m_afterLook = std::move(step);
}

void Win32Form::PortsChanged() {
    FollowHeldPort();
    ShowPortLooks(m_ports->TakeChanges());
}

// The session's port is the list's held one from the press to the verdict.
void Win32Form::FollowHeldPort() {
    const int held = Session.Running() && Session.Port().device.empty() ? Session.Port().number : 0;
    ShowPortLooks(m_ports->FollowHeld(held));
}

void Win32Form::SelectPort(int port) {
    SelectedPort = static_cast<uint8_t>(port);
    CheckMenuRadioItem(SERIALPORTSELECTION1, static_cast<UINT>(kPortCommandFirst),
                       static_cast<UINT>(kPortCommandFirst + 7),
                       static_cast<UINT>(kPortCommandFirst + port - 1), MF_BYCOMMAND);
    // At start and at each choice: a panel left half-written is said before
    // anyone presses the button and wonders why it does not answer.
    SayHalfWritten();
}

const std::optional<HistorySession>& Win32Form::SayHalfWritten() {
    const HalfWrittenReport report = HalfWrittenOn(PortRef{SelectedPort, {}});
    // The history's own troubles once a run, however often it is read.
    for (const std::string& notice : report.notices)
        if (m_historyNoticesSaid.insert(notice).second) Log(Utf16(notice));
    m_halfWritten = report.session;
    if (m_halfWritten)
        Log(Utf16(
            report.line +
            ". Press the button: if the panel does not answer, vizor offers to reprogram it"));
    return m_halfWritten;
}

void Win32Form::SelectLanguage(int index) {
    LanguageIndex = static_cast<uint8_t>(index);
    ShowInitialScreen();
    LanguageChosenFromMenu = true;
}

void Win32Form::ShowInitialScreen() {
    SetWindowTextW(DialogBox, L"");
    m_logLineCount = 0;
    SetWindowTextW(Pulsante, Ascii(my_messages::MessageText(LanguageIndex, 1)).c_str());
    LogMessage(2);
    LogMessage(13);
}

void Win32Form::Log(const std::wstring& line) {
    std::wstring added = m_logLineCount == 0 ? line : L"\r\n" + line;
    // A zero would end the control's text there.
    std::replace(added.begin(), added.end(), L'\0', L' ');
    const int length = GetWindowTextLengthW(DialogBox);
    SendMessageW(DialogBox, EM_SETSEL, static_cast<WPARAM>(length), length);
    SendMessageW(DialogBox, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(added.c_str()));
    SendMessageW(DialogBox, EM_SCROLLCARET, 0, 0);
    ++m_logLineCount;
}

void Win32Form::LogMessage(int number) {
    Log(Ascii(my_messages::MessageText(LanguageIndex, number)));
}

void Win32Form::TimeOutRXTimer() { KillTimer(m_window, kTimeOutRX); }

void Win32Form::PulsanteClick() {
    const PortRef port{SelectedPort, {}};
    const std::optional<uint8_t> language =
        LanguageChosenFromMenu ? std::optional<uint8_t>(LanguageIndex) : std::nullopt;
    if (Session.Running()) return Session.Press(port, language);
    if (m_afterLook) return;  // pressed already, waiting for the port's look
    SayHalfWritten();
    AfterLook(port.number, [this, port, language] {
        if (!Session.Running() && !m_quitPending) Session.Press(port, language);
    });
}

void Win32Form::Timer1Timer() {
    Session.Tick();
    // A look without a wait: the registry said a port came or went.
    if (m_ports != nullptr && m_ports->Watcher().Wait(0))
        PortsChanged();
    else
        FollowHeldPort();
}

void Win32Form::HoldMenus(bool held) {
    const UINT state = MF_BYPOSITION | (held ? MF_GRAYED : MF_ENABLED);
    EnableMenuItem(MainMenu1, 0, state);
    EnableMenuItem(MainMenu1, 1, state);
    DrawMenuBar(m_window);
}

bool Win32Form::AskYesNo(const std::wstring& question, const std::wstring& yes,
                         const std::wstring& no) {
    const std::wstring caption = Utf16(kWindowCaption);
    const TASKDIALOG_BUTTON buttons[] = {{kAnswerYes, yes.c_str()}, {kAnswerNo, no.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hwndParent = m_window;
    config.hInstance = m_instance;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = caption.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszContent = question.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = kAnswerNo;
    int answer = 0;
    if (FAILED(TaskDialogIndirect(&config, &answer, nullptr, nullptr))) return false;
    return answer == kAnswerYes;
}

bool Win32Form::ConfirmCloseWhileStreaming() {
    return AskYesNo(form_texts::CloseWhileStreamingQuestion(LanguageIndex),
                    form_texts::CloseAnyway(LanguageIndex),
                    form_texts::KeepUpdating(LanguageIndex));
}

bool Win32Form::ConfirmRecovery(const HistorySession& cutShort) {
    return AskYesNo(form_texts::RecoveryQuestion(
                        LanguageIndex, Utf16(scomm::PortName(SelectedPort)),
                        Utf16(cutShort.brand), Utf16(cutShort.language),
                        Utf16(cutShort.image.substr(cutShort.image.find_last_of("/\\") + 1))),
                    form_texts::Reprogram(LanguageIndex),
                    form_texts::DoNotReprogram(LanguageIndex));
}

void Win32Form::OfferRecovery() {
    if (Session.Running() || !m_halfWritten || m_quitPending) return;
    const HistorySession cutShort = *m_halfWritten;
    if (!ConfirmRecovery(cutShort)) return;
    const PortRef port{SelectedPort, {}};
    AfterLook(port.number, [this, port, cutShort] {
        if (Session.Running() || m_quitPending) return;
        const std::string refused = Session.StartRecovery(port, cutShort.brand, cutShort.language);
        if (!refused.empty()) Log(L"No recovery: " + Utf16(refused));
    });
}

void Win32Form::Close() {
    if (!Session.Running()) {
        DestroyWindow(m_window);
        return;
    }
    // The window stays until the session has its verdict; Ended quits.
    if (m_quitPending) return;
    if (Session.StreamingNow() && !ConfirmCloseWhileStreaming()) return;
    // The session may have ended while the question was up.
    if (!Session.Running()) {
        DestroyWindow(m_window);
        return;
    }
    RequestStop(1, "by closing the window", StopMode::Now);
}

void Win32Form::RequestStop(int exitCode, const std::string& by, StopMode mode) {
    m_quitPending = true;
    // A session waiting on the loader ends inside the request: the status a
    // stop gives is known before it.
    const bool stopAsked = m_stopExitCode != 0;
    if (!stopAsked) m_stopExitCode = exitCode;
    if (!Session.RequestStop(by, mode) && !stopAsked) m_stopExitCode = 0;
}

void Win32Form::EndNow(const std::string& by) {
    if (Session.Running()) {
        RequestStop(1, by, StopMode::Now);
        // The session is stepped here rather than by the timer: this
        // handler must not return before the verdict is written, and a
        // stretch on the worker ends within its own bound.
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Session.Running() && std::chrono::steady_clock::now() < giveUpAt) {
            Session.Poll();
            if (!m_inTick) Session.Tick();  // a step's own question may have brought us here
            if (Session.Running()) Sleep(5);
        }
        // A session that ended has quit already (Ended); one that did not
        // within the bound leaves the rest to the system.
        if (Session.Running()) Quit(1);
        return;
    }
    Quit(0);
}

void Win32Form::Quit(int exitCode) {
    m_exitCode = exitCode;
    PostMessageW(m_window, kQuitMessage, 0, 0);
}

void Win32Form::ShowError(const char* what) {
    MessageBoxW(m_window, Utf16(what).c_str(), Utf16(kWindowCaption).c_str(), MB_OK | MB_ICONERROR);
}

void Win32Form::SetProgressText(const std::wstring& text) {
    SetWindowTextW(ProgressBar1, text.c_str());
}

// --- what the session reports ---

void Win32Form::Logged(const LogLine& line) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            return Log(std::wstring());
        case LogLine::Kind::Message:
            return LogMessage(line.message);
        case LogLine::Kind::Text:
            return Log(Utf16(line.text));
    }
}

void Win32Form::Progressed(const Progress& progress) {
    if (Session.StreamingNow()) m_imageStarted = true;
    // Images are bounded far below the bar's int range.
    SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, static_cast<LPARAM>(progress.total));
    SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(progress.sent), 0);
    if (progress.total <= 0 || progress.sent <= 0) {
        SetProgressText(L"");
        return;
    }
    const int percent = static_cast<int>(progress.sent * 100 / progress.total);
    SetProgressText(Session.StreamingNow()
                        ? form_texts::StreamProgress(LanguageIndex, percent,
                                                     static_cast<int>(progress.secondsLeft + 0.5))
                        : std::to_wstring(percent) + L"%");
}

void Win32Form::ButtonChanged(bool enabled) { EnableWindow(Pulsante, enabled ? TRUE : FALSE); }

void Win32Form::HeldChanged(bool held) { HoldMenus(held); }

void Win32Form::DelayArmed(int milliseconds) {
    // The window's delay timer shows the session's delay.
    SetTimer(m_window, kTimeOutRX, static_cast<UINT>(milliseconds), nullptr);
}

void Win32Form::Started(const PortRef& /*port*/) {
    m_imageStarted = false;
    m_offerRecovery = false;
}

void Win32Form::Identified(const Identification& found) {
    // A port that did not open is no panel without firmware: a recovery
    // would fail the same way.
    m_offerRecovery = !found.answered && found.portFailure.empty() && m_halfWritten.has_value();
}

void Win32Form::Ended(Verdict verdict) {
    // Nothing more holds the Windows session's end.
    ShutdownBlockReasonDestroy(m_window);
    if (verdict == Verdict::CommunicationError && m_offerRecovery && !m_quitPending) {
        m_offerRecovery = false;
        PostMessageW(m_window, kOfferRecoveryMessage, 0, 0);
        return;
    }
    if (!m_quitPending) return;
    if (verdict != Verdict::Stopped) {
        // The stop came too late to cut anything: the verdict speaks.
        Quit(verdict == Verdict::Success ? 0 : 1);
        return;
    }
    Quit(m_stopExitCode != 0 ? m_stopExitCode : 1);
}

// --- the window procedure ---

void Win32Form::Command(int id) {
    if (id >= kPortCommandFirst && id < kPortCommandFirst + 8) {
        // A disabled entry cannot be chosen, nor one of a held menu.
        const UINT state = GetMenuState(SERIALPORTSELECTION1, static_cast<UINT>(id), MF_BYCOMMAND);
        const UINT menuState = GetMenuState(MainMenu1, 0, MF_BYPOSITION);
        if ((state & (MF_GRAYED | MF_DISABLED)) != 0 || (menuState & MF_GRAYED) != 0) return;
        (this->*kPortHandlers[static_cast<size_t>(id - kPortCommandFirst)])();
    } else if (id >= kLanguageCommandFirst && id < kLanguageCommandFirst + 24) {
        if ((GetMenuState(MainMenu1, 1, MF_BYPOSITION) & MF_GRAYED) != 0) return;
        (this->*kLanguageHandlers[static_cast<size_t>(id - kLanguageCommandFirst)])();
    } else if (id == kPulsanteId || (id == IDOK && GetFocus() == Pulsante)) {
        // Enter on the focused button presses it, as a click does.
        if (IsWindowEnabled(Pulsante)) PulsanteClick();
    }
}

LRESULT CALLBACK Win32Form::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* form =
            static_cast<Win32Form*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->m_window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    try {
        return form->Handle(message, wParam, lParam);
    } catch (const std::exception& error) {
        form->ShowError(error.what());
    } catch (...) {
        form->ShowError("unexpected error");
    }
    return 0;
}

LRESULT Win32Form::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND window = m_window;
    switch (message) {
        case WM_TIMER:
            if (wParam == kTimer1) {
                // A modal question asked inside a step runs its own message
                // loop: the tick it delivers waits for the step to return.
                if (m_inTick) return 0;
                m_inTick = true;
                Timer1Timer();
                m_inTick = false;
            } else if (wParam == kTimeOutRX) {
                TimeOutRXTimer();
            }
            return 0;
        case kWakeMessage:
            Session.Poll();
            return 0;
        case kOfferRecoveryMessage:
            OfferRecovery();
            return 0;
        case kPortsLookedMessage:
            if (m_ports != nullptr) PortsLooked();
            return 0;
        case kQuitMessage:
            DestroyWindow(m_window);
            return 0;
        case WM_COMMAND:
            Command(LOWORD(wParam));
            return 0;
        case WM_MENUSELECT: {
            const UINT item = LOWORD(wParam);
            const UINT flags = HIWORD(wParam);
            if (flags != 0xFFFF && (flags & MF_POPUP) == 0 &&
                item >= static_cast<UINT>(kPortCommandFirst) &&
                item < static_cast<UINT>(kPortCommandFirst + 8))
                ShowPortTip(static_cast<int>(item) - kPortCommandFirst + 1, SERIALPORTSELECTION1);
            else
                HidePortTip();
            return 0;
        }
        case WM_EXITMENULOOP:
            HidePortTip();
            return 0;
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lParam) == DialogBox) {
                // The log: bold red on the window colour, read-only or not.
                HDC dc = reinterpret_cast<HDC>(wParam);
                SetTextColor(dc, RGB(255, 0, 0));
                SetBkColor(dc, GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            break;
        case WM_PAINT:
            Paint();
            return 0;
        case WM_ACTIVATE:
            // The focus goes back where it was, the button the first time.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus != nullptr && IsChild(m_window, focus)) m_focus = focus;
            } else if (m_focus != nullptr) {
                SetFocus(m_focus);
            }
            return 0;
        case WM_DPICHANGED: {
            m_dpi = HIWORD(wParam);
            const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(m_window, nullptr, suggested->left, suggested->top, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            LayOut();
            InvalidateRect(m_window, nullptr, TRUE);
            return 0;
        }
        case WM_DEVICECHANGE:
            // The system's word on a port, and on a name that leads to
            // another device (which the registry's list does not show);
            // the list itself is looked at now rather than at the tick.
            if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) {
                const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
                if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_PORT)
                    DevicesChanged(
                        reinterpret_cast<const DEV_BROADCAST_PORT_W*>(header)->dbcp_name);
                else
                    DevicesChanged({});
            } else if (wParam == DBT_DEVNODES_CHANGED) {
                DevicesChanged({});
            }
            if (m_ports != nullptr) PortsChanged();
            return TRUE;
        case WM_QUERYENDSESSION:
            // Logging off in the middle of the image would leave the panel
            // without firmware: Windows shows why the shutdown waits.
            if (Session.StreamingNow()) {
                const std::wstring question =
                    form_texts::CloseWhileStreamingQuestion(LanguageIndex);
                ShutdownBlockReasonCreate(m_window,
                                          question.substr(0, question.find(L'\n')).c_str());
                return FALSE;
            }
            return TRUE;
        case WM_ENDSESSION:
            // Logging off or shutting down anyway: the update stops as a
            // stop does, before Windows ends the process.
            if (wParam != FALSE) EndNow("by the end of the Windows session");
            return 0;
        case kEndNowMessage:
            EndNow("by the console's closing");
            return 0;
        case WM_CLOSE:
            Close();
            return 0;
        case WM_DESTROY:
            KillTimer(m_window, kTimer1);
            KillTimer(m_window, kTimeOutRX);
            PostQuitMessage(m_exitCode);
            return 0;
        case WM_NCDESTROY:
            m_window = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace vizor::win32

// Drives vizor's window from another process, as an installer would with
// mouse and keyboard: menu commands, the button, the close box, the
// answers to its questions. Reads back what the window shows (the log, the
// button, the progress bar, a port's reason) through window messages.
//
// One command a line on standard input, one answer a line on standard
// output; texts go out as UTF-8 in hex so that blanks and line ends
// survive. Run by wine_window_test.py.
//
//   find MS               wait for the window -> "ok" | "none"
//   log | button | progress | rect | client | focus
//   click | menu ID | close | key VK
//   dialog                the open question's texts -> "dialog HEX" | "none"
//   answer ID             TDM_CLICK_BUTTON on the open question
//   tip PORT              the reason shown beside port entry PORT
//   arrive NAME | depart NAME   the system's word that port NAME came or went
//   watch-start | watch-stop   the GUI thread's longest silence, in ms
//   gone MS               wait for the window to go -> "gone" | "there"
//   endsession            WM_QUERYENDSESSION, then WM_ENDSESSION as a logoff
//                         does -> "endsession QUERY-ANSWER"
//   endsession-cli MS     the same to vizor-cli.exe's hidden window, once it
//                         is there -> "endsession QUERY-ANSWER" | "none"
//   catalogue LANG N      message N of language LANG, as the catalogue has it
//   quit
#include <windows.h>
// The other system headers need windows.h first.
#include <commctrl.h>
#include <dbt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "form_ids.h"
#include "my_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vizor::win32;

HWND g_window = nullptr;

std::string Hex(const std::wstring& text) {
    std::string utf8(
        static_cast<size_t>(WideCharToMultiByte(
            CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr)),
        '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                        static_cast<int>(utf8.size()), nullptr, nullptr);
    static const char* kDigits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : utf8) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex.empty() ? "-" : hex;
}

// WM_GETTEXT crosses processes: the system copies the text back.
std::wstring TextOf(HWND window) {
    DWORD_PTR length = 0;
    if (SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length) == 0)
        return L"";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, 5000, &copied);
    text.resize(copied);
    return text;
}

HWND Child(int id) { return GetDlgItem(g_window, id); }

// The windows of the thread that runs vizor's window, of one class.
std::vector<HWND> ThreadWindows(const wchar_t* className) {
    struct Search {
        const wchar_t* className;
        std::vector<HWND> found;
    } search{className, {}};
    const DWORD thread = GetWindowThreadProcessId(g_window, nullptr);
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t name[64];
            GetClassNameW(window, name, 64);
            if (lstrcmpiW(name, s->className) == 0) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND Question() {
    for (HWND dialog : ThreadWindows(L"#32770"))
        if (IsWindowVisible(dialog)) return dialog;
    return nullptr;
}

std::wstring AllTexts(HWND dialog) {
    std::wstring texts = TextOf(dialog);
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM data) -> BOOL {
            auto* all = reinterpret_cast<std::wstring*>(data);
            const std::wstring text = TextOf(child);
            if (!text.empty()) *all += L"\n" + text;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

// The longest the window's thread went without answering, while watched:
// a message every 5 ms, as the Linux bench's 5 ms timer on the GUI thread.
struct Watch {
    std::atomic<bool> running{false};
    std::atomic<double> longestMs{0};
    std::thread thread;

    void Start() {
        running = true;
        longestMs = 0;
        thread = std::thread([this] {
            auto last = Clock::now();
            while (running) {
                DWORD_PTR ignored = 0;
                if (SendMessageTimeoutW(g_window, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &ignored) == 0)
                    break;
                const auto now = Clock::now();
                const double gap = std::chrono::duration<double, std::milli>(now - last).count();
                if (gap > longestMs) longestMs = gap;
                last = now;
                Sleep(5);
            }
        });
    }
    double Stop() {
        running = false;
        if (thread.joinable()) thread.join();
        return longestMs;
    }
};

void Answer(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    const auto started = Clock::now();
    Watch watch;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") break;
        if (command == "find") {
            int ms = 0;
            words >> ms;
            const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
            g_window = nullptr;
            while (Clock::now() < deadline) {
                g_window = FindWindowW(kWindowClass, nullptr);
                if (g_window != nullptr && IsWindowVisible(g_window)) break;
                g_window = nullptr;
                Sleep(10);
            }
            const double since =
                std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            Answer(g_window != nullptr ? "ok " + std::to_string(static_cast<int>(since)) : "none");
            continue;
        }
        if (command == "catalogue") {
            int language = 0;
            int number = 0;
            words >> language >> number;
            const std::string_view text = my_messages::MessageText(language, number);
            Answer("catalogue " + Hex(std::wstring(text.begin(), text.end())));
            continue;
        }
        if (command == "endsession-cli") {
            int ms = 0;
            words >> ms;
            const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
            HWND hidden = nullptr;
            while (hidden == nullptr && Clock::now() < deadline) {
                hidden = FindWindowW(L"VizorCommandLineSession", nullptr);
                if (hidden == nullptr) Sleep(10);
            }
            if (hidden == nullptr) {
                Answer("none");
                continue;
            }
            DWORD_PTR answer = 1;
            SendMessageTimeoutW(hidden, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                                &answer);
            // Its handler holds until the process ends: no answer comes.
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(hidden, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 2000,
                                &ignored);
            Answer("endsession " + std::to_string(answer));
            continue;
        }
        if (g_window == nullptr) {
            Answer("error no window");
            continue;
        }
        if (command == "log") {
            Answer("log " + Hex(TextOf(Child(kDialogBoxId))));
        } else if (command == "button") {
            HWND button = Child(kPulsanteId);
            Answer(std::string("button ") + (IsWindowEnabled(button) ? "1 " : "0 ") +
                   Hex(TextOf(button)));
        } else if (command == "progress") {
            HWND bar = Child(kProgressBar1Id);
            DWORD_PTR position = 0;
            DWORD_PTR maximum = 0;
            SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_NORMAL, 5000, &position);
            SendMessageTimeoutW(bar, PBM_GETRANGE, FALSE, 0, SMTO_NORMAL, 5000, &maximum);
            Answer("progress " + std::to_string(position) + " " + std::to_string(maximum) + " " +
                   Hex(TextOf(bar)));
        } else if (command == "rect" || command == "client") {
            RECT r;
            if (command == "rect") {
                GetWindowRect(g_window, &r);
            } else {
                GetClientRect(g_window, &r);
            }
            Answer(command + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                   std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top));
        } else if (command == "focus") {
            GUITHREADINFO info{};
            info.cbSize = sizeof(info);
            GetGUIThreadInfo(GetWindowThreadProcessId(g_window, nullptr), &info);
            Answer("focus " + std::to_string(GetDlgCtrlID(info.hwndFocus)));
        } else if (command == "click") {
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(Child(kPulsanteId), BM_CLICK, 0, 0, SMTO_NORMAL, 10000, &ignored);
            Answer("clicked");
        } else if (command == "menu") {
            int id = 0;
            words >> id;
            // Sent, not posted: a click that follows is a sent message
            // too, and the window takes sent messages before posted ones,
            // so a posted choice could come after the press it preceded.
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(g_window, WM_COMMAND, MAKEWPARAM(id, 0), 0, SMTO_NORMAL, 10000,
                                &ignored);
            Answer("done");
        } else if (command == "key") {
            // A key as the keyboard gives it to the focused control.
            int key = 0;
            words >> key;
            GUITHREADINFO info{};
            info.cbSize = sizeof(info);
            GetGUIThreadInfo(GetWindowThreadProcessId(g_window, nullptr), &info);
            HWND target = info.hwndFocus != nullptr ? info.hwndFocus : g_window;
            PostMessageW(target, WM_KEYDOWN, static_cast<WPARAM>(key), 1);
            PostMessageW(target, WM_KEYUP, static_cast<WPARAM>(key), 0xC0000001);
            Answer("posted");
        } else if (command == "close") {
            PostMessageW(g_window, WM_CLOSE, 0, 0);
            Answer("posted");
        } else if (command == "dialog") {
            HWND dialog = Question();
            Answer(dialog != nullptr ? "dialog " + Hex(AllTexts(dialog)) : "none");
        } else if (command == "answer") {
            int id = 0;
            words >> id;
            HWND dialog = Question();
            if (dialog != nullptr)
                PostMessageW(dialog, TDM_CLICK_BUTTON, static_cast<WPARAM>(id), 0);
            Answer(dialog != nullptr ? "answered" : "none");
        } else if (command == "tip") {
            int port = 0;
            words >> port;
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(g_window, WM_MENUSELECT,
                                MAKEWPARAM(kPortCommandFirst + port - 1, MF_HILITE), 0, SMTO_NORMAL,
                                5000, &ignored);
            std::wstring tip;
            for (HWND window : ThreadWindows(L"tooltips_class32"))
                if (IsWindowVisible(window)) tip = TextOf(window);
            SendMessageTimeoutW(g_window, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0, SMTO_NORMAL,
                                5000, &ignored);
            Answer("tip " + Hex(tip));
        } else if (command == "arrive" || command == "depart") {
            std::string name;
            words >> name;
            // The name runs past the structure's one-character array.
            alignas(DEV_BROADCAST_PORT_W) unsigned char buffer[sizeof(DEV_BROADCAST_PORT_W) + 64]{};
            auto* port = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buffer);
            port->dbcp_size = sizeof(buffer);
            port->dbcp_devicetype = DBT_DEVTYP_PORT;
            wchar_t* text = port->dbcp_name;
            for (size_t i = 0; i < name.size() && i < 30; ++i)
                text[i] = static_cast<wchar_t>(name[i]);
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(g_window, WM_DEVICECHANGE,
                                command == "arrive" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                reinterpret_cast<LPARAM>(port), SMTO_NORMAL, 10000, &ignored);
            Answer("sent");
        } else if (command == "endsession") {
            // The user chose to log off anyway: the end follows the query
            // whatever the window answered.
            DWORD_PTR answer = 1;
            SendMessageTimeoutW(g_window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                5000, &answer);
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(g_window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                30000, &ignored);
            Answer("endsession " + std::to_string(answer));
        } else if (command == "watch-start") {
            watch.Start();
            Answer("watching");
        } else if (command == "watch-stop") {
            Answer("longest " + std::to_string(watch.Stop()));
        } else if (command == "gone") {
            int ms = 0;
            words >> ms;
            const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
            while (IsWindow(g_window) && Clock::now() < deadline) Sleep(10);
            Answer(IsWindow(g_window) ? "there" : "gone");
        } else {
            Answer("error unknown command " + command);
        }
    }
    watch.Stop();
    return 0;
}

/*
 * Converts between vizor's UTF-8 text and the UTF-16 that Win32 expects, using the system
 * code-page calls, and turns a system error code into UTF-8 text.
 */
#include <windows.h>

#include "utf16.h"

namespace vizor {

std::wstring Utf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call passes no buffer and returns the length needed; the second call fills a
    // string of exactly that length, so no terminator is added.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

std::string Utf8(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), narrow.data(),
                          size, nullptr, nullptr);
    return narrow;
}

std::string SystemErrorText(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = length > 0 ? Utf8(std::wstring_view(text, length)) : std::string();
    if (text != nullptr) ::LocalFree(text);
    // Trailing line ends, spaces and full stops are trimmed, so a text ending in ".\r\n" loses all
    // three.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // A code with no system text, or one whose text trims to nothing, gives "error 1234" for code
    // 1234.
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

}  // namespace vizor

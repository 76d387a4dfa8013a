#include <windows.h>

#include <algorithm>
#include <cctype>

#include "file_handle.h"
#include "image_file.h"
#include "utf16.h"

namespace vizor {
namespace {

// Names that open a device wherever they stand (COM1, NUL, CON ...), and
// paths in the device namespace: opening them would already touch the
// device (a serial port's lines move on open), so they are refused by name.
bool NamesADevice(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\GLOBALROOT", 0) == 0) return true;
    std::size_t start = path.find_last_of("\\/:");
    start = start == std::string::npos ? 0 : start + 1;
    std::string base = path.substr(start, path.find('.', start) - start);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::string FileHandle::OpenRegular(const std::string& path) {
    Close();
    if (NamesADevice(path)) return "this is a device, not a firmware file";
    // Others may go on reading, writing or renaming it: a change shows in
    // the stamp. Backup semantics let a folder open, so it can be named.
    const HANDLE handle = ::CreateFileW(
        Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return SystemErrorText(::GetLastError());
    m_handle = reinterpret_cast<intptr_t>(handle);
    const DWORD type = ::GetFileType(handle);
    const char* kind = type == FILE_TYPE_PIPE   ? "a named pipe"
                       : type == FILE_TYPE_CHAR ? "a character device"
                       : type != FILE_TYPE_DISK ? "a special file"
                                                : nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (kind == nullptr) {
        if (!::GetFileInformationByHandle(handle, &info)) {
            const std::string why = SystemErrorText(::GetLastError());
            Close();
            return why;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            kind = "a folder";
        else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
            kind = "a device";
    }
    if (kind != nullptr) {
        Close();
        return "this is " + std::string(kind) + ", not a firmware file";
    }
    return {};
}

int64_t FileHandle::Read(uint8_t* buffer, std::size_t size, std::string& error) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(AsHandle(m_handle), buffer, ask, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) return 0;
        error = SystemErrorText(code);
        return -1;
    }
    return got;
}

std::string FileHandle::Rewind() {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(AsHandle(m_handle), start, nullptr, FILE_BEGIN))
        return SystemErrorText(::GetLastError());
    return {};
}

std::string FileHandle::Stamp(FileStamp& stamp) {
    if (m_handle == kClosed) return SystemErrorText(ERROR_INVALID_HANDLE);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(AsHandle(m_handle), &info))
        return SystemErrorText(::GetLastError());
    stamp.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100 ns steps since 1601, told as the Unix epoch's seconds and nanoseconds.
    const int64_t ticks = (static_cast<int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                          info.ftLastWriteTime.dwLowDateTime;
    constexpr int64_t kTicksPerSecond = 10000000;
    constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    stamp.modifiedSeconds = ticks / kTicksPerSecond - kEpochDifference;
    stamp.modifiedNanoseconds = (ticks % kTicksPerSecond) * 100;
    return {};
}

void FileHandle::Close() {
    if (m_handle != kClosed) ::CloseHandle(AsHandle(m_handle));
    m_handle = kClosed;
}

}  // namespace vizor

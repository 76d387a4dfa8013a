#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "file_paths.h"
#include "state_files.h"
#include "utf16.h"

namespace vizor {
namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The lock covers every byte there is or will be: appends past the end
// are under it too.
bool LockAll(HANDLE file, DWORD flags) {
    OVERLAPPED from{};
    return ::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from) != 0;
}

void UnlockAll(HANDLE file) {
    OVERLAPPED from{};
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from);
}

}  // namespace

// Under %LOCALAPPDATA% the folder inherits the profile's own access list,
// which leaves other users out already.
std::string MakeStateFolder(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path path = PathOf(folder);
    if (std::filesystem::is_directory(path, error)) return {};
    std::filesystem::create_directories(path, error);
    if (error) return "create folder " + folder + ": " + SystemErrorText(error.value());
    if (!std::filesystem::is_directory(path, error)) return folder + " is not a folder";
    return {};
}

std::string AppendFile::Open(const std::string& path) {
    Close();
    // Append data only: every write goes at the end, whoever wrote last.
    // Reading too, as LockFileEx needs one of the generic rights.
    const HANDLE file = ::CreateFileW(Utf16(path).c_str(), FILE_APPEND_DATA | GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return SystemErrorText(::GetLastError());
    m_handle = reinterpret_cast<intptr_t>(file);
    return {};
}

std::string AppendFile::Lock() {
    if (!LockAll(AsHandle(m_handle), LOCKFILE_EXCLUSIVE_LOCK))
        return SystemErrorText(::GetLastError());
    m_locked = true;
    return {};
}

void AppendFile::Unlock() {
    if (m_locked) UnlockAll(AsHandle(m_handle));
    m_locked = false;
}

std::string AppendFile::WriteWhole(std::string_view data, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        if (!::WriteFile(AsHandle(m_handle), data.data() + done, ask, &wrote, nullptr))
            return SystemErrorText(::GetLastError());
        if (wrote == 0) return "nothing written";
        done += wrote;
    }
    return {};
}

void AppendFile::Close() {
    Unlock();
    if (m_handle != kClosed) ::CloseHandle(AsHandle(m_handle));
    m_handle = kClosed;
}

std::string ReadShared(const std::string& path, std::string& content, bool& missing) {
    missing = false;
    content.clear();
    const HANDLE file = ::CreateFileW(Utf16(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        return missing ? std::string() : "open " + path + ": " + SystemErrorText(code);
    }
    // A writer's line goes in whole under its lock; this one keeps them out
    // while the file is read.
    const bool locked = LockAll(file, 0);
    std::string why;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            why = "read " + path + ": " + SystemErrorText(::GetLastError());
            break;
        }
        if (got == 0) break;
        content.append(buffer, got);
    }
    if (locked) UnlockAll(file);
    ::CloseHandle(file);
    return why;
}

}  // namespace vizor

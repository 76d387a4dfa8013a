/*
 * The Windows side of the state files, with each HANDLE kept in the intptr_t fields and kClosed
 * meaning none. Every open passes FILE_FLAG_OPEN_REPARSE_POINT, so a link is opened as itself, and
 * HandleProblem then refuses it, as it does a folder. Locks are LockFileEx ranges over the whole
 * file: exclusive for an appender, shared for a reader, and each waits until granted. An appender
 * goes Open, Lock, StillAt, Tail, WriteWhole, then Sync if asked, and Close releases the lock
 * before the handle.
 */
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
    // A zeroed OVERLAPPED puts the range's start at offset 0; both length halves at MAXDWORD make
    // it reach 2^64-1.
    OVERLAPPED from{};
    return ::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from) != 0;
}

void UnlockAll(HANDLE file) {
    // UnlockFileEx must name the very range LockAll locked, so it uses the same zero start and
    // MAXDWORD halves.
    OVERLAPPED from{};
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from);
}

// Opened with FILE_FLAG_OPEN_REPARSE_POINT, a link (a symbolic link, a
// junction) is the handle itself, and is refused here rather than followed.
std::string HandleProblem(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return SystemErrorText(::GetLastError());
    // Checked before the folder bit: a junction is a folder with the reparse attribute, and it is
    // reported as a link.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return "a link, not followed";
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
    return {};
}

bool ReadAtOffset(HANDLE file, int64_t offset, char* into, DWORD count, DWORD& got) {
    OVERLAPPED at{};
    // Splits the 64-bit offset: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xffffffff);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    got = 0;
    if (::ReadFile(file, into, count, &got, &at)) return true;
    // A read at or past the end counts as success with `got` 0, so callers stop instead of
    // failing.
    return ::GetLastError() == ERROR_HANDLE_EOF;
}

}  // namespace

// Under %LOCALAPPDATA% the folder inherits the profile's own access list,
// which leaves other users out already; a link there would lead elsewhere.
std::string MakeStateFolder(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path path = PathOf(folder);
    // `error` overloads throw nothing; is_directory follows links and is false for a missing path
    // too.
    if (!std::filesystem::is_directory(path, error)) {
        // Creates missing parents as well; they inherit the access list of the folder above.
        std::filesystem::create_directories(path, error);
        if (error) return "create folder " + folder + ": " + SystemErrorText(error.value());
    }
    // These are the attributes of the name itself, so a folder link that is_directory followed
    // still shows FILE_ATTRIBUTE_REPARSE_POINT here.
    const DWORD attributes = ::GetFileAttributesW(Utf16(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return folder + " is not a folder";
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return folder + " is a link to another place";
    return {};
}

std::string StateFolderProblem(const std::string& folder) {
    const DWORD attributes = ::GetFileAttributesW(Utf16(folder).c_str());
    // A missing folder is no problem yet: nothing to judge.
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return folder + " is not a folder";
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return folder + " is a link to another place";
    return {};
}

std::string AppendFile::Open(const std::string& path) {
    // Releases any earlier handle and its lock first, so a retry in a loop reuses this object.
    Close();
    // Append data only: every write goes at the end, whoever wrote last.
    // Reading too, as LockFileEx needs one of the generic rights and the
    // last byte tells whether an earlier writer was cut off mid-line.
    const HANDLE file = ::CreateFileW(
        Utf16(path).c_str(), FILE_APPEND_DATA | GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // OPEN_ALWAYS creates the file when missing, so the first writer needs no separate step.
    if (file == INVALID_HANDLE_VALUE) return SystemErrorText(::GetLastError());
    // Judged on the opened handle, so the object checked is the one written to.
    if (std::string why = HandleProblem(file); !why.empty()) {
        ::CloseHandle(file);
        return why;
    }
    m_handle = reinterpret_cast<intptr_t>(file);
    return {};
}

std::string AppendFile::Lock() {
    if (!LockAll(AsHandle(m_handle), LOCKFILE_EXCLUSIVE_LOCK))
        return SystemErrorText(::GetLastError());
    // Remembered so that Unlock and Close release only a lock that was taken.
    m_locked = true;
    return {};
}

void AppendFile::Unlock() {
    if (m_locked) UnlockAll(AsHandle(m_handle));
    m_locked = false;
}

std::string AppendFile::Tail(int64_t& size, bool& endsLine) {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(AsHandle(m_handle), &length)) return SystemErrorText(::GetLastError());
    size = length.QuadPart;
    endsLine = true;
    // An empty file counts as ending a line, so no line end is put before the first record.
    if (size == 0) return {};
    char last = 0;
    DWORD got = 0;
    if (!ReadAtOffset(AsHandle(m_handle), size - 1, &last, 1, got))
        return SystemErrorText(::GetLastError());
    // Set only after a one-byte read; `got` 0 at a shrunk end leaves it false.
    endsLine = got == 1 && last == '\n';
    return {};
}

std::string AppendFile::WriteWhole(std::string_view data, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        // WriteFile takes a DWORD count: 3 GiB of data go as three 1 GiB writes.
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        if (!::WriteFile(AsHandle(m_handle), data.data() + done, ask, &wrote, nullptr))
            return SystemErrorText(::GetLastError());
        // A zero-byte success would otherwise loop forever.
        if (wrote == 0) return "nothing written";
        done += wrote;
    }
    return {};
}

std::string AppendFile::Sync() {
    return ::FlushFileBuffers(AsHandle(m_handle)) ? std::string()
                                                  : SystemErrorText(::GetLastError());
}

bool AppendFile::StillAt(const std::string& path) {
    // Opens the name without following a link, so a link put in its place has its own file index
    // and fails the match.
    const HANDLE named = ::CreateFileW(
        Utf16(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // A name that cannot be opened (renamed away, missing) is not this file, and the caller opens
    // it again.
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    // Volume serial plus file index name one file on Windows; equal paths are not compared.
    const bool same = ::GetFileInformationByHandle(AsHandle(m_handle), &a) &&
                      ::GetFileInformationByHandle(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

void AppendFile::Close() {
    Unlock();
    if (m_handle != kClosed) ::CloseHandle(AsHandle(m_handle));
    m_handle = kClosed;
}

std::string RenameOver(const std::string& from, const std::string& to) {
    return ::MoveFileExW(Utf16(from).c_str(), Utf16(to).c_str(), MOVEFILE_REPLACE_EXISTING)
               ? std::string()
               : SystemErrorText(::GetLastError());
}

std::string SharedFile::Open(const std::string& path, bool& missing) {
    Close();
    missing = false;
    const HANDLE file = ::CreateFileW(
        Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // A missing folder counts as missing too, so no history yet is not an error.
        missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        return missing ? std::string() : "open " + path + ": " + SystemErrorText(code);
    }
    if (std::string why = HandleProblem(file); !why.empty()) {
        ::CloseHandle(file);
        return "open " + path + ": " + why;
    }
    // A writer's line goes in whole under its lock; this one keeps them out
    // while the file is read (the lock goes with the handle).
    (void)LockAll(file, 0);
    LARGE_INTEGER length{};
    // Read under the lock, so the size ends after a writer's whole line.
    if (::GetFileSizeEx(file, &length)) m_size = length.QuadPart;
    m_handle = reinterpret_cast<intptr_t>(file);
    m_path = path;
    return {};
}

std::string SharedFile::ReadAt(int64_t offset, std::size_t count, std::string& out) {
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count - got, 1u << 30));
        if (!ReadAtOffset(AsHandle(m_handle), offset + static_cast<int64_t>(got), out.data() + got,
                          ask, n)) {
            out.clear();
            return "read " + m_path + ": " + SystemErrorText(::GetLastError());
        }
        // End of file: `out` is cut to the bytes read.
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return {};
}

void SharedFile::Close() {
    if (m_handle != kClosed) {
        // Released before the handle closes, with the same range LockAll took.
        UnlockAll(AsHandle(m_handle));
        ::CloseHandle(AsHandle(m_handle));
    }
    m_handle = kClosed;
    // Size() is 0 again once closed.
    m_size = 0;
}

}  // namespace vizor

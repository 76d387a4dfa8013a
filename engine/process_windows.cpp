/*
 * Answers process_facts.h's questions with the Win32 API. Liveness and start time come from a
 * limited-query process handle, the host name from the DNS host name, and the boot id from the
 * clock less the tick count. Paths go through std::filesystem, and local time and its offset
 * through the CRT.
 */
#include <windows.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <filesystem>

#include "file_paths.h"
#include "process_facts.h"
#include "utf16.h"

namespace vizor {

int64_t ProcessId() { return ::GetCurrentProcessId(); }

bool ProcessAlive(int64_t pid) {
    if (pid <= 0 || pid == ::GetCurrentProcessId()) return false;
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // A process that exists but refuses even a limited query still counts as alive.
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // A process that has exited can still be opened while a handle to it lives elsewhere; its exit
    // code tells it apart.
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

int64_t ProcessStartTime(int64_t pid) {
    if (pid <= 0) return 0;
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool known = ::GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    ::CloseHandle(process);
    if (!known) return 0;
    // The two halves of the FILETIME are joined into one count of 100 ns units.
    return (static_cast<int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 64] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    // On success size holds the characters written, without the terminating NUL.
    return Utf8(std::wstring(name, size));
}

// The minute the machine started: the clock now less the time since boot,
// which every process of this boot works out alike (give or take the
// clock being set meanwhile).
std::string BootId() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const int64_t bootMinute =
        (ticks / 10000 - static_cast<int64_t>(::GetTickCount64()) + 30000) / 60000;
    char id[32];
    std::snprintf(id, sizeof id, "boot-%lld", static_cast<long long>(bootMinute));
    return id;
}

std::string ResolvedPath(const std::string& path) {
    if (path.empty()) return {};
    std::error_code error;
    // weakly_canonical resolves the part of the path that exists and keeps the rest as written.
    const std::filesystem::path real = std::filesystem::weakly_canonical(PathOf(path), error);
    return error ? path : TextOf(real);
}

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    ::localtime_s(&local, &when);
    return local;
}

std::string UtcOffset(std::time_t when) {
    // The CRT's %z names the zone here: the offset is worked out instead.
    std::tm local = LocalTime(when);
    // _mkgmtime reads the local broken-down time as if it were UTC, so less the true instant it
    // leaves the offset in seconds: 14:00 local at 13:00 UTC gives +3600.
    const long long offset = static_cast<long long>(::_mkgmtime(&local)) - when;
    // Sign and size are split, so -5400 s becomes '-' with 90 minutes, written -0130.
    const long long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02lld%02lld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return zone;
}

}  // namespace vizor

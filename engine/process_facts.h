// What the history records of the process that writes it, and the local
// time its stamps are in: process_posix.cpp, process_windows.cpp.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vizor {

int64_t ProcessId();
// Another process with this id runs now (this process is not "another").
bool ProcessAlive(int64_t pid);
// When the process with this id started, in the system's own units (clock
// ticks since boot on Linux, 100 ns since 1601 on Windows): with the boot
// id it tells a process from a later one that got the same id. 0 when
// there is no such process or the system does not say.
int64_t ProcessStartTime(int64_t pid);
// This machine's name, for a history kept on a home folder that several
// machines share. "" when the system does not say.
std::string HostName();
// Names this boot of the machine: a process id of an earlier boot names
// nothing that still runs. "" when the system does not say.
std::string BootId();
// `path` with its links and dots resolved, or as given when that fails.
std::string ResolvedPath(const std::string& path);
// `when` in local time.
std::tm LocalTime(std::time_t when);
// The local time's offset from UTC at `when`: "+0100", as strftime's %z
// writes it on Linux.
std::string UtcOffset(std::time_t when);

}  // namespace vizor

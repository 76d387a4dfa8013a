// What the command line asks of the system besides the console and stop
// requests: platform_posix.cpp, platform_windows.cpp. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vizor::cli {

// What names a serial device whichever path reaches it (a link, COM1 and
// \\.\COM1), to find one port named twice; nothing when it is not one.
std::optional<std::string> DeviceKey(const std::string& path);
// The device's own name, as the user is shown it.
std::string DeviceShownAs(const std::string& path);
bool IsFolder(const std::string& path);
// A port the system itself names, as the command line's port: Windows'
// "COM12" or "\\.\COM12" (COM1 to COM256); nothing on Linux, where COM1 to
// COM8 are the port table's numbers.
std::optional<std::string> SystemPort(const std::string& text);
// What a port on the command line may be, for "not a port: ..." texts.
const char* PortForms();

// The help's words for what each system does its own way, as lines of at
// most 72 columns, each ending in a line end.
const char* PortHelp();         // what PORT may be
const char* DataFoldersHelp();  // where images are looked for past VIZOR_DATA (rewrapped)
const char* StopHelp();         // what stops an update, and the exit statuses then
const char* StateFolderHelp();  // where the day logs and the history are kept

// A write to standard output (1) or error (2): the bytes taken (0: try
// again), or -1 when nothing more can go to that stream.
long WriteSome(int fd, const char* data, std::size_t size);

// The reader of standard output (1) or error (2) went away (the far end of
// a pipe closed, a terminal hung up), seen without writing: a command that
// only waits for news learns that nobody is left to tell. False where the
// system cannot tell without a write (Windows), which then fails instead.
bool ReaderGone(int fd);

}  // namespace vizor::cli

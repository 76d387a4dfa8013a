#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "adapter_identity.h"
#include "file_paths.h"
#include "command_line.h"
#include "platform.h"

namespace vizor::cli {
namespace {

// "COM3", "\\.\COM3" and "\\.\com3" are one port.
std::string PortName(const std::string& path) {
    std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
    while (!name.empty() && name.back() == ':') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

std::optional<std::string> DeviceKey(const std::string& path) {
    const std::string name = PortName(path);
    if (name.empty()) return std::nullopt;
    return name;
}

std::string DeviceShownAs(const std::string& path) { return "\\\\.\\" + PortName(path); }

bool IsFolder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(PathOf(path), error);
}

std::optional<std::string> SystemPort(const std::string& text) {
    // Any other device by its path as it is (\\.\CNCA0, a virtual port).
    if (text.rfind("\\\\.\\", 0) == 0 && scomm::ComNameOf(text).empty()) return text;
    const std::string name = scomm::ComNameOf(text);
    if (name.empty() || name.size() > 6 || std::stoi(name.substr(3)) > 256) return std::nullopt;
    return name;
}

const char* PortForms() { return "COM1 to COM256, or a device path"; }

const char* PortHelp() {
    return "PORT is the system's name of a port, COM1 to COM256 (COM12,\n"
           "\\\\.\\COM12), as Device Manager shows it. ";
}

const char* DataFoldersHelp() {
    return "Data in the working folder when there is one, else %LOCALAPPDATA%\\vizor\\Data, then "
           "Data in the folder of the program.";
}

const char* StopHelp() {
    return "Ctrl-C or Ctrl-Break stops every update after the line being sent;\n"
           "the exit status is then 130 (Ctrl-C) or 149 (Ctrl-Break) when an update\n"
           "was stopped. Closing the console, logging off or shutting down stops\n"
           "them too (143), once the ports are put back and the logs written.\n";
}

const char* StateFolderHelp() {
    return "Every update's log is also appended to a file a day under\n"
           "%LOCALAPPDATA%\\vizor\\, and each update to the\n";
}

long WriteSome(int fd, const char* data, std::size_t size) {
    const HANDLE stream = ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD wrote = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE ||
        !::WriteFile(stream, data, ask, &wrote, nullptr))
        return -1;  // a closed pipe, a console gone: nothing later arrives either
    return static_cast<long>(wrote);
}

bool ReaderGone(int) { return false; }

// Windows gives files handles of their own: a closed standard handle is
// never reused by a later open, and stays closed.
void OpenClosedStandardDescriptors() {}

}  // namespace vizor::cli

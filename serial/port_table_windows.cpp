// The eight entries of the port table and the devices behind them, on
// Windows: the system names its ports itself (COM1 to COM256), so an entry
// takes a port that is present, and is shown by that port's own name.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "adapter_identity.h"
#include "scomm.h"
#include "scomm_system.h"

namespace scomm {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? a - 32 : a) == (b >= 'a' && b <= 'z' ? b - 32 : b);
           });
}

// "COM12" opens as "\\.\COM12": only COM1 to COM9 open under their bare
// names. Full device paths stay as written. The list keeps the colon as its
// separator, as on Linux: a Windows port name holds none.
std::string DevicePathOf(const std::string& entry) {
    return StartsWithNoCase(entry, "COM") ? "\\\\.\\" + entry : entry;
}

struct DefaultTable {
    PortTable ports;
    std::array<std::string, 8> gone;  // why a port's device went away
    std::vector<std::string> ignored;
    bool named = false;
    std::mutex lock;  // the live list changes the table while workers read it
};

DefaultTable& TheTable() {
    static DefaultTable table;
    static std::once_flag built;
    std::call_once(built, [] {
        // The names as typed, whatever the console's code page.
        const wchar_t* env = ::_wgetenv(L"VIZOR_PORTS");
        table.named = env != nullptr;
        const std::string list = env != nullptr ? Utf8Of(env) : std::string();
        table.ports = BuildPortTable(env != nullptr ? list.c_str() : nullptr, {}, {}, {}, nullptr,
                                     &table.ignored);
    });
    return table;
}

}  // namespace

std::vector<std::string> ActiveConsoles(const std::string&, const std::string&) { return {}; }

PortTable BuildPortTable(const char* env, const std::string&, const std::string&,
                         const std::string&, std::vector<std::string>*,
                         std::vector<std::string>* entriesIgnored) {
    if (env != nullptr) {
        PortTable table = PortTableFromList(env, entriesIgnored);
        for (std::string& entry : table) {
            if (!entry.empty()) entry = DevicePathOf(entry);
        }
        return table;
    }
    // As on Linux, the ports present now, in the order of their numbers: an
    // adapter that Windows made COM12 is not out of reach behind COM1..COM8.
    PortTable table;
    const std::vector<std::string> present = PresentComPorts();
    for (std::size_t i = 0; i < table.size() && i < present.size(); ++i)
        table[i] = DevicePathOf(present[i]);
    return table;
}

int ComNumber(std::string_view name) {
    const std::string com = ComNameOf(name);
    if (com.size() < 4 || com.size() > 6) return 0;
    const int number = std::stoi(com.substr(3));
    return number <= 256 ? number : 0;
}

std::string PortName(int32_t port) {
    const std::string device = PortDevicePath(port);
    if (device.empty()) return "port " + std::to_string(port);
    const std::string name = ComNameOf(device);
    return name.empty() ? device : name;
}

std::vector<ListedPort> ListedPorts() {
    std::vector<ListedPort> listed;
    if (PortsNamed()) {
        for (const std::string& device : Ports()) {
            if (device.empty()) continue;
            const std::string name = ComNameOf(device);
            listed.push_back({ComNumber(device), name.empty() ? device : name, device, 0});
        }
        return listed;
    }
    for (const std::string& name : PresentComPorts())
        listed.push_back({ComNumber(name), name, DevicePathOf(name), 0});
    return listed;
}

PortTable Ports() {
    DefaultTable& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    return table.ports;
}

bool PortsNamed() { return TheTable().named; }

void SetPortDevice(int32_t port, const std::string& device, const std::string& goneReason) {
    if (port < 1 || port > 8) return;
    DefaultTable& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    table.ports[static_cast<std::size_t>(port - 1)] = device;
    table.gone[static_cast<std::size_t>(port - 1)] = goneReason;
}

std::string PortGoneReason(int32_t port) {
    if (port < 1 || port > 8) return {};
    DefaultTable& table = TheTable();
    const std::lock_guard<std::mutex> hold(table.lock);
    return table.gone[static_cast<std::size_t>(port - 1)];
}

const std::vector<std::string>& ConsolesLeftOut() {
    static const std::vector<std::string> kNone;
    return kNone;
}

const std::vector<std::string>& PortEntriesIgnored() { return TheTable().ignored; }

std::string PortDevicePath(int32_t port) {
    if (port < 1 || port > static_cast<int32_t>(std::tuple_size_v<PortTable>)) {
        return {};
    }
    return Ports()[static_cast<std::size_t>(port - 1)];
}

// Windows tells no other process which program holds a port.
std::string PortHolders(const std::string&, const std::string&) { return {}; }

// What this system's error code means for the installer, after the
// failing call's own words.
std::string OpenFailureReason(const TComm& comm, const std::string& name,
                              const std::string& device) {
    std::string line = name + ": " + comm.OsError;
    switch (static_cast<DWORD>(comm.OsErrno)) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            // A serial port held by another program answers "access denied".
            line +=
                "; another program holds the port: close it (a terminal program, another "
                "vizor) and try again";
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT:
            line +=
                "; the port is not present: plug the adapter in, or look up its COM number "
                "in Device Manager (Ports (COM & LPT))";
            break;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_HANDLE:
            // Opened, but it has no line settings: no serial port.
            return name + ": " + device + " is not a serial device";
        default:
            break;
    }
    return line;
}

}  // namespace scomm

// Port numbers 1 to 8 and the devices behind them.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "scomm.h"
#include "scomm_system.h"

namespace scomm {

namespace {

namespace fs = std::filesystem;

struct DeviceKind {
    std::string_view prefix;
    bool serialCore;  // a serial-core port: sysfs `type` 0 means no UART behind it
};
// Device-name prefix, whether the node may exist without hardware; the order
// is the numbering order: on-board UARTs first, then USB adapters.
constexpr DeviceKind kDeviceKinds[] = {
    {"ttyS", true},
    {"ttyAMA", true},
    {"ttyUSB", false},
    {"ttyACM", false},
};

struct FoundDevice {
    std::size_t kind;
    unsigned number;
    std::string name;
};

// Splits "ttyUSB12" into its kind and number; false for other names.
bool ParseDeviceName(std::string_view name, std::size_t& kind, unsigned& number) {
    for (std::size_t k = 0; k < std::size(kDeviceKinds); ++k) {
        const std::string_view prefix = kDeviceKinds[k].prefix;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
            continue;
        }
        const std::string_view digits = name.substr(prefix.size());
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;  // "ttySAC0" is not a ttyS
        }
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            continue;
        }
        kind = k;
        return true;
    }
    return false;
}

// The kernel registers every possible legacy 8250 port, UART or not; such a
// node reports type 0 (unknown). When sysfs does not say, ask the device.
bool UartBehind(const fs::path& sysNode, const std::string& devicePath) {
    std::ifstream typeFile(sysNode / "type");
    int type = -1;
    if (typeFile >> type) {
        return type != PORT_UNKNOWN;
    }
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A port we may not open (or someone holds) is still real hardware,
        // and the open failure will name the reason.
        return errno == EACCES || errno == EPERM || errno == EBUSY;
    }
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

std::string FirstLine(const fs::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

std::vector<std::string> FindSerialDevices(const std::string& sysClassTty,
                                           const std::string& devDir,
                                           const std::vector<std::string>& consoles) {
    std::vector<FoundDevice> found;
    std::error_code ec;
    fs::directory_iterator it(sysClassTty, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        FoundDevice device{0, 0, name};
        if (!ParseDeviceName(name, device.kind, device.number)) {
            continue;
        }
        // The system console is not ours to take: a login prompt or the
        // kernel's messages live there. Not even opened to look at.
        if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) {
            continue;
        }
        // Virtual terminals and unbacked nodes have no `device` link.
        std::error_code linkError;
        if (!fs::exists(it->path() / "device", linkError)) {
            continue;
        }
        if (kDeviceKinds[device.kind].serialCore && !UartBehind(it->path(), devDir + "/" + name)) {
            continue;
        }
        found.push_back(std::move(device));
    }
    std::sort(found.begin(), found.end(), [](const FoundDevice& a, const FoundDevice& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.number < b.number;
    });
    std::vector<std::string> paths;
    for (const FoundDevice& device : found) paths.push_back(devDir + "/" + device.name);
    return paths;
}

namespace {

PortTable TableFromSysfs(const std::string& sysClassTty, const std::string& devDir,
                         const std::vector<std::string>& consoles,
                         std::vector<std::string>* leftOut) {
    if (leftOut != nullptr) {
        std::error_code ec;
        std::size_t kind = 0;
        unsigned number = 0;
        for (const std::string& name : consoles) {
            if (ParseDeviceName(name, kind, number) && fs::exists(fs::path(sysClassTty) / name, ec))
                leftOut->push_back(devDir + "/" + name);
        }
    }
    const std::vector<std::string> found = FindSerialDevices(sysClassTty, devDir, consoles);
    PortTable table;
    for (std::size_t i = 0; i < found.size() && i < table.size(); ++i) {
        table[i] = found[i];
    }
    return table;
}

}  // namespace

std::vector<std::string> ActiveConsoles(const std::string& sysClassTty,
                                        const std::string& procConsoles) {
    std::vector<std::string> names;
    const auto add = [&names](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    };
    // "tty0 ttyS0": tty0 stands for the virtual terminal in the foreground.
    std::istringstream active(FirstLine(fs::path(sysClassTty) / "console" / "active"));
    for (std::string name; active >> name;) {
        if (name == "tty0") {
            std::istringstream foreground(FirstLine(fs::path(sysClassTty) / "tty0" / "active"));
            for (std::string vt; foreground >> vt;) {
                add(vt);
            }
        }
        add(name);
    }
    // "ttyS0                -W- (EC p a)    4:64": the name leads each line.
    std::ifstream consoles(procConsoles);
    for (std::string line; std::getline(consoles, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        add(name);
    }
    return names;
}

PortTable BuildPortTable(const char* env, const std::string& sysClassTty, const std::string& devDir,
                         const std::string& procConsoles, std::vector<std::string>* consolesLeftOut,
                         std::vector<std::string>* entriesIgnored) {
    if (env != nullptr) {
        return PortTableFromList(env, entriesIgnored);
    }
    return TableFromSysfs(sysClassTty, devDir, ActiveConsoles(sysClassTty, procConsoles),
                          consolesLeftOut);
}

namespace {
struct DefaultTable {
    PortTable ports;
    std::vector<std::string> consoles;
    std::vector<std::string> ignored;
    bool named = false;
};
// Built once; afterwards the live port list changes its entries while
// the worker may be reading them, hence the lock.
struct LiveTable {
    std::mutex lock;
    PortTable ports;
    std::array<std::string, 8> gone;
};
const DefaultTable& TheTable() {
    static const DefaultTable table = [] {
        DefaultTable t;
        const char* env = std::getenv("VIZOR_PORTS");
        t.named = env != nullptr;
        t.ports = BuildPortTable(env, "/sys/class/tty", "/dev", "/proc/consoles", &t.consoles,
                                 &t.ignored);
        return t;
    }();
    return table;
}
LiveTable& TheLiveTable() {
    static LiveTable live{{}, TheTable().ports, {}};
    return live;
}
std::size_t Index(int32_t port) {
    return port >= 1 && port <= static_cast<int32_t>(std::tuple_size_v<PortTable>)
               ? static_cast<std::size_t>(port - 1)
               : std::tuple_size_v<PortTable>;
}
}  // namespace

const std::vector<std::string>& PortEntriesIgnored() { return TheTable().ignored; }

PortTable Ports() {
    LiveTable& live = TheLiveTable();
    const std::lock_guard guard(live.lock);
    return live.ports;
}

bool PortsNamed() { return TheTable().named; }

const std::vector<std::string>& ConsolesLeftOut() { return TheTable().consoles; }

std::string PortDevicePath(int32_t port) {
    const std::size_t at = Index(port);
    if (at == std::tuple_size_v<PortTable>) return {};
    LiveTable& live = TheLiveTable();
    const std::lock_guard guard(live.lock);
    return live.ports[at];
}

std::string PortName(int32_t port) { return "COM" + std::to_string(port); }

std::vector<ListedPort> ListedPorts() {
    std::vector<ListedPort> listed;
    for (int n = 1; n <= 8; ++n) listed.push_back({n, PortName(n), PortDevicePath(n), n});
    return listed;
}

std::string PortGoneReason(int32_t port) {
    const std::size_t at = Index(port);
    if (at == std::tuple_size_v<PortTable>) return {};
    LiveTable& live = TheLiveTable();
    const std::lock_guard guard(live.lock);
    return live.gone[at];
}

void SetPortDevice(int32_t port, const std::string& device, const std::string& goneReason) {
    const std::size_t at = Index(port);
    if (at == std::tuple_size_v<PortTable>) return;
    LiveTable& live = TheLiveTable();
    const std::lock_guard guard(live.lock);
    live.ports[at] = device;
    live.gone[at] = goneReason;
}

namespace {
bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether any descriptor listed in `fdDir` leads to the character device
// `rdev`. A process may end while it is looked at, and then its listing
// fails half-way: it holds nothing any more.
bool HoldsDevice(const fs::path& fdDir, dev_t rdev) {
    std::error_code error;
    fs::directory_iterator fd(fdDir, error);
    for (; !error && fd != fs::directory_iterator(); fd.increment(error)) {
        struct stat target {};
        if (::stat(fd->path().c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
            target.st_rdev == rdev) {
            return true;
        }
    }
    return false;
}
}  // namespace

std::string PortHolders(const std::string& devicePath, const std::string& procDir) {
    struct stat device {};
    if (::stat(devicePath.c_str(), &device) != 0 || !(S_ISCHR(device.st_mode))) return {};
    std::string holders;
    // Processes come and go while the list is read: nothing here may throw,
    // and a listing that fails half-way gives the holders seen so far.
    std::error_code error;
    fs::directory_iterator process(procDir, error);
    for (; !error && process != fs::directory_iterator(); process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (!AllDigits(pid)) continue;
        // Another user's descriptors are not ours to list: those stay unnamed.
        if (!HoldsDevice(process->path() / "fd", device.st_rdev)) continue;
        std::string name;
        std::ifstream(process->path() / "comm") >> name;
        if (!holders.empty()) holders += ", ";
        holders += (name.empty() ? std::string("pid ") + pid : name + " (pid " + pid + ")");
    }
    return holders;
}

// What this system's error code means for the installer, after the
// failing call's own words.
std::string OpenFailureReason(const TComm& comm, const std::string& name,
                              const std::string& device) {
    // The whole reason already names the device.
    if (comm.OsError.rfind("no serial port hardware answers at ", 0) == 0)
        return name == device ? comm.OsError : name + ": " + comm.OsError;
    std::string line = name + ": " + comm.OsError;
    switch (comm.OsErrno) {
        case EACCES:
        case EPERM:
            line += "; the user must be in the dialout group (log in again after adding)";
            break;
        case EBUSY:
#if EWOULDBLOCK != EBUSY
        case EWOULDBLOCK:
#endif
        {
            line += "; another program holds the port";
            const std::string holders = PortHolders(device);
            if (!holders.empty()) line += ": close " + holders;
            break;
        }
        case ENOENT:
        case ENODEV:
        case ENXIO:
            line += "; the device is not present";
            break;
        case ENOTTY:
            // Opened, but it has no line settings: a file, /dev/null, ...
            return name + ": " + device + " is not a serial device";
        default:
            break;
    }
    return line;
}

}  // namespace scomm

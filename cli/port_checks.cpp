#include "port_checks.h"

#include <string>

#include "platform.h"
#include "scomm.h"
#include "system_places.h"
#include "words.h"

namespace vizor::cli {
namespace {

// COM1..COM8 or a device path; on Windows the system's port names.
std::optional<std::string> ParsePort(const std::string& text, PortRef& port) {
    if (const std::optional<std::string> named = SystemPort(text)) {
        port = PortRef{0, *named};
        return std::nullopt;
    }
    const std::string upper = Upper(text);
    if (upper.size() == 4 && upper.rfind("COM", 0) == 0 && upper[3] >= '1' && upper[3] <= '8') {
        port = PortRef{upper[3] - '0', {}};
        if (scomm::PortDevicePath(port.number).empty())
            return upper + " has no device (see vizor ports)";
        return std::nullopt;
    }
    if (text.find('/') != std::string::npos) {
        port = PortRef{0, text};
        return std::nullopt;
    }
    return "not a port: " + text + " (" + PortForms() + ")";
}

std::string DevicePath(const PortRef& port) {
    return port.device.empty() ? scomm::PortDevicePath(port.number) : port.device;
}

// Why the port does not open, or nothing: said before any identification,
// so a wrong name is not heard of only after the read's 2 s. Opening a
// device puts its line settings back when it closes.
std::optional<std::string> OpenProblem(const PortRef& port) {
    scomm::TComm comm;
    scomm::CommSetDefaults(comm, port.number);
    const bool opened =
        port.device.empty() ? scomm::CommProbe(comm) : scomm::CommOpenDevice(comm, port.device);
    if (opened) {
        scomm::CommClose(comm);
        return std::nullopt;
    }
    if (!port.device.empty()) comm.Device = port.device;
    return scomm::DescribeOpenFailure(comm);
}

// Two arguments that reach one device (COM1 and the path it stands for, a
// link and its target) would run two sessions on one panel, each reading
// the other's answers: found before any port opens.
std::optional<std::string> DeviceTwice(const std::vector<std::string>& arguments,
                                       const std::vector<PortRef>& ports) {
    std::vector<std::optional<std::string>> devices;
    for (const PortRef& port : ports) devices.push_back(DeviceKey(DevicePath(port)));
    for (std::size_t later = 1; later < ports.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (!devices[later] || devices[later] != devices[earlier]) continue;
            const std::string device = DeviceShownAs(DevicePath(ports[later]));
            return arguments[earlier] + " and " + arguments[later] + " are the same device (" +
                   device + "); name each panel's port once";
        }
    }
    return std::nullopt;
}

// An image folder named and missing is a slip of the user's, said before
// a panel is asked anything.
std::optional<std::string> FolderProblem(const Options& options) {
    if (options.data && !IsFolder(*options.data))
        return "--data " + *options.data + ": no such folder";
    if (!options.data) {
        const std::optional<std::string> fromEnvironment = EnvironmentValue("VIZOR_DATA");
        if (fromEnvironment && !fromEnvironment->empty() && !IsFolder(*fromEnvironment))
            return "VIZOR_DATA=" + *fromEnvironment + ": no such folder";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<PortRef>> PortsToUse(const Options& options) {
    std::vector<PortRef> ports;
    for (const std::string& text : options.arguments) {
        PortRef port;
        if (auto problem = ParsePort(text, port)) {
            Complain(*problem);
            return std::nullopt;
        }
        ports.push_back(port);
    }
    if (auto problem = DeviceTwice(options.arguments, ports)) {
        Complain(*problem);
        return std::nullopt;
    }
    if (auto problem = FolderProblem(options)) {
        Complain(*problem);
        return std::nullopt;
    }
    bool allOpen = true;
    for (const PortRef& port : ports) {
        if (auto problem = OpenProblem(port)) {
            Complain(*problem);
            allOpen = false;
        }
    }
    if (!allOpen) return std::nullopt;
    return ports;
}

}  // namespace vizor::cli

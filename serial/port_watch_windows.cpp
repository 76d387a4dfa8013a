// Ports that come and go, on Windows: the serial drivers list the ports
// present under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (value name the kernel's
// device, "\Device\VCP0"; data the COM name), and the registry tells when
// that changes. The key itself is made with the first port, so its parent
// is watched, subtree and all.
#include <windows.h>

#include <algorithm>
#include <map>

#include "adapter_identity.h"
#include "port_watch.h"
#include "scomm_system.h"

namespace scomm {

namespace {

constexpr const wchar_t* kDeviceMap = L"HARDWARE\\DEVICEMAP";
constexpr const wchar_t* kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::string UpperAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return text;
}

std::string ErrorText(const char* what, LSTATUS status) {
    return std::string(what) + " (system error " + std::to_string(status) + ")";
}

// COM name -> the kernel's device behind it, as the key lists them now.
std::map<std::string, std::string> ReadSerialComm() {
    std::map<std::string, std::string> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;  // no port yet
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        wchar_t data[256] = {};
        DWORD nameLength = 256;
        DWORD size = sizeof(data) - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status = ::RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                               reinterpret_cast<BYTE*>(data), &size);
        if (status == ERROR_MORE_DATA) continue;  // no port's name is that long
        if (status != ERROR_SUCCESS) break;
        if (type != REG_SZ) continue;
        const std::wstring value(data, size / sizeof(wchar_t));
        const std::string port = UpperAscii(Utf8Of(value.substr(0, value.find(L'\0'))));
        if (!port.empty()) ports[port] = Utf8Of(std::wstring_view(name, nameLength));
    }
    ::RegCloseKey(key);
    return ports;
}

// "\\.\COM3" and "COM3" name the port the key lists as "COM3".
std::string NameOf(const std::string& device) {
    return device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
}

// "COM2" before "COM10": the order in which the list numbers new ports.
bool PortOrder(const std::string& a, const std::string& b) {
    const std::string na = ComNameOf(a);
    const std::string nb = ComNameOf(b);
    if (!na.empty() && !nb.empty() && na.size() != nb.size()) return na.size() < nb.size();
    if (na.empty() != nb.empty()) return !na.empty();
    return a < b;
}

}  // namespace

std::vector<std::string> PresentComPorts() {
    std::vector<std::string> names;
    for (const auto& entry : ReadSerialComm()) names.push_back(entry.first);
    std::sort(names.begin(), names.end(), PortOrder);
    return names;
}

struct PortWatcher::Impl {
    PortWatchOptions options;
    HKEY key = nullptr;      // DEVICEMAP, opened to be watched
    HANDLE event = nullptr;  // set by the registry on a change, reset by Changes()
    std::string problem;
    // What the last look found: port name -> kernel device. A name that
    // now leads to another device is another adapter.
    std::map<std::string, std::string> present;
    std::vector<std::string> order;  // devices in the order last seen

    bool Arm() {
        const LSTATUS status = ::RegNotifyChangeKeyValue(
            key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
        if (status == ERROR_SUCCESS) return true;
        problem = ErrorText("the registry cannot tell of port changes", status);
        return false;
    }

    // device -> port name, in the order the list numbers new devices.
    std::vector<std::pair<std::string, std::string>> Look(
        const std::map<std::string, std::string>& ports) const {
        std::vector<std::pair<std::string, std::string>> found;
        if (options.fixed) {
            // Each named entry as it was written, so that the list finds it.
            for (const std::string& name : options.named) {
                const std::string listed = UpperAscii(NameOf(name));
                if (!name.empty() && ports.count(listed) != 0) found.emplace_back(name, listed);
            }
            return found;
        }
        for (const auto& entry : ports) found.emplace_back("\\\\.\\" + entry.first, entry.first);
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return PortOrder(a.second, b.second); });
        return found;
    }
};

PortWatcher::PortWatcher(PortWatchOptions options) : m_impl(std::make_unique<Impl>()) {
    Impl& d = *m_impl;
    d.options = std::move(options);
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDeviceMap, 0, KEY_NOTIFY | KEY_READ, &d.key);
    if (status != ERROR_SUCCESS) {
        d.key = nullptr;
        d.problem = ErrorText("the list of serial ports in the registry cannot be read", status);
        return;
    }
    // Manual reset: a change seen by Wait() stays seen until Changes().
    d.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (d.event == nullptr || !d.Arm()) {
        if (d.problem.empty()) d.problem = "no event to wait for port changes on";
        if (d.event != nullptr) ::CloseHandle(d.event);
        d.event = nullptr;
        ::RegCloseKey(d.key);
        d.key = nullptr;
    }
}

PortWatcher::~PortWatcher() {
    Impl& d = *m_impl;
    // Closing the key ends the notification and signals the event once.
    if (d.key != nullptr) ::RegCloseKey(d.key);
    if (d.event != nullptr) ::CloseHandle(d.event);
}

bool PortWatcher::Watching() const { return m_impl->event != nullptr; }

bool PortWatcher::Wait(int milliseconds) {
    if (m_impl->event == nullptr) {
        if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
        return false;
    }
    return ::WaitForSingleObject(m_impl->event, static_cast<DWORD>(std::max(milliseconds, 0))) ==
           WAIT_OBJECT_0;
}

int PortWatcher::Fd() const { return -1; }

const std::string& PortWatcher::Problem() const { return m_impl->problem; }

std::vector<PortChange> PortWatcher::Changes() {
    Impl& d = *m_impl;
    // Armed again before the look: a change while looking sets the event
    // and is seen at the next one.
    if (d.event != nullptr) {
        ::ResetEvent(d.event);
        if (!d.Arm()) {
            ::CloseHandle(d.event);
            d.event = nullptr;
        }
    }
    const std::map<std::string, std::string> ports = ReadSerialComm();
    const auto found = d.Look(ports);

    std::vector<PortChange> changes;
    std::map<std::string, std::string> now;
    for (const auto& [device, port] : found) now[device] = ports.at(port);
    for (const std::string& device : d.order) {
        if (now.count(device) != 0) continue;
        changes.push_back(PortChange{
            PortChange::Kind::Departed, device, {}, 0, NameOf(device) + " was unplugged"});
    }
    for (const auto& [device, port] : found) {
        const auto before = d.present.find(device);
        if (before != d.present.end() && before->second == now[device]) continue;
        if (before != d.present.end()) {
            // Another adapter took the name between two looks.
            changes.push_back(PortChange{
                PortChange::Kind::Departed, device, {}, 0, NameOf(device) + " was unplugged"});
        }
        changes.push_back(PortChange{PortChange::Kind::Arrived, device, port, 0, {}});
    }
    d.present = std::move(now);
    d.order.clear();
    for (const auto& entry : found) d.order.push_back(entry.first);
    return changes;
}

// Windows lists its ports by name, not by folder: there is nothing to find
// under sysfs.
std::vector<std::string> FindSerialDevices(const std::string&, const std::string&,
                                           const std::vector<std::string>&) {
    return {};
}

}  // namespace scomm

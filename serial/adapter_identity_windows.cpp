// Which adapter stands behind a COM name, from the device manager: the
// Ports class's device whose PortName is that name. Wine maps its ports
// through the registry and lists no such device: the fields stay empty.
#include <windows.h>
// After windows.h; initguid.h first, for the class and property keys to
// be defined here rather than looked for in a library.
#include <initguid.h>
// clang-format off
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

#include <vector>

#include "adapter_identity.h"
#include "scomm_system.h"

namespace scomm {

namespace {

// A registry or device string as the system stored it: up to its first
// zero (a multi-string's first entry), or all of it.
std::wstring Terminated(const std::vector<wchar_t>& buffer) {
    std::wstring text(buffer.begin(), buffer.end());
    const std::size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return text;
}

std::vector<std::wstring> MultiString(const std::vector<wchar_t>& buffer) {
    std::vector<std::wstring> texts;
    std::size_t start = 0;
    while (start < buffer.size() && buffer[start] != L'\0') {
        std::size_t end = start;
        while (end < buffer.size() && buffer[end] != L'\0') ++end;
        texts.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                           buffer.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    return texts;
}

// A property of the registry's kind (SPDRP_*), all of it; empty when the
// device has none.
std::vector<wchar_t> RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD size = 0;
    (void)::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(
            set, &device, property, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
            static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), nullptr))
        return {};
    return buffer;
}

std::string TextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    return Utf8Of(Terminated(RegistryProperty(set, device, property)));
}

// The product as the device itself names it over USB ("FT232R USB UART");
// the driver package's description ("USB Serial Port") when it does not.
std::string Product(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    (void)::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                      nullptr, 0, &size, 0);
    if (size > 0) {
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        if (::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                        reinterpret_cast<BYTE*>(buffer.data()),
                                        static_cast<DWORD>(buffer.size() * sizeof(wchar_t)),
                                        nullptr, 0) &&
            type == DEVPROP_TYPE_STRING) {
            if (std::string product = Utf8Of(Terminated(buffer)); !product.empty()) return product;
        }
    }
    return TextProperty(set, device, SPDRP_DEVICEDESC);
}

std::string InstanceId(DEVINST instance) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return Utf8Of(id);
}

std::wstring PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    std::vector<wchar_t> buffer(64, L'\0');
    DWORD type = 0;
    DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                              reinterpret_cast<BYTE*>(buffer.data()), &size);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    return Terminated(buffer);
}

}  // namespace

AdapterIdentity ReadAdapterIdentity(const std::string& devicePath, const std::string&,
                                    const std::string&) {
    AdapterIdentity identity;
    const std::string name = ComNameOf(devicePath);
    if (name.empty()) return identity;

    const HDEVINFO set =
        ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return identity;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        if (ComNameOf(Utf8Of(PortNameOf(set, device))) != name) continue;
        identity.device = "\\\\.\\" + name;
        identity.friendlyName = TextProperty(set, device, SPDRP_FRIENDLYNAME);
        identity.manufacturer = MakerFromDriverPackage(TextProperty(set, device, SPDRP_MFG));
        identity.product = Product(set, device);
        identity.driver = TextProperty(set, device, SPDRP_SERVICE);

        // The port's own ids first; a port on FTDI's bus or on an interface
        // of a composite device has the serial number in its parent's.
        std::vector<std::string> ids{InstanceId(device.DevInst)};
        for (const std::wstring& id : MultiString(RegistryProperty(set, device, SPDRP_HARDWAREID)))
            ids.push_back(Utf8Of(id));
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS)
            ids.push_back(InstanceId(parent));
        const DeviceIds parsed = ParseDeviceIds(ids);
        identity.usb = parsed.usb;
        identity.vendorId = parsed.vendorId;
        identity.productId = parsed.productId;
        identity.interfaceNumber = parsed.interfaceNumber;
        identity.serial = parsed.serial;
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return identity;
}

}  // namespace scomm

// Which adapter stands behind a serial device: on Linux what sysfs knows of
// the USB device it belongs to, and its stable /dev/serial/by-id/ name; on
// Windows what the device manager knows of the device that owns the COM
// name. Installers carry several adapters of one kind, and port numbers
// follow the order of plugging; the maker, product and serial number tell
// them apart. Plain C++, no Qt; never prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scomm {

struct AdapterIdentity {
    // The device node the path leads to: "/dev/ttyUSB1"; "\\.\COM3".
    std::string device;
    bool usb = false;  // a USB device was found above the port
    // As the system gives them; "" when the device does not say.
    std::string vendorId;         // "0403"
    std::string productId;        // "6001"
    std::string manufacturer;     // "FTDI"
    std::string product;          // "FT232R USB UART"
    std::string serial;           // "A50285BI"
    std::string interfaceNumber;  // bInterfaceNumber: "00"
    std::string driver;           // "ftdi_sio", "cdc_acm", "serial8250"; "FTSER2K", "usbser"
    // Windows' name for the port in Device Manager: "USB Serial Port (COM3)".
    std::string friendlyName;
    // The /dev/serial/by-id/ link that leads to the device, "" when none
    // does (no udev, or not a USB device).
    std::string byIdLink;

    // For people: "FTDI FT232R USB UART, serial A50285BI"; a USB device
    // without names by its ids ("USB 1a86:7523"); "on-board serial port"
    // for a UART of the machine (Windows: its friendly name); "" when the
    // system knows nothing of it.
    std::string Describe() const;
};

// Windows names a device by ids such as "USB\VID_0403&PID_6001&REV_0600"
// (a hardware id), "USB\VID_0403&PID_6001\A50285BI" (an instance id, the
// serial number last) or "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000".
// What they say of a USB adapter; "" for what none says.
struct DeviceIds {
    bool usb = false;  // some id carried a USB vendor id
    std::string vendorId;
    std::string productId;
    std::string interfaceNumber;
    std::string serial;
};
// `ids` in the order they are trusted: the port's instance id and hardware
// ids, then its parent's instance id. The first id that gives a field
// gives it.
DeviceIds ParseDeviceIds(const std::vector<std::string>& ids);

// The maker as Windows' driver package names it, "" when that names the
// driver's author rather than the adapter's maker ("Microsoft" for the
// class driver of every CDC device, "(Standard port types)").
std::string MakerFromDriverPackage(std::string_view manufacturer);

// The COM name that `path` opens, upper-case: "COM3" for "COM3", "com3:",
// "\\.\COM3"; "" when it names no COM port.
std::string ComNameOf(std::string_view path);

// Reads the identity of the device `devicePath` (a node or a link to one,
// a by-id name included) from `sysRoot` (normally /sys) and the by-id links
// under `devRoot`/serial/by-id. Links are followed in the real file system,
// so a fake tree under a test folder works as the real one does. On
// Windows `devicePath` is a COM name or \\.\ path, the roots are unused,
// and the device manager's Ports class is asked. Never fails: what cannot
// be read stays empty.
AdapterIdentity ReadAdapterIdentity(const std::string& devicePath,
                                    const std::string& sysRoot = "/sys",
                                    const std::string& devRoot = "/dev");

}  // namespace scomm

// Which adapter stands behind a serial device: what sysfs knows of the USB
// device it belongs to, and its stable /dev/serial/by-id/ name. Installers
// carry several adapters of one kind, and ttyUSB numbers follow the order
// of plugging; the maker, product and serial number tell them apart.
// Plain C++, no Qt; never prints.
#pragma once

#include <string>

namespace scomm {

struct AdapterIdentity {
    std::string device;  // the device node the path leads to: "/dev/ttyUSB1"
    bool usb = false;    // a USB device was found above the tty
    // As sysfs gives them; "" when the device does not say.
    std::string vendorId;      // "0403"
    std::string productId;     // "6001"
    std::string manufacturer;  // "FTDI"
    std::string product;       // "FT232R USB UART"
    std::string serial;        // "A50285BI"
    std::string interface;     // bInterfaceNumber: "00"
    std::string driver;        // "ftdi_sio", "cdc_acm", "serial8250"
    // The /dev/serial/by-id/ link that leads to the device, "" when none
    // does (no udev, or not a USB device).
    std::string byIdLink;

    // For people: "FTDI FT232R USB UART, serial A50285BI"; a USB device
    // without names by its ids ("USB 1a86:7523"); "on-board serial port"
    // for a UART of the machine; "" when sysfs knows nothing of it.
    std::string Describe() const;
};

// Reads the identity of the device `devicePath` (a node or a link to one,
// a by-id name included) from `sysRoot` (normally /sys) and the by-id links
// under `devRoot`/serial/by-id. Links are followed in the real file system,
// so a fake tree under a test folder works as the real one does. Never
// fails: what cannot be read stays empty.
AdapterIdentity ReadAdapterIdentity(const std::string& devicePath,
                                    const std::string& sysRoot = "/sys",
                                    const std::string& devRoot = "/dev");

}  // namespace scomm

// What Windows' device ids say of an adapter, and the COM names a path
// opens: pure, so checked on every system.
#include <gtest/gtest.h>

#include "adapter_identity.h"

namespace {

// ParseDeviceIds gets the strings in the order the Case comment gives and returns vendor and
// product as lowercase hex, as "10C4" becoming "10c4".
TEST(DeviceIds, ReadFromTheIdsOfRealAdapters) {
    struct Case {
        const char* what;
        std::vector<std::string> ids;  // instance id, hardware ids, parent's instance id
        bool usb;
        const char* vendor;
        const char* product;
        const char* interfaceNumber;
        const char* serial;
    };
    // In the '+' form the last character of the serial field is the channel: "A50285BIA" gives
    // serial A50285BI and interface 00, "FT4ZK1B0B" gives FT4ZK1B0 and 01. In the backslash form
    // the last segment is the serial unless it holds '&', a made-up instance. MI_00 gives the
    // interface and takes the serial from the parent id. An id naming another vendor and product,
    // as the hub, adds no serial. ACPI, Bluetooth and garbage ids give usb false with every field
    // empty.
    const Case cases[] = {
        {"FTDI on its own bus: the channel letter is no part of the serial",
         {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "FTDIBUS\\COMPORT&VID_0403&PID_6001",
          "USB\\VID_0403&PID_6001\\A50285BI"},
         true,
         "0403",
         "6001",
         "00",
         "A50285BI"},
        {"second channel of a dual FTDI chip",
         {"FTDIBUS\\VID_0403+PID_6010+FT4ZK1B0B\\0000"},
         true,
         "0403",
         "6010",
         "01",
         "FT4ZK1B0"},
        {"CP210x: the port is the USB device, its serial ends the instance id",
         {"USB\\VID_10C4&PID_EA60\\0001", "USB\\VID_10C4&PID_EA60&REV_0100",
          "USB\\VID_10C4&PID_EA60", "USB\\ROOT_HUB30\\4&1A2B3C4D&0&0"},
         true,
         "10c4",
         "ea60",
         "",
         "0001"},
        {"CH340 without a serial number: Windows makes up an instance",
         {"USB\\VID_1A86&PID_7523\\5&2D3B5A0&0&1", "USB\\VID_1A86&PID_7523&REV_0264",
          "USB\\VID_05E3&PID_0610\\6&11D9F6E&0&2"},
         true,
         "1a86",
         "7523",
         "",
         ""},
        {"a composite device's CDC interface: the serial is its parent's",
         {"USB\\VID_2341&PID_8036&MI_00\\6&3A8C1B2&0&0000", "USB\\VID_2341&PID_8036&REV_0100&MI_00",
          "USB\\VID_2341&PID_8036\\HIDPC"},
         true,
         "2341",
         "8036",
         "00",
         "HIDPC"},
        {"a hub with a serial number above an adapter without one",
         {"USB\\VID_1A86&PID_7523\\5&2D3B5A0&0&1", "USB\\VID_2109&PID_2813\\HUB0001"},
         true,
         "1a86",
         "7523",
         "",
         ""},
        {"the machine's own UART",
         {"ACPI\\PNP0501\\0", "ACPI\\PNP0501", "*PNP0501"},
         false,
         "",
         "",
         "",
         ""},
        {"Bluetooth's ids are not USB ones",
         {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&0001005D_PID&0223\\7&1C2&0&B827EB"},
         false,
         "",
         "",
         "",
         ""},
        {"nothing at all", {"", "garbage"}, false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        const scomm::DeviceIds got = scomm::ParseDeviceIds(c.ids);
        EXPECT_EQ(got.usb, c.usb) << c.what;
        EXPECT_EQ(got.vendorId, c.vendor) << c.what;
        EXPECT_EQ(got.productId, c.product) << c.what;
        EXPECT_EQ(got.interfaceNumber, c.interfaceNumber) << c.what;
        EXPECT_EQ(got.serial, c.serial) << c.what;
    }
}

// Describe on fields filled from the Windows side, where the maker comes from the driver package
// and not from the device.
TEST(DeviceIds, ReadLikeSysfsForPeople) {
    // As the Windows side fills it for an FTDI adapter and for usbser's
    // CDC device, whose driver package names Microsoft as its maker.
    scomm::AdapterIdentity ftdi;
    ftdi.usb = true;
    ftdi.vendorId = "0403";
    ftdi.productId = "6001";
    // A package maker that names the adapter's own maker is kept, giving the "maker product,
    // serial" shape.
    ftdi.manufacturer = scomm::MakerFromDriverPackage("FTDI");
    ftdi.product = "FT232R USB UART";
    ftdi.serial = "A50285BI";
    ftdi.friendlyName = "USB Serial Port (COM3)";
    EXPECT_EQ(ftdi.Describe(), "FTDI FT232R USB UART, serial A50285BI");

    scomm::AdapterIdentity cdc;
    cdc.usb = true;
    cdc.vendorId = "2341";
    cdc.productId = "0043";
    // For the class driver's maker the result matches the vendor:product fallback; with no serial
    // set, no ", serial" part follows.
    cdc.manufacturer = scomm::MakerFromDriverPackage("Microsoft");
    cdc.product = "Arduino Uno";
    cdc.friendlyName = "USB Serial Device (COM4)";
    EXPECT_EQ(cdc.Describe(), "USB 2341:0043 Arduino Uno");

    scomm::AdapterIdentity onBoard;
    onBoard.driver = "Serial";
    // This package maker comes back empty, checked below.
    onBoard.manufacturer = scomm::MakerFromDriverPackage("(Standard port types)");
    onBoard.friendlyName = "Communications Port (COM1)";
    // With no USB ids the friendly name is what Describe returns, not the "on-board serial port"
    // wording a port without one gets.
    EXPECT_EQ(onBoard.Describe(), "Communications Port (COM1)");
    EXPECT_EQ(onBoard.manufacturer, "");
}

TEST(DeviceIds, ComNameOfAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM3", "COM3"},        {"com3:", "COM3"},    {"\\\\.\\COM12", "COM12"},
        {"\\\\.\\com7", "COM7"}, {"COM", ""},          {"COM0", ""},
        {"COM3X", ""},           {"/dev/ttyUSB0", ""}, {"\\\\.\\CNCA0", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(scomm::ComNameOf(path), name) << path;
}

}  // namespace

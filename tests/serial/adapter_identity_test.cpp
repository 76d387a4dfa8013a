// Which adapter is which, read from a fake sysfs tree and /dev as the
// kernel and udev lay them out.
#include "adapter_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root holding a sys and a dev tree, builds devices into them,
// and reads identities with those roots passed in place of the real /sys and /dev.
class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/vizor-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(Sys() / "class" / "tty");
        fs::create_directories(Dev() / "serial" / "by-id");
        // Only these four USB driver folders exist, so the driver link AddUsb makes resolves only
        // for these names; the expected driver names below are these folder names.
        for (const char* driver : {"ftdi_sio", "cp210x", "ch341", "cdc_acm"})
            fs::create_directories(Sys() / "bus" / "usb" / "drivers" / driver);
        // The driver folder for the on-board UART built in the first test.
        fs::create_directories(Sys() / "bus" / "pnp" / "drivers" / "serial");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path Sys() const { return root / "sys"; }
    fs::path Dev() const { return root / "dev"; }

    // Each value gets a trailing newline, as sysfs attribute files have, while the expectations
    // carry none, so the reader has to drop it.
    static void Write(const fs::path& file, const std::string& value) {
        std::ofstream(file) << value << "\n";
    }
    // One field per attribute file of the USB device folder, plus the driver the interface is
    // bound to.
    struct Usb {
        const char* port;  // "1-1"
        const char* vendor;
        const char* product;
        const char* manufacturerName;  // nullptr: the device has none
        const char* productName;
        const char* serial;
        const char* driver;
    };
    // A USB device with one interface and the tty `name` on it; ttyUSB
    // ports sit in a folder of their own under the interface, ttyACM ones
    // on the interface itself. `byId` names its /dev/serial/by-id link.
    void AddUsb(const std::string& name, const Usb& usb, const std::string& byId) {
        // The device folder is keyed only by the port, so two adapters added on the same port
        // would share one folder and overwrite each other's attributes.
        const fs::path device = Sys() / "devices" / "pci0000:00" / "usb1" / usb.port;
        // Interface folders are named port, colon, configuration and interface, so ":1.0" agrees
        // with the "00" written to bInterfaceNumber below.
        const fs::path interface = device / (std::string(usb.port) + ":1.0");
        fs::create_directories(interface);
        Write(device / "idVendor", usb.vendor);
        Write(device / "idProduct", usb.product);
        if (usb.manufacturerName) Write(device / "manufacturer", usb.manufacturerName);
        if (usb.productName) Write(device / "product", usb.productName);
        if (usb.serial) Write(device / "serial", usb.serial);
        Write(interface / "bInterfaceNumber", "00");
        // The driver link goes on the interface, not on the device, so the reader has to take the
        // driver from the interface level.
        fs::create_directory_symlink(Sys() / "bus" / "usb" / "drivers" / usb.driver,
                                     interface / "driver");
        fs::path tty = interface;
        // rfind from position 0 is a prefix test: only names starting with ttyUSB get the extra
        // folder.
        if (name.rfind("ttyUSB", 0) == 0) {
            tty = interface / name;
            fs::create_directories(tty);
        }
        // The tty's device link therefore points two levels below idVendor for ttyUSB and one
        // level below it for ttyACM, and both have to yield the same identity fields.
        AddTty(name, tty);
        // The relative target climbs out of serial/by-id to dev, as udev's links do; an empty byId
        // makes no link.
        if (!byId.empty()) fs::create_symlink("../../" + name, Dev() / "serial" / "by-id" / byId);
    }
    // Gives the tty its class entry and a one-byte regular file under dev, enough for the path to
    // exist and be resolved without a real character device.
    void AddTty(const std::string& name, const fs::path& device) {
        fs::create_directories(Sys() / "class" / "tty" / name);
        fs::create_directory_symlink(device, Sys() / "class" / "tty" / name / "device");
        std::ofstream(Dev() / name).put('\0');
    }
    scomm::AdapterIdentity Read(const std::string& device) const {
        return scomm::ReadAdapterIdentity(device, Sys().string(), Dev().string());
    }

    fs::path root;
};

// The four adapters each use another driver, and the UART has no USB ancestor at all.
TEST_F(FakeMachine, AdaptersOfEachKindAndAnOnBoardPort) {
    // ttyUSB1 sits on port 1-1 and ttyUSB0 on 1-2, so name order and bus order disagree; each
    // device is checked on its own, not by enumeration order.
    AddUsb("ttyUSB1", {"1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI", "ftdi_sio"},
           "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    AddUsb("ttyUSB0",
           {"1-2", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001",
            "cp210x"},
           "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0");
    // No manufacturer and no serial file: the serial comes out empty and Describe falls back to
    // "USB vendor:product product name".
    AddUsb("ttyUSB2", {"1-3", "1a86", "7523", nullptr, "USB Serial", nullptr, "ch341"},
           "usb-1a86_USB_Serial-if00-port0");
    AddUsb("ttyACM0", {"1-4", "1209", "0001", "Example Tools", "Panel Link", "E6614C", "cdc_acm"},
           "usb-Example_Tools_Panel_Link_E6614C-if00");
    // The UART has a tty class entry and a driver link but no idVendor anywhere above it.
    const fs::path uart = Sys() / "devices" / "pnp0" / "00:05";
    fs::create_directories(uart);
    fs::create_directory_symlink(Sys() / "bus" / "pnp" / "drivers" / "serial", uart / "driver");
    AddTty("ttyS4", uart);

    struct Expected {
        const char* device;
        const char* vendor;
        const char* product;
        const char* serial;
        const char* driver;
        const char* byId;  // "" for none
        const char* describe;
    };
    const Expected cases[] = {
        {"ttyUSB1", "0403", "6001", "A50285BI", "ftdi_sio",
         "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "FTDI FT232R USB UART, serial A50285BI"},
        {"ttyUSB0", "10c4", "ea60", "0001", "cp210x",
         "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
         "Silicon Labs CP2102 USB to UART Bridge Controller, serial 0001"},
        {"ttyUSB2", "1a86", "7523", "", "ch341", "usb-1a86_USB_Serial-if00-port0",
         "USB 1a86:7523 USB Serial"},
        {"ttyACM0", "1209", "0001", "E6614C", "cdc_acm", "usb-Example_Tools_Panel_Link_E6614C-if00",
         "Example Tools Panel Link, serial E6614C"},
        {"ttyS4", "", "", "", "serial", "", "on-board serial port"},
    };
    for (const Expected& c : cases) {
        const scomm::AdapterIdentity id = Read((Dev() / c.device).string());
        // The device is compared with the canonical dev path, so a /tmp that is itself a link does
        // not break the comparison.
        EXPECT_EQ(id.device, (fs::canonical(Dev()) / c.device).string()) << c.device;
        // usb is true exactly where a vendor is expected, so only ttyS4 has it false.
        EXPECT_EQ(id.usb, *c.vendor != '\0') << c.device;
        EXPECT_EQ(id.vendorId, c.vendor) << c.device;
        EXPECT_EQ(id.productId, c.product) << c.device;
        EXPECT_EQ(id.serial, c.serial) << c.device;
        EXPECT_EQ(id.interfaceNumber, *c.vendor ? "00" : "") << c.device;
        EXPECT_EQ(id.driver, c.driver) << c.device;
        // The link path is expected as built under Dev(), not resolved.
        EXPECT_EQ(id.byIdLink, *c.byId ? (Dev() / "serial" / "by-id" / c.byId).string() : "")
            << c.device;
        // Three shapes show up: "maker product, serial X"; the vendor:product fallback without a
        // maker; "on-board serial port" for a non-USB port with a driver.
        EXPECT_EQ(id.Describe(), c.describe) << c.device;
    }
}

// A device named by its by-id link (as VIZOR_PORTS may name it) is the
// same adapter; a device that is gone, or sysfs does not know, has no
// identity and no words.
TEST_F(FakeMachine, ByIdNamesLeadToTheAdapterAndGoneDevicesHaveNone) {
    AddUsb("ttyUSB0", {"1-1", "0403", "6015", "FTDI", "FT230X Basic UART", "D30A1B2C", "ftdi_sio"},
           "usb-FTDI_FT230X_Basic_UART_D30A1B2C-if00-port0");
    const std::string link =
        (Dev() / "serial" / "by-id" / "usb-FTDI_FT230X_Basic_UART_D30A1B2C-if00-port0").string();
    // Reading through the by-id link gives the same canonical ttyUSB0 and keeps the link path
    // itself as byIdLink.
    const scomm::AdapterIdentity byId = Read(link);
    EXPECT_EQ(byId.device, (fs::canonical(Dev()) / "ttyUSB0").string());
    EXPECT_EQ(byId.byIdLink, link);
    EXPECT_EQ(byId.Describe(), "FTDI FT230X Basic UART, serial D30A1B2C");

    // The sysfs entries for ttyUSB0 stay, so the empty result below comes only from the dev path
    // no longer resolving.
    fs::remove(Dev() / "ttyUSB0");
    EXPECT_EQ(Read(link).Describe(), "") << "a dangling link leads nowhere";
    std::ofstream(Dev() / "pts0").put('\0');  // no sysfs entry, as a pseudo-terminal
    // Unlike ttyS4, pts0 has no class/tty entry, so it gets neither USB fields nor the on-board
    // wording.
    const scomm::AdapterIdentity pts = Read((Dev() / "pts0").string());
    EXPECT_FALSE(pts.usb);
    EXPECT_EQ(pts.Describe(), "");
}

}  // namespace

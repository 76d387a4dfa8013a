#include "adapter_identity.h"

#include <filesystem>
#include <fstream>

namespace scomm {

namespace {

namespace fs = std::filesystem;

std::string Attribute(const fs::path& dir, const char* name) {
    std::ifstream file(dir / name);
    std::string value;
    std::getline(file, value);
    // sysfs strings end in a newline; some makers pad theirs with blanks.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
    return value;
}

fs::path Resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? fs::path() : real;
}

}  // namespace

std::string AdapterIdentity::Describe() const {
    std::string text;
    if (usb) {
        // Without a maker's name the ids say more than a product name such
        // as "USB Serial" does.
        text = manufacturer.empty() ? "USB " + vendorId + ":" + productId : manufacturer;
        // Some products repeat their maker's name.
        if (!product.empty() && (manufacturer.empty() || product.rfind(manufacturer, 0) != 0))
            text += " " + product;
        else if (!product.empty())
            text = product;
        if (!serial.empty()) text += ", serial " + serial;
    } else if (!driver.empty()) {
        text = "on-board serial port";
    }
    return text;
}

AdapterIdentity ReadAdapterIdentity(const std::string& devicePath, const std::string& sysRoot,
                                    const std::string& devRoot) {
    AdapterIdentity identity;
    const fs::path node = Resolved(devicePath);
    if (node.empty()) return identity;  // gone, or a dangling link
    identity.device = node.string();

    const fs::path ttyDevice =
        Resolved(fs::path(sysRoot) / "class" / "tty" / node.filename() / "device");
    if (!ttyDevice.empty()) {
        identity.driver = Resolved(ttyDevice / "driver").filename().string();
        // Up from the tty: the interface carries bInterfaceNumber, the USB
        // device above it idVendor and the strings. The interface's driver
        // is the one that names the kind of adapter (ftdi_sio, cdc_acm).
        for (fs::path dir = ttyDevice; dir.has_relative_path() && dir != dir.parent_path();
             dir = dir.parent_path()) {
            if (identity.interface.empty() && fs::exists(dir / "bInterfaceNumber")) {
                identity.interface = Attribute(dir, "bInterfaceNumber");
                const std::string driver = Resolved(dir / "driver").filename().string();
                if (!driver.empty()) identity.driver = driver;
            }
            if (fs::exists(dir / "idVendor")) {
                identity.usb = true;
                identity.vendorId = Attribute(dir, "idVendor");
                identity.productId = Attribute(dir, "idProduct");
                identity.manufacturer = Attribute(dir, "manufacturer");
                identity.product = Attribute(dir, "product");
                identity.serial = Attribute(dir, "serial");
                break;
            }
        }
    }

    std::error_code error;
    fs::directory_iterator link(fs::path(devRoot) / "serial" / "by-id", error);
    for (; !error && link != fs::directory_iterator(); link.increment(error)) {
        if (Resolved(link->path()) == node) {
            identity.byIdLink = link->path().string();
            break;
        }
    }
    return identity;
}

}  // namespace scomm

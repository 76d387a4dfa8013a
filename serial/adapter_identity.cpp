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
            if (identity.interfaceNumber.empty() && fs::exists(dir / "bInterfaceNumber")) {
                identity.interfaceNumber = Attribute(dir, "bInterfaceNumber");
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

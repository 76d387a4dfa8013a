// What both systems share of adapter identity: how it reads for people,
// and the reading of Windows' device ids, which is pure and so tested
// everywhere.
#include <algorithm>
#include <cctype>

#include "adapter_identity.h"

namespace scomm {

namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string UpperText(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Upper);
    return out;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find_first_of(separators);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// "VID_0403" with `tag` "VID_" gives "0403"; ids are upper-case, sysfs
// gives lower-case hex, and both systems should read alike.
bool TakeTagged(std::string_view token, std::string_view tag, std::string& into) {
    if (token.size() <= tag.size() || UpperText(token.substr(0, tag.size())) != tag) return false;
    if (into.empty()) {
        into.assign(token.substr(tag.size()));
        std::transform(into.begin(), into.end(), into.begin(), Lower);
    }
    return true;
}

void Fill(std::string& field, std::string_view value) {
    if (field.empty()) field.assign(value);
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
    } else if (!friendlyName.empty()) {
        // Windows names its own ports ("Communications Port (COM1)") and
        // those of other buses (Bluetooth) better than a guess would.
        text = friendlyName;
    } else if (!driver.empty()) {
        text = "on-board serial port";
    }
    return text;
}

DeviceIds ParseDeviceIds(const std::vector<std::string>& ids) {
    DeviceIds out;
    for (const std::string& id : ids) {
        const std::vector<std::string_view> parts = Split(id, "\\");
        if (parts.size() < 2) continue;
        const std::string bus = UpperText(parts[0]);
        // USB ids join their tokens with '&', FTDI's own bus with '+'.
        const std::vector<std::string_view> tokens = Split(parts[1], "&+");
        // Another device's ids (the hub above a port) say nothing of this one.
        DeviceIds own;
        for (std::string_view token : tokens) {
            TakeTagged(token, "VID_", own.vendorId);
            TakeTagged(token, "PID_", own.productId);
        }
        if (!out.vendorId.empty() && !own.vendorId.empty() &&
            (own.vendorId != out.vendorId || own.productId != out.productId))
            continue;
        bool hasVendor = false;
        bool isInterface = false;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string_view token = tokens[i];
            if (TakeTagged(token, "VID_", out.vendorId)) {
                hasVendor = true;
            } else if (TakeTagged(token, "PID_", out.productId)) {
            } else if (TakeTagged(token, "MI_", out.interfaceNumber)) {
                isInterface = true;
            } else if (bus == "FTDIBUS" && i == 2 && !token.empty()) {
                // FTDI's driver appends the chip's channel letter (A, B ...)
                // to the serial number: the channel is the interface.
                const char last = Upper(token.back());
                if (token.size() > 1 && last >= 'A' && last <= 'H') {
                    token.remove_suffix(1);
                    Fill(out.interfaceNumber,
                         std::string{'0', static_cast<char>('0' + (last - 'A'))});
                }
                Fill(out.serial, token);
            }
        }
        out.usb = out.usb || hasVendor;
        // A USB device's instance id ends in its serial number when it has
        // one; Windows makes up one with '&' in it when not, and an
        // interface of a composite device always has a made-up one.
        if (bus == "USB" && hasVendor && !isInterface && parts.size() >= 3 && !parts[2].empty() &&
            parts[2].find('&') == std::string_view::npos)
            Fill(out.serial, parts[2]);
    }
    return out;
}

std::string MakerFromDriverPackage(std::string_view manufacturer) {
    while (!manufacturer.empty() && manufacturer.back() == ' ') manufacturer.remove_suffix(1);
    while (!manufacturer.empty() && manufacturer.front() == ' ') manufacturer.remove_prefix(1);
    if (manufacturer.empty() || manufacturer.front() == '(' ||
        UpperText(manufacturer) == "MICROSOFT")
        return {};
    return std::string(manufacturer);
}

std::string ComNameOf(std::string_view path) {
    if (path.rfind("\\\\.\\", 0) == 0) path.remove_prefix(4);
    while (!path.empty() && path.back() == ':') path.remove_suffix(1);
    const std::string name = UpperText(path);
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0 || name[3] == '0') return {};
    if (!std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return {};
    return name;
}

}  // namespace scomm

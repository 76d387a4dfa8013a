// vizor ports: COM1 to COM8 with their devices, adapters and whether they
// open; with --watch, then every adapter that comes or goes.
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "adapter_identity.h"
#include "json_event.h"
#include "platform.h"
#include "port_watch.h"
#include "scomm.h"
#include "stop_signals.h"
#include "words.h"

namespace vizor::cli {
namespace {

struct PortState {
    std::string device;  // "" when the number has none
    std::string state;   // "available", "unavailable", "no-device"
    std::string reason;  // why it does not open, or ""
    scomm::AdapterIdentity adapter;
};

PortState LookAtPort(const scomm::ListedPort& listed) {
    PortState port;
    port.device = listed.device;
    if (port.device.empty()) {
        port.state = "no-device";
        return port;
    }
    port.adapter = scomm::ReadAdapterIdentity(port.device);
    scomm::TComm comm;
    scomm::CommSetDefaults(comm, listed.entry);
    if (listed.entry != 0 ? scomm::CommProbe(comm) : scomm::CommProbeDevice(comm, listed.device)) {
        port.state = "available";
    } else {
        port.state = "unavailable";
        port.reason = scomm::DescribeOpenFailure(comm);
    }
    return port;
}

// The adapter behind a device, or null when nothing is known of it.
Json AdapterObject(const scomm::AdapterIdentity& adapter) {
    const std::string description = adapter.Describe();
    if (description.empty()) return nullptr;
    Json object = Json::object();
    object["description"] = description;
    object["usb"] = adapter.usb;
    object["vendor_id"] = TextOrNull(adapter.vendorId);
    object["product_id"] = TextOrNull(adapter.productId);
    object["manufacturer"] = TextOrNull(adapter.manufacturer);
    object["product"] = TextOrNull(adapter.product);
    object["serial"] = TextOrNull(adapter.serial);
    object["interface"] = TextOrNull(adapter.interfaceNumber);
    object["driver"] = TextOrNull(adapter.driver);
    object["by_id"] = TextOrNull(adapter.byIdLink);
    return object;
}

// One port's object: the one place its fields are named.
Json PortObject(const scomm::ListedPort& listed, const PortState& port) {
    Json object = JsonEvent("port", listed.name);
    object["number"] = listed.number != 0 ? Json(listed.number) : Json();
    object["device"] = TextOrNull(port.device);
    object["state"] = port.state;
    object["reason"] = TextOrNull(port.reason);
    object["adapter"] = AdapterObject(port.adapter);
    return object;
}

// The watch starts before the list is made: a device that comes while the
// list is made is in the list or among the changes, never in neither.
std::unique_ptr<scomm::PortWatcher> StartWatch() {
    scomm::PortWatchOptions watch;
    watch.fixed = scomm::PortsNamed();
    if (watch.fixed) watch.named = scomm::Ports();
    auto watcher = std::make_unique<scomm::PortWatcher>(watch);
    (void)watcher->Changes();
    return watcher;
}

// Every serial device that comes or goes, until a termination signal: for
// production lines that script around adapters being plugged in.
int WatchPorts(const Options& options, scomm::PortWatcher& watcher) {
    if (!watcher.Problem().empty()) Complain("ports: " + watcher.Problem());
    if (!watcher.Watching()) return kExitFailed;
    CatchTerminationSignals();
    // A reader that went away (`| head -1`) ends the watch as Ctrl-C does,
    // with 0: nobody is left to tell, and leaving is how a script is done
    // with it. Output that fails otherwise (a full disk) is a failure.
    const auto flushed = [](int& status) {
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
        status = errno == EPIPE ? kExitOk : kExitFailed;
        if (status != kExitOk) Complain(std::string("ports: standard output: ") + std::strerror(errno));
        return false;
    };
    int status = kExitOk;
    // The list above already shows what is there: only changes from here,
    // and a script reading a pipe sees that list now, not at the end.
    if (!flushed(status)) return status;
    for (;;) {
        if (!TakeSignals().empty() || ReaderGone(STDOUT_FILENO)) break;
        if (!watcher.Wait(200)) continue;
        for (const scomm::PortChange& change : watcher.Changes()) {
            const bool arrived = change.kind == scomm::PortChange::Kind::Arrived;
            if (!arrived && change.kind != scomm::PortChange::Kind::Departed) continue;
            const scomm::AdapterIdentity adapter =
                arrived ? scomm::ReadAdapterIdentity(change.device) : scomm::AdapterIdentity{};
            if (options.json) {
                Json object = JsonEvent(arrived ? "port-arrived" : "port-departed", std::nullopt);
                object["device"] = change.device;
                object["key"] = TextOrNull(change.key);
                object["reason"] = TextOrNull(change.reason);
                object["adapter"] = AdapterObject(adapter);
                Say(JsonLine(object));
            } else {
                const std::string description = adapter.Describe();
                Say(std::string(arrived ? "arrived: " : "departed: ") + change.device +
                    (description.empty() ? "" : ", " + description) +
                    (change.reason.empty() ? "" : " (" + change.reason + ")"));
            }
            if (!flushed(status)) return status;
        }
    }
    return status;
}

}  // namespace

int Ports(const Options& options) {
    std::unique_ptr<scomm::PortWatcher> watcher = options.watch ? StartWatch() : nullptr;
    if (!options.json && !options.quiet) std::printf("%-5s %-40s %s\n", "port", "device", "state");
    for (const scomm::ListedPort& listed : scomm::ListedPorts()) {
        const PortState port = LookAtPort(listed);
        if (options.json) {
            Say(JsonLine(PortObject(listed, port)));
        } else if (!options.quiet || port.state == "available") {
            const std::string adapter = port.adapter.Describe();
            std::printf("%-5s %-40s %s%s\n", listed.name.c_str(),
                        port.device.empty() ? "-" : port.device.c_str(),
                        port.state == "available"   ? "available"
                        : port.state == "no-device" ? "no device"
                                                    : port.reason.c_str(),
                        adapter.empty() ? "" : ("  (" + adapter + ")").c_str());
        }
    }
    for (const std::string& console : scomm::ConsolesLeftOut()) {
        if (options.json) {
            Json object = JsonEvent("left-out", std::nullopt);
            object["device"] = console;
            object["reason"] = "the system console (VIZOR_PORTS can name it)";
            Say(JsonLine(object));
        } else {
            std::fprintf(stderr,
                         "vizor: %s is the system console: left out of the ports (VIZOR_PORTS can "
                         "name it)\n",
                         console.c_str());
        }
    }
    for (const std::string& extra : scomm::PortEntriesIgnored()) {
        if (options.json) {
            Json object = JsonEvent("left-out", std::nullopt);
            object["device"] = extra;
            object["reason"] = "VIZOR_PORTS names more than eight devices";
            Say(JsonLine(object));
        } else {
            std::fprintf(stderr,
                         "vizor: %s: VIZOR_PORTS names more than eight devices; this one has no "
                         "port number\n",
                         extra.c_str());
        }
    }
    if (watcher != nullptr) return WatchPorts(options, *watcher);
    return kExitOk;
}

}  // namespace vizor::cli

// The live port list: COM1 to COM8 following what is plugged in while the
// program runs. Two halves: the rules that give each device its number
// (pure, LivePortTable and ApplyPortChange), and a watcher that notices
// devices come and go (PortWatcher). Plain C++, no Qt; never prints.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scomm.h"

namespace scomm {

// One thing that happened to the list.
struct PortChange {
    enum class Kind : uint8_t {
        Arrived,   // `device` is there now
        Departed,  // `device` is gone, `reason` says how
        Held,      // a session holds port `port` (at most one at a time)
        Released,  // the session let its port go
    };
    Kind kind = Kind::Arrived;
    std::string device;
    // What tells this adapter from another one (its by-id link): a device
    // that returns under another ttyUSB number still finds its own port.
    // "" = the device path.
    std::string key;
    int port = 0;
    std::string reason;

    bool operator==(const PortChange&) const = default;
};

struct PortEntry {
    std::string device;  // "" while the number never had one
    std::string key;
    bool present = false;
    std::string reason;  // why a departed device is not there, "" otherwise

    bool operator==(const PortEntry&) const = default;
};

struct LivePortTable {
    std::array<PortEntry, 8> entries;
    // VIZOR_PORTS: each entry is a name that keeps its number; other
    // devices never get one.
    bool fixed = false;
    int held = 0;  // the port a session holds, 0 for none
    // Arrivals with no number yet because all eight are taken: the first
    // number that frees goes to the first of them.
    std::vector<PortChange> waiting;
    // The held port's adapter back under a new name: it waits for the
    // release to take its own number, never another.
    std::vector<PortChange> waitingForRelease;
};

// The list at start: with `fixed`, the named entries of `named`, none
// present yet (arrivals make them so); otherwise an empty list.
LivePortTable NewLivePortTable(const PortTable& named, bool fixed);

// The rules, applied to one change. Returns the port numbers (1..8) whose
// entry changed, in increasing order.
// - A device keeps its number while it is present; one that goes away
//   leaves its entry (not present, with the reason) and takes the number
//   back when it returns, unless another device took it meanwhile.
// - A new device takes the lowest number that never had a device, else the
//   lowest one whose device went away; with none left it waits for one.
// - The held port is never given to another device nor to its own adapter
//   under another name; such arrivals wait for the release.
// - With `fixed`, a change reaches only the entry that names its device.
std::vector<int> ApplyPortChange(LivePortTable& table, const PortChange& change);

// Where the watcher looks; the defaults are the machine's own.
struct PortWatchOptions {
    // VIZOR_PORTS was set: watch those names (the folders they are in, and
    // the folders their links lead to), nothing else.
    bool fixed = false;
    PortTable named;
    std::string sysRoot = "/sys";
    std::string sysClassTty = "/sys/class/tty";
    std::string devDir = "/dev";
    std::string procConsoles = "/proc/consoles";
    std::string udevControl = "/run/udev/control";  // exists while udevd runs
    // udev's database: a device has its entry once udev initialised it.
    std::string udevData = "/run/udev/data";
};

// Notices serial devices come and go. Wait() or Fd() say when something
// may have changed; Changes() then says what did.
// Linux: without udev (containers, CI) it watches the device folder with
// inotify instead, which sees the kernel's nodes but not udev's by-id links
// nor its permissions.
// Windows: the system lists its present ports in the registry
// (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM); a device is "\\.\COMn" and its key
// the COM name, which Windows keeps for each adapter.
class PortWatcher {
public:
    explicit PortWatcher(PortWatchOptions options);
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // False when nothing at all could be watched (Problem() says why).
    bool Watching() const;
    // Up to `milliseconds` (0: only a look) for a sign that something may
    // have changed; true when there is one. Changes() clears it.
    bool Wait(int milliseconds);
    // For an event loop to poll for reading; -1 when nothing could be
    // watched, and always on Windows, where Wait() is the only way.
    int Fd() const;
    // Takes the sign, looks at the devices again and returns the arrivals
    // and departures since the last look; the first call gives every
    // device present as an arrival.
    std::vector<PortChange> Changes();
    // What could not be watched and why ("" when all is): for the
    // start-up report.
    const std::string& Problem() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The serial devices found under sysClassTty, all of them, in the default
// list's order (on-board UARTs first, then USB adapters, each by number),
// without the active consoles.
std::vector<std::string> FindSerialDevices(const std::string& sysClassTty,
                                           const std::string& devDir,
                                           const std::vector<std::string>& consoles);

}  // namespace scomm

// Looks at ports away from the window's thread. Opening a port can take
// seconds (a driver that resets its adapter, a Bluetooth port that dials
// its far end): each port is looked at on a thread of its own, so such a
// port holds up neither the window nor the looks at the other ports.
//
// A window asks for a look, is woken when one ends, and takes the results
// on its own thread. A newer request makes an older look's result void:
// only the latest word on a port is ever taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vizor {

// What a look at a port found.
struct PortProbe {
    int port = 0;
    std::string device;  // "" when the port table has none
    bool opened = false;
    std::string reason;    // why it did not open, the port not named again
    std::string identity;  // the adapter behind it ("FTDI FT232R USB UART, serial ..."), or ""
    bool looking = false;  // a look is under way; the rest is the one before
};

class PortLooker {
public:
    // `look` runs on the looker's threads and must not touch the window;
    // `wake` is called from them once a look has ended (it posts a message
    // to the window, or the like).
    using Look = std::function<PortProbe(int port)>;
    PortLooker(int ports, Look look, std::function<void()> wake);
    // Waits for the looks under way: they hold devices open.
    ~PortLooker();
    PortLooker(const PortLooker&) = delete;
    PortLooker& operator=(const PortLooker&) = delete;

    // Looks at `port` (1..ports) again. `goneReason`, when not empty, is
    // the reason the result gives should the port not open.
    void Request(int port, std::string goneReason = {});
    // True from a request until its result has been taken.
    bool Looking(int port) const;
    // The looks that ended since the last call, one per port.
    std::vector<PortProbe> Take();

private:
    struct Slot {
        uint64_t requested = 0;  // the latest request
        uint64_t started = 0;    // the request the running or last look serves
        uint64_t taken = 0;      // the request whose result was taken
        std::string goneReason;
        uint64_t doneFor = 0;  // the request the result below serves (0: none)
        std::optional<PortProbe> result;
        std::thread thread;
    };
    void Run(int port);

    Look m_look;
    std::function<void()> m_wake;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<Slot> m_slots;
};

}  // namespace vizor

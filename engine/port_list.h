// The port menu of a window, without widgets: which device stands behind
// each of COM1 to COM8, whether it opens, and which adapter it is, kept up
// to date as devices come and go and as a session takes a port and lets it
// go. A window draws it: each port whose look changed is reported, and the
// window enables its entry and words its tip from Probes().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port_watch.h"

namespace vizor {

// What the last look at a port found.
struct PortProbe {
    int port = 0;
    std::string device;  // "" when the port table has none
    bool opened = false;
    std::string reason;    // why it did not open, the port not named again
    std::string identity;  // the adapter behind it ("FTDI FT232R USB UART, serial ..."), or ""
};

class PortList {
public:
    // Watches the devices and looks at every port. With `fixed`, a number
    // never passes to another device: VIZOR_PORTS named them, or the system
    // names its ports itself. Otherwise the list gives the numbers and the
    // port table follows it.
    explicit PortList(bool fixed);
    ~PortList();
    PortList(const PortList&) = delete;
    PortList& operator=(const PortList&) = delete;

    const std::vector<PortProbe>& Probes() const { return m_probes; }
    const scomm::LivePortTable& Live() const { return m_live; }
    // What tells of devices that come and go (its descriptor, its wait).
    scomm::PortWatcher& Watcher() { return *m_watcher; }

    // The port a session holds from its press to its verdict (0: none). A
    // held port is never opened to be looked at: its entry speaks for it,
    // and a port whose device came or went meanwhile is looked at when it
    // is let go. Returns the ports whose look changed.
    std::vector<int> FollowHeld(int held);
    // Takes what the watcher has seen. Returns the ports whose look changed.
    std::vector<int> TakeChanges();
    // Looks at port `n` again (the system said its device changed); false
    // when the session holds it, which is looked at when let go.
    bool LookAgain(int n);

private:
    std::vector<int> Apply(const std::vector<scomm::PortChange>& changes);
    void Probe(int n);

    scomm::LivePortTable m_live;
    std::unique_ptr<scomm::PortWatcher> m_watcher;
    std::vector<PortProbe> m_probes;
    bool m_heldChanged = false;  // the held port's device came or went
};

}  // namespace vizor

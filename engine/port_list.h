// The port menu of a window, without widgets: which device stands behind
// each of COM1 to COM8, whether it opens, and which adapter it is, kept up
// to date as devices come and go and as a session takes a port and lets it
// go. A window draws it: each port whose look changed is reported, and the
// window enables its entry and words its tip from Probes().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port_looker.h"
#include "port_watch.h"

namespace vizor {

class PortList {
public:
    // Watches the devices and looks at every port. With `fixed`, a number
    // never passes to another device: VIZOR_PORTS named them, or the system
    // names its ports itself. Otherwise the list gives the numbers and the
    // port table follows it.
    explicit PortList(bool fixed);
    // The same, each port looked at on a thread of its own: `wake` is
    // called from there once a look has ended, and the window then calls
    // TakeLooks(). Until its first look ends a port's probe says `looking`.
    PortList(bool fixed, std::function<void()> wake);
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
    // The looks that ended on the looker's threads. Returns the ports whose
    // look changed.
    std::vector<int> TakeLooks();
    // True while port `n` is being looked at (it is held open meanwhile).
    bool Looking(int n) const;

private:
    std::vector<int> Apply(const std::vector<scomm::PortChange>& changes);
    // Looks at port `n`, now or on the looker; `goneReason` is the reason
    // told if it does not open.
    void Probe(int n, const std::string& goneReason = {});

    scomm::LivePortTable m_live;
    std::unique_ptr<scomm::PortWatcher> m_watcher;
    std::vector<PortProbe> m_probes;
    bool m_heldChanged = false;  // the held port's device came or went
    std::unique_ptr<PortLooker> m_looker;  // null: looks run on the caller's thread
};

}  // namespace vizor

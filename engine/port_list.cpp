#include "port_list.h"

#include <algorithm>

#include "adapter_identity.h"
#include "scomm.h"

namespace vizor {

namespace {

// A record of its own, not the session's port: a session may hold that one
// while another port's device comes or goes. Opened exclusively and closed
// again, no line setting written: the look leaves every device as it found
// it.
PortProbe LookAt(int n) {
    scomm::TComm probe;
    scomm::CommSetDefaults(probe, n);
    const bool opened = scomm::CommProbe(probe);
    PortProbe result;
    result.port = n;
    result.device = scomm::PortDevicePath(n);
    result.opened = opened;
    if (!opened) {
        // The reason names the port first; whoever shows it names it already.
        result.reason = scomm::DescribeOpenFailure(probe);
        const std::string name = scomm::PortName(n) + ": ";
        if (result.reason.rfind(name, 0) == 0) result.reason.erase(0, name.size());
    }
    if (!result.device.empty())
        result.identity = scomm::ReadAdapterIdentity(result.device).Describe();
    return result;
}

}  // namespace

PortList::PortList(bool fixed) : PortList(fixed, {}) {}

PortList::PortList(bool fixed, std::function<void()> wake) {
    if (wake) m_looker = std::make_unique<PortLooker>(8, &LookAt, std::move(wake));
    // The list starts from the port table; the watcher's first look finds
    // what is present (in the order the table numbered it), and from then
    // on tells of every device that comes or goes.
    scomm::PortWatchOptions watch;
    watch.fixed = fixed;
    watch.named = scomm::Ports();
    m_live = scomm::NewLivePortTable(watch.named, watch.fixed);
    m_watcher = std::make_unique<scomm::PortWatcher>(std::move(watch));
    for (const scomm::PortChange& change : m_watcher->Changes())
        (void)scomm::ApplyPortChange(m_live, change);
    m_probes.assign(8, PortProbe{});
    for (int n = 1; n <= 8; ++n) {
        // Without fixed numbers the list is the start table, unless a device
        // came or went in between: then the list's word stands.
        if (!m_live.fixed)
            scomm::SetPortDevice(n, m_live.entries[static_cast<size_t>(n - 1)].device);
        Probe(n);
    }
}

// The looker first: its threads are waited for before the rest goes.
PortList::~PortList() { m_looker.reset(); }

void PortList::Probe(int n, const std::string& goneReason) {
    PortProbe& probe = m_probes[static_cast<size_t>(n - 1)];
    if (m_looker == nullptr) {
        probe = LookAt(n);
        if (!goneReason.empty()) probe.reason = goneReason;
        return;
    }
    // What the entry shows until the look ends: the device it looks at,
    // not yet offered.
    probe.port = n;
    probe.device = scomm::PortDevicePath(n);
    probe.opened = false;
    probe.looking = true;
    m_looker->Request(n, goneReason);
}

std::vector<int> PortList::TakeLooks() {
    std::vector<int> touched;
    if (m_looker == nullptr) return touched;
    for (PortProbe& found : m_looker->Take()) {
        const int n = found.port;
        if (n == m_live.held) {
            // The session took it meanwhile: looked at again once let go.
            m_heldChanged = true;
            continue;
        }
        m_probes[static_cast<size_t>(n - 1)] = std::move(found);
        touched.push_back(n);
    }
    return touched;
}

bool PortList::Looking(int n) const { return m_looker != nullptr && m_looker->Looking(n); }

std::vector<int> PortList::FollowHeld(int held) {
    if (held == m_live.held) return {};
    const int released = m_live.held;
    std::vector<scomm::PortChange> changes;
    if (released != 0) changes.push_back({scomm::PortChange::Kind::Released, {}, {}, 0, {}});
    if (held != 0) changes.push_back({scomm::PortChange::Kind::Held, {}, {}, held, {}});
    std::vector<int> touched = Apply(changes);
    if (released != 0 && m_heldChanged && released != m_live.held) {
        // Its device came or went while the session had it: look now.
        m_heldChanged = false;
        // A device that went meanwhile is told as the watcher told it ("was
        // unplugged"), as when it goes while nobody holds it.
        const scomm::PortEntry& entry = m_live.entries[static_cast<size_t>(released - 1)];
        Probe(released, entry.present ? std::string() : entry.reason);
        if (std::find(touched.begin(), touched.end(), released) == touched.end())
            touched.push_back(released);
    }
    return touched;
}

std::vector<int> PortList::TakeChanges() { return Apply(m_watcher->Changes()); }

bool PortList::LookAgain(int n) {
    if (n == m_live.held) {
        m_heldChanged = true;
        return false;
    }
    Probe(n);
    return true;
}

std::vector<int> PortList::Apply(const std::vector<scomm::PortChange>& changes) {
    std::vector<int> touched;
    for (const scomm::PortChange& change : changes) {
        for (int n : scomm::ApplyPortChange(m_live, change)) {
            if (std::find(touched.begin(), touched.end(), n) == touched.end()) touched.push_back(n);
        }
    }
    for (int n : touched) {
        const scomm::PortEntry& entry = m_live.entries[static_cast<size_t>(n - 1)];
        // A named entry keeps its name, and an open of it says for itself
        // what is missing. A number of the machine's own list is refused
        // while its device is away: the name may come back on another
        // adapter, which is not the one that was chosen.
        if (!m_live.fixed)
            scomm::SetPortDevice(n, entry.device, entry.present ? std::string() : entry.reason);
        PortProbe& result = m_probes[static_cast<size_t>(n - 1)];
        if (n == m_live.held) {
            // Never opened while a session holds it: only the entry says so.
            m_heldChanged = true;
            result.opened = entry.present;
            result.reason = entry.present ? std::string() : entry.reason;
            continue;
        }
        Probe(n, entry.present ? std::string() : entry.reason);
    }
    return touched;
}

}  // namespace vizor

/*
 * Runs each port's look on a thread of its own, started by the port's first Request, and passes
 * results back through per-port counters under one lock. Request raises the slot's requested count
 * and wakes the threads. Run serves the latest count, runs the look unlocked, stores the result
 * tagged with the count it served, and calls wake only when no newer request came meanwhile. Take
 * collects each result whose tag matches the latest request, and Looking compares taken with
 * requested.
 */
#include "port_looker.h"

#include <utility>

namespace vizor {

PortLooker::PortLooker(int ports, Look look, std::function<void()> wake)
    : m_look(std::move(look)), m_wake(std::move(wake)), m_slots(static_cast<size_t>(ports)) {}

PortLooker::~PortLooker() {
    {
        const std::lock_guard hold(m_lock);
        // The flag is set under the lock, so a thread between its predicate check and its sleep
        // cannot miss the notify that follows.
        m_stopping = true;
    }
    m_changed.notify_all();
    // A thread in the middle of a look finishes it, may still call wake, and returns at its next
    // wait.
    for (Slot& slot : m_slots)
        if (slot.thread.joinable()) slot.thread.join();
}

void PortLooker::Request(int port, std::string goneReason) {
    if (port < 1 || port > static_cast<int>(m_slots.size())) return;
    {
        const std::lock_guard hold(m_lock);
        Slot& slot = m_slots[static_cast<size_t>(port - 1)];
        // Only the count matters: three requests before the thread wakes leave requested at 3, and
        // one look serves all three.
        ++slot.requested;
        slot.goneReason = std::move(goneReason);
        // A port's thread is started at its first look and serves it from
        // then on: one look at a time a port, the latest request next.
        if (!slot.thread.joinable()) slot.thread = std::thread(&PortLooker::Run, this, port);
    }
    m_changed.notify_all();
}

bool PortLooker::Looking(int port) const {
    if (port < 1 || port > static_cast<int>(m_slots.size())) return false;
    const std::lock_guard hold(m_lock);
    const Slot& slot = m_slots[static_cast<size_t>(port - 1)];
    // The counts differ from a request until its result is taken, e.g. requested 2 and taken 1.
    return slot.taken != slot.requested;
}

std::vector<PortProbe> PortLooker::Take() {
    std::vector<PortProbe> ended;
    const std::lock_guard hold(m_lock);
    for (Slot& slot : m_slots) {
        // A result that a newer request made void waits for that one's.
        if (!slot.result || slot.doneFor != slot.requested) continue;
        ended.push_back(std::move(*slot.result));
        slot.result.reset();
        slot.taken = slot.doneFor;
    }
    return ended;
}

void PortLooker::Run(int port) {
    Slot& slot = m_slots[static_cast<size_t>(port - 1)];
    std::unique_lock hold(m_lock);
    for (;;) {
        m_changed.wait(hold, [&] { return m_stopping || slot.started != slot.requested; });
        if (m_stopping) return;
        const uint64_t serving = slot.requested;
        const std::string goneReason = slot.goneReason;
        slot.started = serving;
        hold.unlock();
        PortProbe found = m_look(port);
        found.port = port;
        found.looking = false;
        // A port that does not open reports the caller's reason in place of the look's own.
        if (!found.opened && !goneReason.empty()) found.reason = goneReason;
        hold.lock();
        slot.result = std::move(found);
        slot.doneFor = serving;
        // The lock stays held and the wait returns at once, since started now lags requested; Take
        // skips the stored result because doneFor no longer matches.
        if (serving != slot.requested) continue;  // asked again meanwhile: look again first
        hold.unlock();
        // wake runs without the lock, so a wake that calls Take or Looking on this thread does not
        // block on the lock.
        if (m_wake) m_wake();
        hold.lock();
    }
}

}  // namespace vizor

// The live list's rules, the same on every system: which number each
// device gets as devices come and go.
#include <algorithm>

#include "port_watch.h"

namespace scomm {

LivePortTable NewLivePortTable(const PortTable& named, bool fixed) {
    LivePortTable table;
    table.fixed = fixed;
    if (fixed) {
        for (std::size_t i = 0; i < named.size(); ++i) {
            table.entries[i].device = named[i];
            table.entries[i].key = named[i];
        }
    }
    return table;
}

namespace {

void Merge(std::vector<int>& into, const std::vector<int>& more) {
    into.insert(into.end(), more.begin(), more.end());
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
}

int NumberOf(std::size_t index) { return static_cast<int>(index) + 1; }

void Take(PortEntry& entry, const PortChange& change, const std::string& key) {
    entry = PortEntry{change.device, key, true, {}};
}

}  // namespace

std::vector<int> ApplyPortChange(LivePortTable& table, const PortChange& change) {
    auto& entries = table.entries;
    switch (change.kind) {
        case PortChange::Kind::Held:
            table.held = change.port;
            return {};
        case PortChange::Kind::Released: {
            table.held = 0;
            std::vector<int> changed;
            // What waited for the release has its own number back first;
            // then what waited for a number has its turn.
            std::vector<PortChange> waiting;
            waiting.swap(table.waitingForRelease);
            waiting.insert(waiting.end(), table.waiting.begin(), table.waiting.end());
            table.waiting.clear();
            for (const PortChange& arrival : waiting)
                Merge(changed, ApplyPortChange(table, arrival));
            return changed;
        }
        case PortChange::Kind::Departed: {
            const auto same = [&](const PortChange& w) { return w.device == change.device; };
            std::erase_if(table.waiting, same);
            std::erase_if(table.waitingForRelease, same);
            std::vector<int> changed;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                PortEntry& entry = entries[i];
                if (!entry.present || entry.device != change.device) continue;
                entry.present = false;
                entry.reason = change.reason.empty() ? change.device + " went away" : change.reason;
                changed.push_back(NumberOf(i));
                // A device left without a number gets this one; the held
                // port's adapter waits for its own.
                if (!table.fixed && NumberOf(i) != table.held && !table.waiting.empty()) {
                    const PortChange next = table.waiting.front();
                    table.waiting.erase(table.waiting.begin());
                    Take(entry, next, next.key.empty() ? next.device : next.key);
                }
            }
            return changed;
        }
        case PortChange::Kind::Arrived:
            break;
    }

    const std::string key = change.key.empty() ? change.device : change.key;
    for (const PortEntry& entry : entries) {
        if (entry.present && entry.device == change.device) return {};  // known already
    }
    // Its own number, if it had one and nobody took it.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PortEntry& entry = entries[i];
        if (entry.present || entry.device.empty()) continue;
        if (table.fixed ? entry.device != change.device : entry.key != key) continue;
        if (NumberOf(i) == table.held && entry.device != change.device) {
            // The session's port keeps the name it was opened under.
            table.waitingForRelease.push_back(change);
            return {};
        }
        Take(entry, change, key);
        return {NumberOf(i)};
    }
    if (table.fixed) return {};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].device.empty()) {
            Take(entries[i], change, key);
            return {NumberOf(i)};
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].present && NumberOf(i) != table.held) {
            Take(entries[i], change, key);
            return {NumberOf(i)};
        }
    }
    table.waiting.push_back(change);
    return {};
}

}  // namespace scomm

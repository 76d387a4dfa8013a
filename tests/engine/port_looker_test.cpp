// Ports looked at on threads of their own: a slow port holds up neither the
// caller nor the other ports, a newer request voids an older look, and the
// looker waits for the looks under way before it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "port_looker.h"

namespace {

using namespace std::chrono_literals;
using vizor::PortLooker;
using vizor::PortProbe;

// A gate a look waits at until the test opens it.
class Gate {
public:
    void Wait() {
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [&] { return m_open; });
    }
    void Open() {
        {
            const std::lock_guard hold(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Counts the looker's wake calls; waits for the next ones with a deadline.
class Wakes {
public:
    std::function<void()> Callback() {
        return [this] {
            {
                const std::lock_guard hold(m_lock);
                ++m_count;
            }
            m_changed.notify_all();
        };
    }
    // Takes results until `ports` have all been seen, or fails saying which
    // were still missing.
    std::vector<PortProbe> TakeUntil(PortLooker& looker, std::set<int> ports) {
        std::vector<PortProbe> taken;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            std::unique_lock hold(m_lock);
            // Counted before the take: a wake after it is not missed.
            const int seen = m_count;
            hold.unlock();
            for (PortProbe& probe : looker.Take()) {
                ports.erase(probe.port);
                taken.push_back(std::move(probe));
            }
            if (ports.empty()) return taken;
            hold.lock();
            if (!m_changed.wait_until(hold, deadline, [&] { return m_count != seen; })) {
                std::string missing;
                for (int port : ports) missing += " " + std::to_string(port);
                ADD_FAILURE() << "no look ended within 10 s for port(s)" << missing;
                return taken;
            }
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_count = 0;
};

PortProbe Found(int port, bool opened) {
    PortProbe probe;
    probe.port = port;
    probe.device = "/dev/port" + std::to_string(port);
    probe.opened = opened;
    probe.reason = opened ? "" : "busy";
    return probe;
}

TEST(PortLooker, ASlowPortHoldsUpNeitherTheCallerNorTheOtherPorts) {
    Gate slowOpen;
    Wakes wakes;
    PortLooker looker(
        3,
        [&](int port) {
            if (port == 2) slowOpen.Wait();
            return Found(port, true);
        },
        wakes.Callback());
    const auto asked = std::chrono::steady_clock::now();
    for (int port = 1; port <= 3; ++port) looker.Request(port);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "a request waited for its look";

    const std::vector<PortProbe> first = wakes.TakeUntil(looker, {1, 3});
    ASSERT_EQ(first.size(), 2u);
    for (const PortProbe& probe : first) {
        EXPECT_NE(probe.port, 2);
        EXPECT_TRUE(probe.opened);
        EXPECT_FALSE(probe.looking);
        EXPECT_FALSE(looker.Looking(probe.port));
    }
    EXPECT_TRUE(looker.Looking(2)) << "the slow port's look has not ended";

    slowOpen.Open();
    const std::vector<PortProbe> second = wakes.TakeUntil(looker, {2});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].device, "/dev/port2");
    EXPECT_FALSE(looker.Looking(2));
}

TEST(PortLooker, ANewerRequestVoidsTheLookUnderWay) {
    Gate firstLook;
    std::atomic<int> looks{0};
    Wakes wakes;
    PortLooker looker(
        1,
        [&](int port) {
            // The first look finds the device there; the one asked after
            // it, once the device went, does not.
            const bool first = looks.fetch_add(1) == 0;
            if (first) firstLook.Wait();
            return Found(port, first);
        },
        wakes.Callback());
    looker.Request(1);
    while (looks.load() == 0) std::this_thread::sleep_for(1ms);
    looker.Request(1, "the adapter was unplugged");
    firstLook.Open();

    const std::vector<PortProbe> taken = wakes.TakeUntil(looker, {1});
    ASSERT_EQ(taken.size(), 1u) << "the void look's result was given too";
    EXPECT_FALSE(taken[0].opened);
    EXPECT_EQ(taken[0].reason, "the adapter was unplugged");
    EXPECT_EQ(looks.load(), 2);
    EXPECT_TRUE(looker.Take().empty());
    EXPECT_FALSE(looker.Looking(1));
}

TEST(PortLooker, GoingAwayWaitsForTheLooksUnderWay) {
    std::atomic<bool> closedAgain{false};
    std::atomic<bool> started{false};
    {
        PortLooker looker(
            2,
            [&](int port) {
                started = true;
                std::this_thread::sleep_for(100ms);  // the device held open
                closedAgain = true;
                return Found(port, true);
            },
            [] {});
        looker.Request(2);
        while (!started.load()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(closedAgain.load()) << "the looker went while a look held a device open";
}

}  // namespace

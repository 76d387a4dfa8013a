// The watcher on VIZOR_PORTS names: links to pseudo-terminals made and
// removed in a folder, one of them in a folder made only later.
#include "port_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using scomm::PortChange;

namespace {

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    }
    ~Pty() { Close(); }
    void Close() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

// Waits for the watcher's descriptor and takes its changes, until some
// come or `ms` pass.
std::vector<PortChange> NextChanges(scomm::PortWatcher& watcher, int ms = 5000) {
    pollfd fd{watcher.Fd(), POLLIN, 0};
    for (;;) {
        if (::poll(&fd, 1, ms) <= 0) return {};
        std::vector<PortChange> changes = watcher.Changes();
        if (!changes.empty()) return changes;
    }
}

PortChange Arrival(const std::string& name) {
    return PortChange{PortChange::Kind::Arrived, name, name, 0, {}};
}
PortChange Departure(const std::string& name) {
    return PortChange{PortChange::Kind::Departed, name, {}, 0, name + " went away"};
}

TEST(PortWatcher, NamedLinksAppearAndGo) {
    char pattern[] = "/tmp/vizor-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const std::string a = (folder / "a").string();
    const std::string b = (folder / "later" / "b").string();
    Pty first, second;
    ASSERT_FALSE(first.slave.empty());
    fs::create_symlink(first.slave, a);

    scomm::PortWatchOptions options;
    options.fixed = true;
    options.named = {a, "", b};
    scomm::PortWatcher watcher(options);
    ASSERT_GE(watcher.Fd(), 0);
    EXPECT_EQ(watcher.Problem(), "");
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{Arrival(a)}) << "what is there at first";
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{}) << "and nothing twice";

    // The folder of b is made first, the link in it then.
    fs::create_directory(folder / "later");
    (void)NextChanges(watcher, 200);
    fs::create_symlink(second.slave, b);
    EXPECT_EQ(NextChanges(watcher), std::vector<PortChange>{Arrival(b)});

    fs::remove(a);
    EXPECT_EQ(NextChanges(watcher), std::vector<PortChange>{Departure(a)});

    // The device behind a link goes while the link stays.
    second.Close();
    EXPECT_EQ(NextChanges(watcher), std::vector<PortChange>{Departure(b)});
    fs::remove_all(folder);
}

// Without udev the watcher sees the kernel's nodes come and go in the
// device folder. The kernel takes a node away before its /sys/class/tty
// entry, so the look that the node's removal wakes still finds the entry:
// the node alone must decide, or the departure is lost for good.
TEST(PortWatcher, WithoutUdevANodeThatGoesIsADeparture) {
    char pattern[] = "/tmp/vizor-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path sys = root / "sys", dev = root / "dev";
    fs::create_directories(sys / "ttyUSB7");
    fs::create_directories(dev);
    fs::create_directory_symlink(root, sys / "ttyUSB7" / "device");  // any folder will do
    const std::string node = (dev / "ttyUSB7").string();
    { std::ofstream(node).put('\n'); }

    scomm::PortWatchOptions options;
    options.sysClassTty = sys.string();
    options.devDir = dev.string();
    options.procConsoles = (root / "no-consoles").string();
    options.udevControl = (root / "no-udev").string();
    scomm::PortWatcher watcher(options);
    ASSERT_GE(watcher.Fd(), 0);
    EXPECT_EQ(watcher.Problem(), "udev is not running: watching " + dev.string() + " instead");
    const PortChange arrived{PortChange::Kind::Arrived, node, node, 0, {}};
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{arrived});

    fs::remove(node);  // the sysfs entry lingers
    const PortChange departed{PortChange::Kind::Departed, node, {}, 0, node + " was unplugged"};
    EXPECT_EQ(NextChanges(watcher), std::vector<PortChange>{departed});
    fs::remove_all(sys / "ttyUSB7");
    EXPECT_EQ(NextChanges(watcher, 600), std::vector<PortChange>{}) << "and it goes only once";
    fs::remove_all(root);
}

}  // namespace

// The watcher on VIZOR_PORTS names: links to pseudo-terminals made,
// removed and pointed elsewhere in a folder, one of them in a folder made
// only later; and the machine's own devices from a fake sysfs tree, as
// udev lays out an adapter with two ports.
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

namespace scomm {
// Readable failures: "+/dev/ttyUSB1 (usb-...)", "-/dev/ttyUSB1 (why)".
void PrintTo(const PortChange& change, std::ostream* out) {
    *out << (change.kind == PortChange::Kind::Arrived ? "+" : "-") << change.device << " ("
         << (change.kind == PortChange::Kind::Arrived ? change.key : change.reason) << ")";
}
}  // namespace scomm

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

// udev re-points a by-id name that two identical adapters share: the name
// stays, the device behind it changes.
TEST(PortWatcher, ANamedLinkPointedAtAnotherDeviceDepartsAndArrives) {
    char pattern[] = "/tmp/vizor-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const std::string a = (folder / "a").string();
    Pty first, second;
    ASSERT_FALSE(second.slave.empty());
    fs::create_symlink(first.slave, a);

    scomm::PortWatchOptions options;
    options.fixed = true;
    options.named = {a};
    scomm::PortWatcher watcher(options);
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{Arrival(a)});

    // As udev does it: a new link renamed over the old one.
    fs::create_symlink(second.slave, folder / ".a.tmp");
    fs::rename(folder / ".a.tmp", a);
    PortChange gone = Departure(a);
    gone.reason = a + " now leads to another device";
    EXPECT_EQ(NextChanges(watcher), (std::vector<PortChange>{gone, Arrival(a)}));
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{}) << "and nothing twice";
    fs::remove_all(folder);
}

// /sys, /dev and udev's database as the kernel and udev lay them out,
// under a test folder.
class FakeUdevMachine : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vizor-watch-sys-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "sys" / "class" / "tty");
        fs::create_directories(root / "dev" / "serial" / "by-id");
        fs::create_directories(root / "udev" / "data");
        std::ofstream(root / "udev" / "control").put('\0');
        options.sysRoot = (root / "sys").string();
        options.sysClassTty = (root / "sys" / "class" / "tty").string();
        options.devDir = (root / "dev").string();
        options.procConsoles = (root / "consoles").string();
        options.udevControl = (root / "udev" / "control").string();
        options.udevData = (root / "udev" / "data").string();
    }
    void TearDown() override { fs::remove_all(root); }

    // The kernel's part: the tty in sysfs (port `port` of one two-port USB
    // adapter) and its node.
    void AddKernelDevice(const std::string& name, int minor, int port) {
        const fs::path usb = root / "sys" / "devices" / "usb1" / "1-1";
        const fs::path tty = usb / ("1-1:1." + std::to_string(port)) / name;
        fs::create_directories(tty);
        std::ofstream(usb / "idVendor") << "0403\n";
        std::ofstream(usb / "idProduct") << "6010\n";
        std::ofstream(usb / "serial") << "FT2P0001\n";
        const fs::path entry = root / "sys" / "class" / "tty" / name;
        fs::create_directories(entry);
        fs::create_directory_symlink(tty, entry / "device");
        std::ofstream(entry / "dev") << "188:" << minor << "\n";
        std::ofstream(root / "dev" / name).put('\0');
    }
    // udev's part, once its rules ran: the by-id link, then the database
    // entry that marks the device initialised.
    std::string AddUdevLink(const std::string& name, int port) {
        const std::string link = "usb-FTDI_Dual_RS232_FT2P0001-if0" + std::to_string(port) + "-port0";
        fs::create_symlink("../../" + name, root / "dev" / "serial" / "by-id" / link);
        return (root / "dev" / "serial" / "by-id" / link).string();
    }
    void MarkInitialised(int minor) {
        std::ofstream(root / "udev" / "data" / ("c188:" + std::to_string(minor))) << "I:1\n";
    }
    std::string Dev(const std::string& name) const { return (root / "dev" / name).string(); }

    fs::path root;
    scomm::PortWatchOptions options;
};

TEST_F(FakeUdevMachine, ADeviceIsListedOnceUdevInitialisedItAndKeepsItsKey) {
    // The first port's event comes while udev is still at the second one.
    AddKernelDevice("ttyUSB0", 0, 0);
    const std::string link0 = AddUdevLink("ttyUSB0", 0);
    MarkInitialised(0);
    AddKernelDevice("ttyUSB1", 1, 1);

    scomm::PortWatcher watcher(options);
    scomm::LivePortTable table = scomm::NewLivePortTable({}, false);
    const auto apply = [&](const std::vector<PortChange>& changes) {
        for (const PortChange& change : changes) (void)scomm::ApplyPortChange(table, change);
    };
    std::vector<PortChange> changes = watcher.Changes();
    EXPECT_EQ(changes, (std::vector<PortChange>{{PortChange::Kind::Arrived, Dev("ttyUSB0"), link0, 0, {}}}))
        << "a device udev has not initialised is not listed yet";
    apply(changes);

    const std::string link1 = AddUdevLink("ttyUSB1", 1);
    MarkInitialised(1);
    changes = watcher.Changes();
    EXPECT_EQ(changes, (std::vector<PortChange>{{PortChange::Kind::Arrived, Dev("ttyUSB1"), link1, 0, {}}}));
    apply(changes);

    // The link is away for a moment (udev remakes it on a change event):
    // the device is still the same adapter.
    fs::remove(link0);
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{}) << "an unreadable identity keeps the earlier key";
    AddUdevLink("ttyUSB0", 0);
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{});

    EXPECT_EQ(table.entries[0], (scomm::PortEntry{Dev("ttyUSB0"), link0, true, {}}));
    EXPECT_EQ(table.entries[1], (scomm::PortEntry{Dev("ttyUSB1"), link1, true, {}}));
    EXPECT_EQ(table.entries[2].device, "") << "no ghost entry";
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

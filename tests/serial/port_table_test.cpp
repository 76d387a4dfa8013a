// The port table from VIZOR_PORTS and from a made-up /sys/class/tty; the
// holders of a port from a made-up /proc.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scomm.h"

namespace {
// The directory whose listing fails at its end, as the kernel's listing of
// /proc/PID/fd does (ENOENT) once PID has exited meanwhile; "" for none.
std::string g_vanishingDir;

bool IsVanishing(DIR* dir) {
    if (g_vanishingDir.empty()) return false;
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir));
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
    return length > 0 && std::string(path, static_cast<std::size_t>(length)) == g_vanishingDir;
}
}  // namespace

// A plain directory never fails its listing half-way, so this program's own
// readdir (found before the C library's) does it for the marked one.
extern "C" struct dirent* readdir(DIR* dir) {
    using Readdir = struct dirent* (*)(DIR*);
    static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    errno = 0;
    struct dirent* entry = real(dir);
    if (entry == nullptr && errno == 0 && IsVanishing(dir)) errno = ENOENT;
    return entry;
}

namespace {

namespace fs = std::filesystem;
using scomm::BuildPortTable;
using scomm::PortTable;

// A throw-away sysfs: class/tty/<name> entries whose `device` links point
// into devices/, as the kernel lays them out; dev/ stays empty.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vizor-sysfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(ClassTty());
        fs::create_directories(root / "devices");
        fs::create_directories(DevDir());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::string ClassTty() const { return (root / "class" / "tty").string(); }
    // This tree's /proc/consoles (absent unless a test writes it).
    std::string Consoles() const { return (root / "consoles").string(); }
    std::string DevDir() const { return (root / "dev").string(); }

    // withDevice: hardware (a `device` link); type: the serial-core type
    // attribute, or -1 for none.
    void AddNode(const std::string& name, bool withDevice, int type = -1) {
        const fs::path node = fs::path(ClassTty()) / name;
        fs::create_directories(node);
        if (withDevice) {
            const fs::path target = root / "devices" / name;
            fs::create_directories(target);
            fs::create_directory_symlink(target, node / "device");
        }
        if (type >= 0) {
            std::ofstream(node / "type") << type << "\n";
        }
    }

    PortTable Expect(std::initializer_list<const char*> names) const {
        PortTable table;
        std::size_t i = 0;
        for (const char* name : names) {
            table[i++] = *name ? DevDir() + "/" + name : std::string();
        }
        return table;
    }

    fs::path root;
};

TEST_F(FakeSysfs, OnBoardPortsWithHardwareFirstThenAdaptersEachByNumber) {
    AddNode("ttyUSB1", true);
    AddNode("ttyACM0", true);
    AddNode("ttyUSB0", true);
    AddNode("ttyS10", true, 4);
    AddNode("ttyS0", true, 4);
    AddNode("ttyS1", true, 0);     // registered, but no UART behind it
    AddNode("ttyS2", false, 4);    // no device
    AddNode("ttyS3", true, 1);
    AddNode("ttyS4", true);        // no type and no node to ask: unknown
    AddNode("ttyAMA0", true, 32);
    AddNode("tty0", false);
    AddNode("tty1", true);
    AddNode("ttyprintk", false);
    AddNode("console", false);
    AddNode("ttySAC0", true, 4);   // not a kind this tool numbers
    AddNode("ttyUSBx", true);

    EXPECT_EQ(BuildPortTable(nullptr, ClassTty(), DevDir(), Consoles()),
              Expect({"ttyS0", "ttyS3", "ttyS10", "ttyAMA0", "ttyUSB0", "ttyUSB1", "ttyACM0", ""}));
}

TEST_F(FakeSysfs, OnlyTheFirstEightDevicesGetNumbers) {
    for (int n = 0; n < 12; ++n) {
        AddNode("ttyUSB" + std::to_string(n), true);
    }
    AddNode("ttyACM0", true);
    EXPECT_EQ(BuildPortTable(nullptr, ClassTty(), DevDir(), Consoles()),
              Expect({"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyUSB5", "ttyUSB6",
                      "ttyUSB7"}));
}

TEST_F(FakeSysfs, NoDevicesOrNoSysfsGivesAnEmptyTable) {
    AddNode("ttyS0", true, 0);
    AddNode("tty5", false);
    EXPECT_EQ(BuildPortTable(nullptr, ClassTty(), DevDir(), Consoles()), PortTable{});
    EXPECT_EQ(BuildPortTable(nullptr, (root / "missing").string(), DevDir(), Consoles()), PortTable{});
}

TEST_F(FakeSysfs, VizorPortsReplacesWhatSysfsFinds) {
    AddNode("ttyUSB0", true);
    EXPECT_EQ(BuildPortTable("/dev/ttyS9", ClassTty(), DevDir()),
              (PortTable{"/dev/ttyS9", "", "", "", "", "", "", ""}));
    EXPECT_EQ(BuildPortTable("", ClassTty(), DevDir()), PortTable{});
}

TEST(VizorPorts, EntriesInOrderEmptyOnesLeaveTheNumberFree) {
    struct Case {
        const char* env;
        PortTable table;
    };
    // VIZOR_PORTS, resulting table
    const Case cases[] = {
        {"/dev/ttyUSB0", {"/dev/ttyUSB0", "", "", "", "", "", "", ""}},
        {"/dev/a:/dev/b", {"/dev/a", "/dev/b", "", "", "", "", "", ""}},
        {":/dev/b", {"", "/dev/b", "", "", "", "", "", ""}},
        {"/dev/a::/dev/c:", {"/dev/a", "", "/dev/c", "", "", "", "", ""}},
        {"1:2:3:4:5:6:7:8", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"1:2:3:4:5:6:7:8:9:10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {":::::::/dev/h", {"", "", "", "", "", "", "", "/dev/h"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildPortTable(c.env, "/nonexistent", "/dev"), c.table) << '"' << c.env << '"';
    }
}

// Which devices are an active system console, from console/active (tty0
// followed to the virtual terminal it names) and /proc/consoles.
TEST_F(FakeSysfs, ActiveConsolesFromSysfsAndProc) {
    struct Case {
        const char* name;
        const char* active;      // console/active, nullptr: no file
        const char* tty0Active;  // tty0/active, nullptr: no file
        const char* procConsoles;
        std::vector<std::string> consoles;
    };
    // what the files say, the consoles found
    const std::vector<Case> cases = {
        {"a serial console beside the screen", "tty0 ttyS0\n", "tty1\n", nullptr,
         {"tty1", "tty0", "ttyS0"}},
        {"a board's serial console", "ttyAMA0\n", nullptr, nullptr, {"ttyAMA0"}},
        {"only /proc/consoles says it", nullptr, nullptr,
         "ttyS1                -W- (EC p a)    4:65\nnetcon0              -W- (E  p  )\n",
         {"ttyS1", "netcon0"}},
        {"both, once each", "ttyS0\n", nullptr, "ttyS0                -W- (EC p a)    4:64\n",
         {"ttyS0"}},
        {"no console known", nullptr, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fs::path(ClassTty()) / "console");
        fs::remove_all(fs::path(ClassTty()) / "tty0");
        fs::remove(Consoles());
        if (c.active) {
            fs::create_directories(fs::path(ClassTty()) / "console");
            std::ofstream(fs::path(ClassTty()) / "console" / "active") << c.active;
        }
        if (c.tty0Active) {
            fs::create_directories(fs::path(ClassTty()) / "tty0");
            std::ofstream(fs::path(ClassTty()) / "tty0" / "active") << c.tty0Active;
        }
        if (c.procConsoles) std::ofstream(Consoles()) << c.procConsoles;
        EXPECT_EQ(scomm::ActiveConsoles(ClassTty(), Consoles()), c.consoles);
    }
}

// The console is left out of the default table and named as left out;
// VIZOR_PORTS can still name it on purpose.
TEST_F(FakeSysfs, TheConsoleIsNoPortUnlessNamed) {
    AddNode("ttyS0", true, 4);
    AddNode("ttyS1", true, 4);
    AddNode("ttyUSB0", true);
    fs::create_directories(fs::path(ClassTty()) / "console");
    std::ofstream(fs::path(ClassTty()) / "console" / "active") << "ttyS0\n";
    std::vector<std::string> leftOut;
    EXPECT_EQ(BuildPortTable(nullptr, ClassTty(), DevDir(), Consoles(), &leftOut),
              Expect({"ttyS1", "ttyUSB0"}));
    EXPECT_EQ(leftOut, std::vector<std::string>{DevDir() + "/ttyS0"});
    leftOut.clear();
    const std::string named = DevDir() + "/ttyS0";
    EXPECT_EQ(BuildPortTable(named.c_str(), ClassTty(), DevDir(), Consoles(), &leftOut)[0], named);
    EXPECT_TRUE(leftOut.empty());
}

// Who holds a port, from a /proc where processes come and go: one that
// ended before its descriptors were listed, or while they were, is no
// holder, and nothing of it stops the walk or escapes as an exception.
TEST_F(FakeSysfs, PortHoldersFromAProcWhereProcessesComeAndGo) {
    const fs::path proc = root / "proc";
    const auto process = [&](const std::string& pid, const char* comm) {
        fs::create_directories(proc / pid / "fd");
        if (comm) std::ofstream(proc / pid / "comm") << comm << "\n";
        return proc / pid / "fd";
    };
    // "/dev/null" stands for the port, "/dev/zero" for any other device.
    fs::create_symlink("/dev/null", process("100", "minicom") / "3");
    fs::create_symlink("/dev/zero", process("101", "bash") / "0");
    fs::create_symlink("/dev/null", process("102", nullptr) / "5");  // no name
    fs::remove(process("200", "gone"));  // ended: its fd folder is no more
    fs::create_directories(proc / "201");
    fs::create_directory_symlink(root / "nowhere", proc / "201" / "fd");
    const fs::path dangling = process("202", "closing");
    fs::create_symlink(root / "deleted-file", dangling / "4");
    fs::create_symlink("/dev/null", dangling / "5");
    // Its listing fails after the entries are read: it ended in between.
    g_vanishingDir = process("203", "ending").string();
    fs::create_symlink("/dev/zero", fs::path(g_vanishingDir) / "1");
    // Another user's: no listing at all (for all but root).
    const fs::path locked = process("204", "other");
    fs::permissions(locked, fs::perms::none);
    fs::create_directories(proc / "self");
    std::ofstream(proc / "300") << "a file, not a process\n";

    std::string holders;
    EXPECT_NO_THROW(holders = scomm::PortHolders("/dev/null", proc.string()));
    g_vanishingDir.clear();
    fs::permissions(locked, fs::perms::owner_all);
    std::vector<std::string> named;
    std::istringstream list(holders);
    for (std::string name; std::getline(list >> std::ws, name, ',');) named.push_back(name);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named,
              (std::vector<std::string>{"closing (pid 202)", "minicom (pid 100)", "pid 102"}))
        << holders;

    EXPECT_EQ(scomm::PortHolders("/dev/null", (root / "no-proc").string()), "");
    EXPECT_EQ(scomm::PortHolders((root / "no-device").string(), proc.string()), "");
}

}  // namespace

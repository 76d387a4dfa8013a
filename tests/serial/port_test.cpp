// The port operations on pseudo-terminal pairs: the test holds the master,
// the layer opens the slave as it would open a serial device.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scomm.h"

namespace {

using scomm::TComm;
using namespace std::chrono_literals;

constexpr const char* kInvalid = "Device identifier is invalid or unsupported";

class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
            ::ptsname_r(master_, name, sizeof name) == 0) {
            slave_ = name;
        }
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return master_ >= 0 && !slave_.empty(); }
    int Master() const { return master_; }
    const std::string& Slave() const { return slave_; }
    void CloseMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }
    void Send(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Whatever the slave side wrote, up to `count` bytes, waiting at most
    // `limit` for each piece.
    std::string Receive(std::size_t count, std::chrono::milliseconds limit = 10s) const {
        std::string got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// COM1 and COM2 are pseudo-terminals, COM3 has no device, COM4 a path that
// does not exist, COM5 a device that is no terminal; COM6 to COM8 are free.
// The table is built once per process, so it is set before any test runs.
class PortTableEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(com1.Ok() && com2.Ok()) << "no pseudo-terminals";
        const std::string ports =
            com1.Slave() + ":" + com2.Slave() + "::/nonexistent/ttyVIZOR:/dev/null";
        ASSERT_EQ(::setenv("VIZOR_PORTS", ports.c_str(), 1), 0);
    }
    Pty com1;
    Pty com2;
};

PortTableEnvironment* const g_ports = static_cast<PortTableEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new PortTableEnvironment));

int CountOpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

bool Open(TComm& comm, int32_t port) {
    scomm::CommSetDefaults(comm, port);
    return scomm::CommOpen(comm);
}

bool OpenDevice(TComm& comm, const std::string& path, uint8_t baudIndex = 11) {
    scomm::CommSetDefaults(comm, 1);
    comm.BaudIndex = baudIndex;
    return scomm::CommOpenDevice(comm, path);
}

bool WaitForWaiting(TComm& comm, int32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (scomm::CommBytesWaiting(comm) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// True once thread `tid` of this process sleeps in the kernel (blocked in
// its read) rather than running.
bool WaitUntilSleeping(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Runs CommRead on a thread of its own, so a read that never returns shows
// up as a failed wait instead of a hung test.
struct BackgroundRead {
    BackgroundRead(TComm& comm, std::size_t count) : buffer(count, '\0') {
        auto done = std::make_shared<std::promise<void>>();
        finished = done->get_future();
        std::promise<pid_t> started;
        auto tidFuture = started.get_future();
        std::thread([&comm, this, done, started = std::move(started)]() mutable {
            started.set_value(::gettid());
            scomm::CommRead(comm, reinterpret_cast<uint8_t*>(buffer.data()),
                            static_cast<uint16_t>(buffer.size()));
            done->set_value();
        }).detach();
        tid = tidFuture.get();
    }
    bool Finished() { return finished.wait_for(10s) == std::future_status::ready; }

    std::string buffer;
    std::future<void> finished;
    pid_t tid = 0;
};

TEST(PortTable, TheEnvironmentNamesTheDevices) {
    EXPECT_EQ(scomm::PortDevicePath(1), g_ports->com1.Slave());
    EXPECT_EQ(scomm::PortDevicePath(2), g_ports->com2.Slave());
    EXPECT_EQ(scomm::PortDevicePath(3), "");
    EXPECT_EQ(scomm::PortDevicePath(4), "/nonexistent/ttyVIZOR");
    EXPECT_EQ(scomm::PortDevicePath(5), "/dev/null");
    EXPECT_EQ(scomm::PortDevicePath(8), "");
    EXPECT_EQ(scomm::PortDevicePath(0), "");
    EXPECT_EQ(scomm::PortDevicePath(9), "");
    EXPECT_EQ(scomm::PortDevicePath(-1), "");
}

TEST(CommOpen, SecondRecordOnAHeldPortIsRefused) {
    TComm first;
    TComm second;
    ASSERT_TRUE(Open(first, 1)) << first.LastError << " / " << first.OsError;
    EXPECT_GE(first.Handle, 0);
    EXPECT_EQ(first.LastError, "");

    EXPECT_FALSE(Open(second, 1));
    EXPECT_EQ(second.Handle, -1);
    EXPECT_EQ(second.LastError, kInvalid);
    EXPECT_TRUE(second.OsErrno == EWOULDBLOCK || second.OsErrno == EBUSY) << second.OsError;
    EXPECT_NE(scomm::DescribeOpenFailure(second).find("another program holds the port"),
              std::string::npos)
        << scomm::DescribeOpenFailure(second);
    // ... and who: here, this very process.
    std::string self;
    std::ifstream("/proc/self/comm") >> self;
    EXPECT_NE(scomm::DescribeOpenFailure(second).find(": close " + self + " (pid " +
                                                      std::to_string(::getpid()) + ")"),
              std::string::npos)
        << scomm::DescribeOpenFailure(second);
    // The refused opener leaves the holder's exclusive mode in place.
    int exclusive = 0;
    ASSERT_EQ(ioctl(first.Handle, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    // The other port is not affected, and the first one is free once closed.
    TComm other;
    EXPECT_TRUE(Open(other, 2)) << other.OsError;
    scomm::CommClose(first);
    EXPECT_TRUE(Open(second, 1)) << second.OsError;
}

TEST(CommOpen, OpenRecordIsClosedAndOpenedAgain) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1));
    const int descriptors = CountOpenDescriptors();
    // Were the record not closed first, its own lock would refuse the open.
    ASSERT_TRUE(scomm::CommOpen(comm)) << comm.OsError;
    EXPECT_GE(comm.Handle, 0);
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

TEST(CommClose, ClosingTwiceOrClosedIsHarmless) {
    TComm comm;
    scomm::CommSetDefaults(comm, 1);
    scomm::CommClose(comm);
    EXPECT_EQ(comm.Handle, -1);
    ASSERT_TRUE(scomm::CommOpen(comm));
    scomm::CommClose(comm);
    EXPECT_EQ(comm.Handle, -1);
    scomm::CommClose(comm);
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.LastError, "");
}

TEST(CommClose, FailedCloseStillLeavesTheRecordClosed) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1));
    ::close(comm.Handle);  // taken away behind the record's back
    scomm::CommClose(comm);
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.LastError, "can't close the comm !!");
}

TEST(CommClose, DefaultsAndDestructorReleaseAnOpenDevice) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1));
    scomm::CommSetDefaults(comm, 1);
    EXPECT_EQ(comm.Handle, -1);
    TComm probe;
    EXPECT_TRUE(Open(probe, 1)) << "CommSetDefaults left the device held: " << probe.OsError;
    scomm::CommClose(probe);

    {
        TComm scoped;
        ASSERT_TRUE(Open(scoped, 1));
    }
    EXPECT_TRUE(Open(probe, 1)) << "the destructor left the device held: " << probe.OsError;
}

TEST(CommOpen, FailuresSayWhyAndKeepTheRecordClosed) {
    TComm comm;

    EXPECT_FALSE(Open(comm, 3));
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.LastError, kInvalid);
    EXPECT_EQ(comm.OsError, "no device is configured for COM3");
    EXPECT_NE(scomm::DescribeOpenFailure(comm).find("no device"), std::string::npos);

    EXPECT_FALSE(Open(comm, 9));
    EXPECT_EQ(comm.LastError, kInvalid);
    EXPECT_EQ(comm.OsError, "no device is configured for COM9");

    EXPECT_FALSE(Open(comm, 4));
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.LastError, kInvalid);
    EXPECT_EQ(comm.OsErrno, ENOENT);
    EXPECT_EQ(comm.OsError.rfind("open /nonexistent/ttyVIZOR: ", 0), 0u) << comm.OsError;
    EXPECT_NE(scomm::DescribeOpenFailure(comm).find("not present"), std::string::npos);

    // A device that opens but has no line settings is given back.
    EXPECT_FALSE(Open(comm, 5));
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.LastError.rfind("Cannot read the line settings: ", 0), 0u) << comm.LastError;
    EXPECT_EQ(comm.OsErrno, ENOTTY);
    EXPECT_EQ(comm.OsError.rfind("TCGETS2 /dev/null: ", 0), 0u) << comm.OsError;
}

TEST(CommOpen, FailedOpensLeakNoDescriptor) {
    TComm holder;
    ASSERT_TRUE(Open(holder, 2));
    // A file of this test's own, so no earlier test can hold its lock: it
    // opens and locks, then has no line settings.
    char notATerminal[] = "/tmp/vizor-not-a-tty-XXXXXX";
    const int file = ::mkstemp(notATerminal);
    ASSERT_GE(file, 0);
    ::close(file);

    const int before = CountOpenDescriptors();
    TComm comm;
    for (int round = 0; round < 20; ++round) {
        for (const int32_t port : {2, 3, 4, 5}) {
            EXPECT_FALSE(Open(comm, port)) << port;
        }
        EXPECT_FALSE(scomm::CommOpenDevice(comm, notATerminal));
        EXPECT_EQ(comm.LastError.rfind("Cannot read the line settings: ", 0), 0u) << comm.LastError;
    }
    EXPECT_EQ(CountOpenDescriptors(), before);
    ::unlink(notATerminal);
}

// The slave side's line settings, read or written through a descriptor of
// the test's own.
struct termios2 ReadSettings(const std::string& path) {
    struct termios2 tio {};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
    return tio;
}

// 9600 baud, 7 data bits, two stop bits, HUPCL on, CLOCAL off, canonical
// input with echo: as unlike the tool's settings as a line can be.
struct termios2 OddSettings(const std::string& path) {
    struct termios2 tio = ReadSettings(path);
    tio.c_cflag = (tio.c_cflag & ~(CBAUD | CSIZE | CLOCAL)) | BOTHER | CS7 | CSTOPB | HUPCL | CREAD;
    tio.c_ispeed = tio.c_ospeed = 9600;
    tio.c_iflag = ICRNL | IXON;
    tio.c_lflag = ICANON | ECHO | ISIG;
    tio.c_oflag = OPOST | ONLCR;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, TCSETS2, &tio), 0);
    ::close(fd);
    return ReadSettings(path);  // as the device keeps them
}

void ExpectSameSettings(const struct termios2& a, const struct termios2& b, const char* when) {
    EXPECT_EQ(a.c_cflag, b.c_cflag) << when;
    EXPECT_EQ(a.c_iflag, b.c_iflag) << when;
    EXPECT_EQ(a.c_oflag, b.c_oflag) << when;
    EXPECT_EQ(a.c_lflag, b.c_lflag) << when;
    EXPECT_EQ(a.c_ospeed, b.c_ospeed) << when;
    EXPECT_EQ(a.c_ispeed, b.c_ispeed) << when;
}

// Every way a record lets go of a device gives the device back the line
// settings it had; the probe writes none at all.
// The end of an image stopped mid-way: what was written is the device's,
// whether or not the other side has read it by the close. On a
// pseudo-terminal the bytes past the other side's 4 KiB line buffer wait in
// the kernel's hand-over buffer, which a flush at the close would empty.
TEST(CommClose, WrittenBytesReachTheOtherSideUnreadAtTheClose) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    TComm comm;
    ASSERT_TRUE(OpenDevice(comm, pty.Slave()));
    std::string written(6000, '\0');
    for (std::size_t i = 0; i < written.size(); ++i) {
        written[i] = static_cast<char>('A' + i % 26);
    }
    scomm::CommWrite(comm, reinterpret_cast<const uint8_t*>(written.data()),
                     static_cast<uint16_t>(written.size()));
    ASSERT_EQ(comm.LastError, "");
    scomm::CommClose(comm);
    EXPECT_EQ(pty.Receive(written.size(), 2s), written);
}

TEST(CommClose, TheDeviceGetsItsOwnSettingsBack) {
    const std::string path = g_ports->com2.Slave();
    struct Case {
        const char* name;
        std::function<void()> use;
    };
    // what the record does, between odd settings and the check
    const std::vector<Case> cases = {
        {"probe", [] {
             TComm comm;
             scomm::CommSetDefaults(comm, 2);
             EXPECT_TRUE(scomm::CommProbe(comm));
             EXPECT_EQ(comm.Handle, -1);
         }},
        {"open, then close", [] {
             TComm comm;
             ASSERT_TRUE(Open(comm, 2));
             EXPECT_EQ(ReadSettings(g_ports->com2.Slave()).c_ospeed, 115200u) << "configured";
             scomm::CommClose(comm);
         }},
        {"standard settings on an open record", [] {
             TComm comm;
             ASSERT_TRUE(Open(comm, 2));
             scomm::CommSetDefaults(comm, 2);
         }},
        {"the destructor", [] {
             TComm comm;
             ASSERT_TRUE(Open(comm, 2));
         }},
        {"a second record refused while the first holds it", [] {
             TComm holder;
             ASSERT_TRUE(Open(holder, 2));
             const struct termios2 held = ReadSettings(g_ports->com2.Slave());
             TComm second;
             EXPECT_FALSE(Open(second, 2));
             ExpectSameSettings(ReadSettings(g_ports->com2.Slave()), held, "the holder's");
         }},
        {"an open again on an open record", [] {
             TComm comm;
             ASSERT_TRUE(Open(comm, 2));
             ASSERT_TRUE(scomm::CommOpen(comm));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct termios2 before = OddSettings(path);
        ASSERT_EQ(before.c_ospeed, 9600u);
        c.use();
        ExpectSameSettings(ReadSettings(path), before, c.name);
    }
}

TEST(DescribeOpenFailure, NamesThePortTheCallAndWhatToDo) {
    struct Case {
        int error;
        const char* hint;  // nullptr: no hint
    };
    // errno of the failed call, expected hint
    const Case cases[] = {
        {EACCES, "dialout group"},
        {EBUSY, "another program holds the port"},
        {EWOULDBLOCK, "another program holds the port"},
        {ENOENT, "not present"},
        {ENODEV, "not present"},
        {EIO, nullptr},
    };
    for (const Case& c : cases) {
        TComm comm;
        comm.Port = 1;
        comm.OsErrno = c.error;
        comm.OsError = "open " + g_ports->com1.Slave() + ": " + std::strerror(c.error);
        const std::string line = scomm::DescribeOpenFailure(comm);
        EXPECT_EQ(line.rfind("COM1: " + comm.OsError, 0), 0u) << line;
        if (c.hint != nullptr) {
            EXPECT_NE(line.find(c.hint), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, "COM1: " + comm.OsError);
        }
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(Transfers, RawBytesBothWaysWaitingReadAndPurge) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    TComm comm;
    ASSERT_TRUE(OpenDevice(comm, pty.Slave())) << comm.LastError << " / " << comm.OsError;

    // Every byte value a cooked terminal would change or act upon.
    const std::string raw("\r\n\x00\x03\x04\x11\x13\x1a\x7f\xff\x80\x0d", 12);
    pty.Send(raw);
    ASSERT_TRUE(WaitForWaiting(comm, static_cast<int32_t>(raw.size())));
    EXPECT_EQ(scomm::CommBytesWaiting(comm), static_cast<int32_t>(raw.size()));
    std::string got(raw.size(), '?');
    scomm::CommRead(comm, reinterpret_cast<uint8_t*>(got.data()), static_cast<uint16_t>(got.size()));
    EXPECT_EQ(got, raw);
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);

    scomm::CommWrite(comm, reinterpret_cast<const uint8_t*>(raw.data()),
                     static_cast<uint16_t>(raw.size()));
    scomm::CommDrain(comm);
    EXPECT_EQ(pty.Receive(raw.size()), raw);

    pty.Send(std::string(3000, 'U'));
    ASSERT_TRUE(WaitForWaiting(comm, 3000));
    EXPECT_TRUE(scomm::CommPurge(comm));
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);
    EXPECT_EQ(comm.LastError, "");
}

TEST(Transfers, LargeWriteArrivesWhole) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    TComm comm;
    ASSERT_TRUE(OpenDevice(comm, pty.Slave()));

    std::string image(60000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<char>(i * 7 + i / 251);
    }
    // The pty buffer is far smaller: the writer must wait for the reader.
    auto received = std::async(std::launch::async, [&] { return pty.Receive(image.size()); });
    scomm::CommWrite(comm, reinterpret_cast<const uint8_t*>(image.data()),
                     static_cast<uint16_t>(image.size()));
    EXPECT_EQ(received.get(), image);
    EXPECT_EQ(comm.LastError, "");
}

TEST(Transfers, ReadCollectsPiecesAndAHangUpEndsIt) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Left alive on a failed wait: the stuck reader still uses it.
    auto* comm = new TComm;
    ASSERT_TRUE(OpenDevice(*comm, pty.Slave()));

    {
        BackgroundRead read(*comm, 7);
        pty.Send("abc");
        EXPECT_TRUE(WaitUntilSleeping(read.tid));
        pty.Send("defg");
        ASSERT_TRUE(read.Finished()) << "read did not collect both pieces";
        EXPECT_EQ(read.buffer, "abcdefg");
        EXPECT_EQ(comm->LastError, "");
    }
    EXPECT_FALSE(scomm::CommHungUp(*comm));

    // A hang-up discards unread input, so this read gets no byte at all.
    auto* read = new BackgroundRead(*comm, 10);  // kept alive if it never ends
    EXPECT_TRUE(WaitUntilSleeping(read->tid));
    pty.CloseMaster();
    ASSERT_TRUE(read->Finished()) << "a hung-up line left the read blocked";
    EXPECT_NE(comm->LastError, "");
    delete read;
    EXPECT_TRUE(scomm::CommHungUp(*comm));

    // After the hang-up nothing blocks or spins either.
    comm->LastError.clear();
    scomm::CommPurge(*comm);
    const uint8_t byte = 0x55;
    // A hung-up line says so in words (a pulled adapter's EIO), not a number.
    scomm::CommWrite(*comm, &byte, 1);
    EXPECT_EQ(comm->LastError, "the adapter was unplugged: Input/output error");
    uint8_t in = 0;
    comm->LastError.clear();
    scomm::CommRead(*comm, &in, 1);
    EXPECT_EQ(comm->LastError, "the adapter was unplugged: Input/output error");
    scomm::CommClose(*comm);
    EXPECT_EQ(comm->Handle, -1);
    EXPECT_FALSE(scomm::CommHungUp(*comm)) << "a closed record is not a lost device";
    delete comm;
}

TEST(Transfers, ClosedRecord) {
    TComm comm;
    scomm::CommSetDefaults(comm, 1);
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);
    uint8_t buffer[4] = {1, 2, 3, 4};
    scomm::CommRead(comm, buffer, sizeof buffer);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    scomm::CommPurge(comm);
    scomm::CommDrain(comm);
    EXPECT_EQ(comm.LastError, "");

    scomm::CommWrite(comm, buffer, sizeof buffer);
    EXPECT_EQ(comm.LastError, "Bad file descriptor") << "the system's words, not a number";
    EXPECT_EQ(scomm::CommErrorText(), "Bad file descriptor");
}

// A device that stops taking bytes (nobody reads the other side) ends a
// write after the stall limit; the record then counts as lost, and later
// transfers on it fail at once instead of waiting again.
// Closing such a line discards what it could not send: a serial driver's
// close would wait for that output, 30 s, on the caller's thread. (A
// pseudo-terminal's close does not wait, but what it discards never reaches
// the other side.)
TEST(Transfers, AStalledLineEndsTheWaitWithinTheLimit) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1));
    // One byte a write, as the image goes out; far more than the line holds.
    const uint8_t byte = 'S';
    std::size_t taken = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 256 * 1024 && !comm.Stalled; ++i) {
        scomm::CommWrite(comm, &byte, 1);
        taken += comm.Stalled ? 0 : 1;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(comm.Stalled);
    EXPECT_TRUE(scomm::CommLineLost(comm));
    EXPECT_EQ(comm.LastError, "the line stopped taking bytes: nothing moved for 3 s");
    EXPECT_GE(took, scomm::kStallLimit - 100ms);
    // Later writes fail at once: one that waited again would take the whole
    // limit once more, whatever the machine's load.
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) scomm::CommWrite(comm, &byte, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, scomm::kStallLimit)
        << "a write on the lost line waited again";

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(scomm::CommDrain(comm));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    start = std::chrono::steady_clock::now();
    scomm::CommClose(comm);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(g_ports->com1.Receive(taken, 200ms).size(), taken)
        << "the output the line never took was kept";

    // A fresh open starts with a clean slate.
    g_ports->com1.Receive(1024 * 1024, 200ms);
    ASSERT_TRUE(Open(comm, 1));
    EXPECT_FALSE(comm.Stalled);
    EXPECT_TRUE(scomm::CommDrain(comm));
}

// Any write or drain that fails leaves the line lost, not only a stalled or
// hung-up one: the stream must not go on as if the line had been sent.
TEST(Transfers, AFailedWriteOrDrainLosesTheLine) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    struct Case {
        const char* name;
        // the descriptor slipped under the record: the device refuses
        std::function<int()> device;
        std::function<void(TComm&)> transfer;
        const char* error;
    };
    const uint8_t byte = 'W';
    // what fails, the text it leaves
    const std::vector<Case> cases = {
        {"a write on a line opened for reading",
         [&] { return ::open(pty.Slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); },
         [&](TComm& comm) { scomm::CommWrite(comm, &byte, 1); }, "Bad file descriptor"},
        {"a drain on a device with no output queue",
         [] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); },
         [](TComm& comm) { EXPECT_FALSE(scomm::CommDrain(comm)); },
         "Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TComm comm;
        ASSERT_TRUE(OpenDevice(comm, pty.Slave()));
        const int device = c.device();
        ASSERT_GE(device, 0);
        ASSERT_EQ(::dup2(device, comm.Handle), comm.Handle);
        ::close(device);
        ASSERT_FALSE(scomm::CommLineLost(comm));
        c.transfer(comm);
        EXPECT_EQ(comm.LastError, c.error);
        EXPECT_TRUE(comm.Failed);
        EXPECT_FALSE(comm.Stalled);
        EXPECT_TRUE(scomm::CommLineLost(comm));
        // A fresh open starts with a clean slate.
        ASSERT_TRUE(OpenDevice(comm, pty.Slave()));
        EXPECT_FALSE(comm.Failed);
        EXPECT_FALSE(scomm::CommLineLost(comm));
    }
}

// A signal that comes as a wait is due, and whose handler keeps the thread
// past its deadline, does not extend the wait: the poll after it asks only
// for what is left of the deadline, which is nothing.
TEST(Transfers, ASignalLateInAWaitDoesNotExtendIt) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    struct sigaction late {};
    late.sa_handler = [](int) {
        const int savedErrno = errno;
        const auto pastTheDeadline = scomm::kStallLimit + 300ms;
        timespec left{static_cast<time_t>(pastTheDeadline.count() / 1000),
                      static_cast<long>(pastTheDeadline.count() % 1000 * 1'000'000)};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        errno = savedErrno;
    };
    sigemptyset(&late.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &late, &before), 0);

    // Left alive if the read never ends: its thread still uses them.
    auto* comm = new TComm;
    ASSERT_TRUE(OpenDevice(*comm, pty.Slave()));
    const auto start = std::chrono::steady_clock::now();
    auto* read = new BackgroundRead(*comm, 1);
    ASSERT_TRUE(WaitUntilSleeping(read->tid));
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), read->tid, SIGUSR1), 0);
    const bool finished = read->Finished();
    ::sigaction(SIGUSR1, &before, nullptr);
    ASSERT_TRUE(finished) << "the read waits past its deadline";
    EXPECT_TRUE(comm->Stalled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, scomm::kStallLimit + 2s);
    delete read;
    delete comm;
}

// A device that sends as fast as it is read cannot hold a purge: it ends
// within its bounds and says so; once the device is quiet, a purge clears
// the line and says that.
TEST(Transfers, APurgeIsBoundedAgainstAFloodingDevice) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    TComm comm;
    ASSERT_TRUE(OpenDevice(comm, pty.Slave()));
    ASSERT_EQ(::fcntl(pty.Master(), F_SETFL, O_NONBLOCK), 0);
    // Two senders, each as fast as the line takes its bytes; stopped on
    // every way out of the test.
    struct Flood {
        std::atomic<bool> on{true};
        std::vector<std::thread> senders;
        ~Flood() { Stop(); }
        void Stop() {
            on = false;
            for (std::thread& sender : senders) {
                if (sender.joinable()) sender.join();
            }
        }
    } flood;
    for (int n = 0; n < 2; ++n) {
        flood.senders.emplace_back([&] {
            const std::string noise(4096, 'N');
            while (flood.on.load()) {
                if (::write(pty.Master(), noise.data(), noise.size()) <= 0) {
                    pollfd p{pty.Master(), POLLOUT, 0};
                    ::poll(&p, 1, 10);
                }
            }
        });
    }
    ASSERT_TRUE(WaitForWaiting(comm, 1));
    const auto start = std::chrono::steady_clock::now();
    auto purge = std::async(std::launch::async, [&] { return scomm::CommPurge(comm); });
    const bool ended = purge.wait_for(10s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    flood.Stop();
    ASSERT_TRUE(ended) << "the purge went on as long as the flood";
    purge.get();  // whether it cleared the line depends on how fast the flood runs
    EXPECT_LT(took, 2s);
    EXPECT_EQ(comm.LastError, "");

    // What the flood left in the kernel comes in pieces: the line is quiet
    // once a wait for more runs out.
    do {
        EXPECT_TRUE(scomm::CommPurge(comm));
    } while (scomm::CommWaitReadable(comm, scomm::Now() + 100ms) == scomm::WaitResult::Readable);
    EXPECT_EQ(scomm::CommBytesWaiting(comm), 0);
    EXPECT_EQ(comm.LastError, "");
}

TEST(Transfers, AReadOfBytesThatNeverComeIsBounded) {
    TComm comm;
    ASSERT_TRUE(Open(comm, 1));
    g_ports->com1.Send("ab");
    uint8_t buffer[5] = {};
    const auto start = std::chrono::steady_clock::now();
    scomm::CommRead(comm, buffer, 5);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "ab");
    EXPECT_TRUE(comm.Stalled);
    EXPECT_GE(took, scomm::kStallLimit - 100ms);
    EXPECT_LT(took, scomm::kStallLimit + 2s);
}

// The port's own wait: bytes end it at once, the deadline bounds it, a
// hang-up or a closed record make it give up without spinning.
TEST(Transfers, TheWaitForBytesKeepsItsDeadline) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    TComm comm;
    ASSERT_TRUE(OpenDevice(comm, pty.Slave()));
    const auto wait = [&](std::chrono::milliseconds limit, scomm::WaitResult expected) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scomm::CommWaitReadable(comm, start + limit), expected);
        return std::chrono::steady_clock::now() - start;
    };
    const auto idle = wait(300ms, scomm::WaitResult::TimedOut);
    EXPECT_GE(idle, 295ms);
    EXPECT_LT(idle, 1s);
    std::thread sender([&] {
        std::this_thread::sleep_for(100ms);
        pty.Send("x");
    });
    const auto woken = wait(5s, scomm::WaitResult::Readable);
    sender.join();
    EXPECT_LT(woken, 2s);
    // A deadline already past ends the wait, even with a byte waiting.
    wait(0ms, scomm::WaitResult::TimedOut);
    uint8_t byte = 0;
    scomm::CommRead(comm, &byte, 1);
    pty.CloseMaster();
    EXPECT_LT(wait(5s, scomm::WaitResult::Gone), 1s) << "a hang-up ends it at once";
    scomm::CommClose(comm);
    EXPECT_LT(wait(5s, scomm::WaitResult::Gone), 1s) << "so does a closed record";
}

TEST(CommCharacterTime, StartDataParityAndStopBitsAtTheRate) {
    struct Case {
        uint8_t baud, parity, byteSize, stopBits;
        double microseconds;
    };
    // indexes, one character's wire time
    const Case cases[] = {
        {11, 2, 4, 0, 11.0 / 115200 * 1e6},  // the standard 8E1
        {11, 0, 4, 0, 10.0 / 115200 * 1e6},  // 8N1
        {6, 2, 4, 2, 12.0 / 9600 * 1e6},     // 8E2 at 9600
        {6, 0, 3, 1, 9.5 / 9600 * 1e6},      // 7N1.5
    };
    for (const Case& c : cases) {
        TComm comm;
        scomm::CommSetDefaults(comm, 1);
        comm.BaudIndex = c.baud;
        comm.ParityIndex = c.parity;
        comm.ByteSizeIndex = c.byteSize;
        comm.StopBitsIndex = c.stopBits;
        const double us =
            std::chrono::duration<double, std::micro>(scomm::CommCharacterTime(comm)).count();
        EXPECT_NEAR(us, c.microseconds, 0.01) << int{c.baud} << " " << int{c.parity};
    }
}

TEST(LineSettings, EveryTableRateReachesTheDevice) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // index, bit/s
    const std::pair<uint8_t, uint32_t> rates[] = {
        {0, 110},     {1, 300},     {2, 600},     {3, 1200},    {4, 2400},
        {5, 4800},    {6, 9600},    {7, 14400},   {8, 19200},   {9, 38400},
        {10, 56000},  {11, 115200}, {12, 128000}, {13, 256000},
    };
    for (const auto& [index, rate] : rates) {
        SCOPED_TRACE(rate);
        TComm comm;
        ASSERT_TRUE(OpenDevice(comm, pty.Slave(), index)) << comm.LastError;
        struct termios2 tio {};
        ASSERT_EQ(::ioctl(comm.Handle, TCGETS2, &tio), 0);
        EXPECT_EQ(tio.c_ospeed, rate);
        EXPECT_EQ(tio.c_ispeed, rate);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 1);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
    }

    // Index 14 keeps what the device had: 56000, set here (a record's own
    // settings go when it closes).
    {
        struct termios2 tio = ReadSettings(pty.Slave());
        tio.c_cflag = (tio.c_cflag & ~CBAUD) | BOTHER;
        tio.c_ispeed = tio.c_ospeed = 56000;
        const int fd = ::open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_EQ(::ioctl(fd, TCSETS2, &tio), 0);
        ::close(fd);
    }
    TComm keep;
    ASSERT_TRUE(OpenDevice(keep, pty.Slave(), 14)) << keep.LastError;
    struct termios2 tio {};
    ASSERT_EQ(::ioctl(keep.Handle, TCGETS2, &tio), 0);
    EXPECT_EQ(tio.c_ospeed, 56000u);
    EXPECT_EQ(keep.Dcb.c_ospeed, 56000u);
}

}  // namespace

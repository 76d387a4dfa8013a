// Port operations over the kernel's termios2 ioctls.
//
// <termios.h> must stay out of this file: glibc's struct termios differs
// from the kernel's, and only the kernel's termios2 carries arbitrary baud
// rates (BOTHER with c_ispeed/c_ospeed). glibc's tcsetattr also reports
// EINVAL when the kernel drops a bit the device cannot do (a pseudo-terminal
// clears PARENB), while TCSETS2 applies what the device supports and says
// nothing, so the open is judged by the ioctls' own results.
#include "scomm.h"
#include "scomm_system.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <climits>
#include <iterator>
#include <limits>
#include <utility>

namespace scomm {

static_assert(std::tuple_size_v<decltype(LineSettings::c_cc)> == NCCS);

namespace {

LineSettings FromKernel(const struct termios2& tio) {
    LineSettings dcb;
    dcb.c_iflag = tio.c_iflag;
    dcb.c_oflag = tio.c_oflag;
    dcb.c_cflag = tio.c_cflag;
    dcb.c_lflag = tio.c_lflag;
    dcb.c_line = tio.c_line;
    std::copy(std::begin(tio.c_cc), std::end(tio.c_cc), dcb.c_cc.begin());
    dcb.c_ispeed = tio.c_ispeed;
    dcb.c_ospeed = tio.c_ospeed;
    return dcb;
}

struct termios2 ToKernel(const LineSettings& dcb) {
    struct termios2 tio {};
    tio.c_iflag = dcb.c_iflag;
    tio.c_oflag = dcb.c_oflag;
    tio.c_cflag = dcb.c_cflag;
    tio.c_lflag = dcb.c_lflag;
    tio.c_line = dcb.c_line;
    std::copy(dcb.c_cc.begin(), dcb.c_cc.end(), std::begin(tio.c_cc));
    tio.c_ispeed = dcb.c_ispeed;
    tio.c_ospeed = dcb.c_ospeed;
    return tio;
}

// Words for the last failed transfer, per thread.
thread_local std::string t_lastError;

// BaudIndex -> c_cflag speed code, BOTHER when the kernel has none (the
// rates are the shared table's, CommBaudRate)
constexpr uint32_t kSpeedCodes[] = {
    B110,   B300,   B600,   B1200,  B2400,   B4800,  B9600,
    BOTHER, B19200, B38400, BOTHER, B115200, BOTHER, BOTHER,
};

// ParityIndex -> c_cflag parity bits (none, odd, even, mark, space)
constexpr uint32_t kParityBits[] = {
    0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR,
};
constexpr uint32_t kParityMask = PARENB | PARODD | CMSPAR;

// ByteSizeIndex -> c_cflag CSIZE value (index + 4 data bits). The kernel has
// no 4-bit characters, so index 0 keeps the size the device reported.
constexpr uint32_t kKeepSize = ~0u;
constexpr uint32_t kByteSizes[] = {kKeepSize, CS5, CS6, CS7, CS8};

// StopBitsIndex -> c_cflag stop bits (one, one and a half, two). The kernel
// knows one or two only; two is the nearest to one and a half.
constexpr uint32_t kStopBits[] = {0, CSTOPB, CSTOPB};

template <typename T, std::size_t N>
constexpr bool InTable(const T (&)[N], unsigned index) {
    return index < N;
}

// The GNU and the XSI strerror_r differ in their result; either gives text.
[[maybe_unused]] const char* PickErrorText(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* PickErrorText(const char* text, const char*) { return text; }

std::string ErrnoText(int error) {
    char buffer[128] = {};
    return PickErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

void NoteOsFailure(TComm& comm, const char* call, const std::string& path, int error) {
    comm.OsErrno = error;
    comm.OsError = std::string(call) + " " + path + ": " + ErrnoText(error);
}

// Holds a descriptor while the port opens, and knows what of the device it
// took: the exclusive mode, the line settings it changed. Unless the record
// takes the descriptor over, it gives back exactly that and closes it, so
// every failure path leaves the device as it was found.
class DeviceHold {
public:
    explicit DeviceHold(int fd) : m_fd(fd) {}
    ~DeviceHold() {
        if (m_fd < 0) {
            return;
        }
        if (m_settingsChanged) {
            ::ioctl(m_fd, TCSETS2, &m_before);
        }
        if (m_exclusive) {
            ::ioctl(m_fd, TIOCNXCL);
        }
        // Linux releases the descriptor whatever close reports.
        ::close(m_fd);
    }
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;

    int Fd() const { return m_fd; }
    void TookExclusive() { m_exclusive = true; }
    void ChangingSettings(const struct termios2& before) {
        m_before = before;
        m_settingsChanged = true;
    }
    // The record owns the descriptor from now on.
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
    bool m_exclusive = false;
    bool m_settingsChanged = false;
    struct termios2 m_before {};
};

// Fails the open at the device stage: the record stays closed and carries
// the standard text, the kernel's reason goes to OsError.
bool FailOpen(TComm& comm, const char* call, const std::string& path, int error) {
    comm.Handle = -1;
    NoteOsFailure(comm, call, path, error);
    comm.LastError = CommOpenErrorText(-1);
    return false;
}

std::string NoHardwareText(const std::string& device) {
    return "no serial port hardware answers at " + device;
}

// Whether the kernel made the node for a serial-core port whose UART did
// not answer (sysfs `type` 0, PORT_UNKNOWN).
bool NoUartBehind(const std::string& devicePath) {
    char resolved[PATH_MAX];
    if (::realpath(devicePath.c_str(), resolved) == nullptr) return false;
    const std::string name = std::filesystem::path(resolved).filename();
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int value = -1;
    return type >> value && value == PORT_UNKNOWN;
}

bool FailNoHardware(TComm& comm, const std::string& devicePath) {
    comm.Handle = -1;
    comm.OsErrno = EIO;
    comm.OsError = NoHardwareText(devicePath);
    comm.LastError = CommOpenErrorText(-1);
    return false;
}

// Fails the open once the device was held, with what could not be done.
bool FailSettings(TComm& comm, const char* call, const std::string& path, int error,
                  const char* what) {
    comm.Handle = -1;
    NoteOsFailure(comm, call, path, error);
    comm.LastError = std::string(what) + ": " + ErrnoText(error);
    return false;
}

// Whether the device behind fd is gone (defined below).
bool LineGone(int fd);

// What a failed transfer says: the installer reads it in the log, so the
// cases the system can tell apart are said in words, with the kernel's own
// after them. An unplugged USB adapter fails with ENODEV or ENXIO, or with
// EIO once the kernel has hung its line up.
std::string TransferFailureWords(int error, bool hungUp, bool output) {
    if (error == ENODEV || error == ENXIO || (error == EIO && hungUp))
        return std::string(kAdapterUnplugged) + ": " + ErrnoText(error);
    if (error == ETIMEDOUT) {
        const std::string limit = std::to_string(kStallLimit.count() / 1000) + " s";
        return output ? std::string(kLineStoppedTakingBytes) + ": nothing moved for " + limit
                      : "no byte came for " + limit;
    }
    return ErrnoText(error);
}

void NoteTransferFailure(TComm& comm, int error, bool output = false) {
    t_lastError = TransferFailureWords(error, comm.Handle >= 0 && LineGone(comm.Handle), output);
    comm.LastError = t_lastError;
}

// Every poll on a port goes through here, under one rule: the caller fixes
// an absolute deadline once, each poll asks only for the time left, and a
// signal (EINTR) costs no more than the time its handler took. Once the
// deadline has passed there is one last poll that does not wait, so a
// thread that was late (descheduled, stopped) still sees a ready line.
// Returns poll()'s result: above 0 with `revents`, 0 when the deadline
// passed, below 0 with errno set.
int PollUntil(int fd, short events, TimeStamp deadline, short& revents) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now());
        const auto wait = std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max());
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(wait));
        if (rc < 0 && errno == EINTR) {
            if (wait == 0) {
                return 0;  // interrupted at or past the deadline: it has passed
            }
            continue;
        }
        revents = p.revents;
        return rc;
    }
}

// Waits until fd can be read or written, at most until `deadline`. A
// hang-up or an error condition ends the wait with `error` set, so a
// vanished device ends it; so does the deadline, with ETIMEDOUT.
bool WaitFor(int fd, short events, int& error, TimeStamp deadline) {
    short revents = 0;
    const int rc = PollUntil(fd, events, deadline, revents);
    if (rc < 0) {
        error = errno;
        return false;
    }
    if (rc == 0) {
        error = ETIMEDOUT;
        return false;
    }
    if (revents & POLLNVAL) {
        error = EBADF;
        return false;
    }
    if (revents & events) {
        return true;  // a following read or write tells the rest
    }
    error = EIO;  // POLLHUP or POLLERR: the device is gone
    return false;
}

// Whether the device behind fd is gone: the other end hung up or the driver
// reports an error. Asks without waiting.
bool LineGone(int fd) {
    short revents = 0;
    if (PollUntil(fd, POLLIN, Now(), revents) < 0) {
        return errno == EBADF;
    }
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A failed wait of a read: a timeout means the line stalled.
void NoteWaitFailure(TComm& comm, int error) {
    if (error == ETIMEDOUT) {
        comm.Stalled = true;
    }
    NoteTransferFailure(comm, error);
}

// A failed write or drain: whatever the reason, part of the output never
// left, so the line is of no more use (a timeout says it stalled).
void NoteOutputFailure(TComm& comm, int error) {
    if (error == ETIMEDOUT) {
        comm.Stalled = true;
    } else {
        comm.Failed = true;
    }
    NoteTransferFailure(comm, error, /*output=*/true);
}

// tcdrain() has no timeout of its own. While it waits, a timer signals the
// waiting thread now and then; the signal's handler does nothing, but the
// drain returns with EINTR, so the caller can see whether the output queue
// still shrinks and give up when it does not.
void OnDrainTimer(int) {}

int DrainSignal() {
    static const int kSignal = [] {
        const int signal = SIGRTMIN;
        struct sigaction action {};
        action.sa_handler = OnDrainTimer;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the drain must come back
        ::sigaction(signal, &action, nullptr);
        return signal;
    }();
    return kSignal;
}

// Bytes still in the driver's output queue, or -1 when it cannot tell.
int OutputQueued(int fd) {
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

constexpr auto kDrainSlice = std::chrono::milliseconds(100);

// Arms a periodic timer that signals the calling thread, and unblocks the
// signal there; undone on destruction. Valid() is false when the system
// refused a timer.
class DrainAlarm {
public:
    DrainAlarm() {
        const int signal = DrainSignal();
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event._sigev_un._tid = static_cast<pid_t>(::gettid());
        if (::timer_create(CLOCK_MONOTONIC, &event, &m_timer) != 0) {
            return;
        }
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &set, &m_oldMask);
        const auto ns = std::chrono::nanoseconds(kDrainSlice).count();
        itimerspec period{};
        period.it_interval.tv_nsec = ns;
        period.it_value.tv_nsec = ns;
        ::timer_settime(m_timer, 0, &period, nullptr);
        m_valid = true;
    }
    ~DrainAlarm() {
        if (!m_valid) {
            return;
        }
        ::timer_delete(m_timer);
        ::pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    }
    DrainAlarm(const DrainAlarm&) = delete;
    DrainAlarm& operator=(const DrainAlarm&) = delete;
    bool Valid() const { return m_valid; }

private:
    timer_t m_timer{};
    sigset_t m_oldMask{};
    bool m_valid = false;
};

// Waits until everything written has left the driver, giving up when the
// output queue has not shrunk for `limit` (ETIMEDOUT in `error`) or on any
// other failure (its errno).
bool DrainOutput(int fd, std::chrono::milliseconds limit, int& error) {
    const DrainAlarm alarm;
    int queued = OutputQueued(fd);
    auto stallAt = Now() + limit;
    for (;;) {
        if (alarm.Valid()) {
            // TCSBRK with a non-zero argument sends no break: it is tcdrain().
            if (::ioctl(fd, TCSBRK, 1) == 0) {
                return true;
            }
            if (errno != EINTR) {
                error = errno;
                return false;
            }
        } else {
            // No timer to interrupt tcdrain(): watch the queue empty instead.
            if (queued < 0) {
                error = errno;  // of the TIOCOUTQ that failed
                return false;
            }
            if (queued == 0) {
                return true;
            }
            ::usleep(1000);
        }
        const int now = OutputQueued(fd);
        if (now >= 0 && (queued < 0 || now < queued)) {
            stallAt = Now() + limit;
        }
        queued = now;
        if (Now() >= stallAt) {
            error = ETIMEDOUT;
            return false;
        }
    }
}

}  // namespace

const int kNoDeviceError = ENODEV;

// With `configure`, the record's line settings are written too (the old
// ones are put back at close).
bool OpenDevice(TComm& comm, const std::string& devicePath, bool configure) {
    comm.LastError.clear();
    comm.OsError.clear();
    comm.OsErrno = 0;
    comm.Stalled = false;
    comm.Failed = false;
    CommClose(comm);
    comm.Device = devicePath;

    // Non-blocking so that a port waiting for carrier cannot hold the open,
    // and kept so: every transfer waits in poll() with a bound, never inside
    // a read or write.
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Without root the open itself is refused there.
        if (error == EIO && NoUartBehind(devicePath)) return FailNoHardware(comm, devicePath);
        return FailOpen(comm, "open", devicePath, error);
    }
    DeviceHold hold(fd);
    // A serial-core node whose UART never answered the kernel's probe (most
    // PCs have ttyS nodes for ports they lack): nothing can go out there.
    // Root may open such a node, but every call on it fails. (Only sysfs
    // says so: USB serial drivers report PORT_UNKNOWN to TIOCGSERIAL too.)
    if (NoUartBehind(devicePath)) {
        return FailNoHardware(comm, devicePath);
    }
    // TIOCEXCL keeps other users out but root ignores it; the lock holds
    // against every opener that locks too, this process's other records
    // included, since each open has its own lock. Nothing of the device is
    // touched before the lock is ours: another holder keeps its lines.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return FailOpen(comm, "flock", devicePath, errno);
    }
    // Linux raised DTR and RTS with this open; a cable that wires either to
    // the panel's reset sees a pulse, so both go low again at once.
    // Devices without modem lines (pseudo-terminals among them) refuse the
    // call, and they have nothing to clear.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        return FailSettings(comm, "TIOCMBIC", devicePath, errno, "Cannot clear DTR and RTS");
    }
    // Best effort: a device that refuses TIOCEXCL is no terminal, and the
    // TCGETS2 below says so with the real reason.
    if (::ioctl(fd, TIOCEXCL) == 0) {
        hold.TookExclusive();
    }

    struct termios2 reported {};
    if (::ioctl(fd, TCGETS2, &reported) != 0) {
        return FailSettings(comm, "TCGETS2", devicePath, errno, "Cannot read the line settings");
    }
    comm.Dcb = FromKernel(reported);
    if (configure) {
        CommApplySettings(comm);
        struct termios2 wanted = ToKernel(comm.Dcb);
        hold.ChangingSettings(reported);
        if (::ioctl(fd, TCSETS2, &wanted) != 0) {
            return FailSettings(comm, "TCSETS2", devicePath, errno,
                                "Cannot write the line settings");
        }
    }

    // The kernel sizes its own tty buffers; there are no queue sizes to ask for.
    comm.FoundSettings = FromKernel(reported);
    comm.RestoreOnClose = configure;
    comm.Handle = hold.Release();
    return true;
}

void CommClose(TComm& comm) {
    if (comm.Handle < 0) {
        return;
    }
    const int fd = comm.Handle;
    // Linux releases the descriptor even when close reports an error, so
    // the record is closed either way; the error is still worth keeping.
    comm.Handle = -1;
    // A serial driver's last close waits for the output still queued, up to
    // its closing time (30 s on UART and USB serial drivers), on the
    // caller's thread. So nothing is left queued when the descriptor goes:
    // a lost line's output is discarded; a sound line's gets its bounded
    // chance to leave at the record's own settings (the device's old ones
    // may stop it, with hardware flow control, or slow it down).
    const bool lost = comm.Stalled || comm.Failed || LineGone(fd);
    bool stuck = lost;
    if (!lost && OutputQueued(fd) > 0) {
        int error = 0;
        stuck = !DrainOutput(fd, kStallLimit, error);
    }
    // Only output that could not leave is discarded. What left is the
    // device's: a pseudo-terminal hands its writes straight to the other
    // side's input, which its output queue does not count, and a flush
    // would take back there what the other side has not read yet (the end
    // of the image, counted as sent).
    if (stuck) ::ioctl(fd, TCFLSH, lost ? TCIOFLUSH : TCOFLUSH);
    // The device gets back the line settings it had when it was opened,
    // at once: TCSETS2 waits for nothing, where TCSETSW2 would drain first.
    if (comm.RestoreOnClose) {
        struct termios2 found = ToKernel(comm.FoundSettings);
        ::ioctl(fd, TCSETS2, &found);
        comm.RestoreOnClose = false;
    }
    ::ioctl(fd, TIOCNXCL);
    if (::close(fd) != 0) {
        comm.LastError = "can't close the comm !!";
    }
}

int32_t CommBytesWaiting(TComm& comm) {
    if (comm.Handle < 0) {
        return 0;
    }
    int waiting = 0;
    if (::ioctl(comm.Handle, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return waiting;
}

void CommRead(TComm& comm, uint8_t* buffer, uint16_t count) {
    if (comm.Handle < 0) {
        return;
    }
    if (comm.Stalled) {
        NoteTransferFailure(comm, ETIMEDOUT);  // the line already let us down once
        return;
    }
    std::size_t done = 0;
    // The stall limit runs from the last byte, whatever the waits between.
    auto stallAt = Now() + kStallLimit;
    while (done < count) {
        int error = 0;
        // poll first: a hung-up line shows there, and the wait is bounded.
        if (!WaitFor(comm.Handle, POLLIN, error, stallAt)) {
            NoteWaitFailure(comm, error);
            return;
        }
        const ssize_t got = ::read(comm.Handle, buffer + done, count - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            stallAt = Now() + kStallLimit;
        } else if (got == 0) {
            NoteTransferFailure(comm, EIO);  // hung up: no byte will follow
            return;
        } else if (errno != EINTR && errno != EAGAIN) {
            NoteTransferFailure(comm, errno);
            return;
        } else if (Now() >= stallAt) {
            NoteWaitFailure(comm, ETIMEDOUT);  // readable, yet nothing to read
            return;
        }
    }
}

void CommWrite(TComm& comm, const uint8_t* buffer, uint16_t count) {
    if (comm.Handle < 0) {
        // Nothing is sent, and there is no line to lose.
        NoteTransferFailure(comm, EBADF);
        return;
    }
    if (comm.Stalled) {
        NoteTransferFailure(comm, ETIMEDOUT, /*output=*/true);  // no second wait on a stuck line
        return;
    }
    std::size_t done = 0;
    auto stallAt = Now() + kStallLimit;
    while (done < count) {
        const ssize_t put = ::write(comm.Handle, buffer + done, count - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            stallAt = Now() + kStallLimit;
            continue;
        }
        if (put == 0) {
            NoteOutputFailure(comm, EIO);  // nothing taken: retrying would spin
            return;
        }
        const int error = errno;
        if (error != EINTR && error != EAGAIN) {
            NoteOutputFailure(comm, error);
            return;
        }
        if (Now() >= stallAt) {
            NoteOutputFailure(comm, ETIMEDOUT);
            return;
        }
        if (error == EAGAIN) {
            // The driver's queue is full: wait for room, but not for ever.
            int waitError = 0;
            if (!WaitFor(comm.Handle, POLLOUT, waitError, stallAt)) {
                NoteOutputFailure(comm, waitError);
                return;
            }
        }
    }
}

bool CommDrain(TComm& comm, std::chrono::milliseconds limit) {
    if (comm.Handle < 0) {
        return true;
    }
    if (comm.Stalled) {
        NoteTransferFailure(comm, ETIMEDOUT, /*output=*/true);
        return false;
    }
    int error = 0;
    if (DrainOutput(comm.Handle, limit, error)) {
        return true;
    }
    NoteOutputFailure(comm, error);
    return false;
}

bool CommPurge(TComm& comm) {
    // A purge clears what arrived before a step of the session. The kernel
    // holds at most some 68 KiB for a port (a 64 KiB flip buffer and the
    // line discipline's 4 KiB) and hands it over in well under a
    // millisecond, so twice that and a quarter second let any backlog go
    // whole. Only a device that keeps sending as fast as it is read (or a
    // driver that reports bytes it never gives) gets that far; the session
    // purges on its 50 ms ticking thread, which must not be held for longer
    // than a few ticks, and the next step sees whatever is still waiting.
    constexpr std::size_t kPurgeByteLimit = 128 * 1024;
    constexpr auto kPurgeTimeLimit = std::chrono::milliseconds(250);
    const TimeStamp giveUpAt = Now() + kPurgeTimeLimit;
    std::size_t purged = 0;
    uint8_t scratch[4096];
    for (;;) {
        const int32_t waiting = CommBytesWaiting(comm);
        if (waiting <= 0) {
            return true;
        }
        if (purged >= kPurgeByteLimit || Now() >= giveUpAt) {
            return false;
        }
        const std::size_t want = static_cast<std::size_t>(waiting) < sizeof scratch
                                     ? static_cast<std::size_t>(waiting)
                                     : sizeof scratch;
        // Bytes are waiting, so the read returns at once; a failing read
        // ends the purge, as a vanished device may keep reporting bytes.
        const ssize_t got = ::read(comm.Handle, scratch, want);
        if (got > 0) {
            purged += static_cast<std::size_t>(got);
        } else if (got == 0) {
            NoteTransferFailure(comm, EIO);
            return false;
        } else if (errno != EINTR && errno != EAGAIN) {
            NoteTransferFailure(comm, errno);
            return false;
        }
    }
}

bool CommHungUp(TComm& comm) { return comm.Handle >= 0 && LineGone(comm.Handle); }

WaitResult CommWaitReadable(TComm& comm, TimeStamp deadline) {
    if (comm.Handle < 0) {
        return WaitResult::Gone;
    }
    if (Now() >= deadline) {
        return WaitResult::TimedOut;  // even with bytes waiting
    }
    short revents = 0;
    const int rc = PollUntil(comm.Handle, POLLIN, deadline, revents);
    if (rc < 0 || (revents & POLLNVAL) != 0) {
        return WaitResult::Gone;
    }
    if (rc == 0) {
        return WaitResult::TimedOut;
    }
    if (CommBytesWaiting(comm) > 0) {
        return WaitResult::Readable;
    }
    // Woken with nothing to read: the other end hung up or the device
    // failed, and poll() would wake at once again.
    return WaitResult::Gone;
}

void ApplyLineSettings(const TComm& comm, LineSettings& dcb) {
    // Raw 8-bit transfer with parity checked on input, no flow control of
    // either kind, whatever the device reported and whatever FlowMode says.
    dcb.c_iflag = INPCK;
    dcb.c_oflag = 0;
    dcb.c_lflag = 0;
    dcb.c_cflag = (dcb.c_cflag & (CBAUD | CIBAUD | CSIZE | CSTOPB | kParityMask)) | CLOCAL | CREAD;
    // Blocking reads that return as soon as one byte is there.
    dcb.c_cc[VMIN] = 1;
    dcb.c_cc[VTIME] = 0;

    if (const uint32_t rate = CommBaudRate(comm.BaudIndex); rate != 0) {
        static_assert(std::size(kSpeedCodes) == 14, "one speed code per table rate");
        // CIBAUD left at zero: input runs at the output rate.
        dcb.c_cflag = (dcb.c_cflag & ~(CBAUD | CIBAUD)) | kSpeedCodes[comm.BaudIndex];
        dcb.c_ispeed = rate;
        dcb.c_ospeed = rate;
    }
    if (InTable(kParityBits, comm.ParityIndex)) {
        dcb.c_cflag = (dcb.c_cflag & ~kParityMask) | kParityBits[comm.ParityIndex];
    }
    if (InTable(kByteSizes, comm.ByteSizeIndex) && kByteSizes[comm.ByteSizeIndex] != kKeepSize) {
        dcb.c_cflag = (dcb.c_cflag & ~CSIZE) | kByteSizes[comm.ByteSizeIndex];
    }
    if (InTable(kStopBits, comm.StopBitsIndex)) {
        dcb.c_cflag = (dcb.c_cflag & ~CSTOPB) | kStopBits[comm.StopBitsIndex];
    }
}

std::string CommErrorText() { return t_lastError; }

}  // namespace scomm

// Serial port layer: one numbered port, fixed line settings, synchronous
// byte transfers. Plain C++ over Linux termios or the Windows communications
// functions, one source file per system; no Qt, never prints.
//
// All state lives in the caller's TComm record. Failures are values:
// CommOpen returns a boolean, every other failure leaves a text in
// LastError. The record owns its device handle and closes it on every
// path, its destructor included.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace scomm {

#if defined(_WIN32)
// The line-settings block kept inside a record: the members of the Windows
// DCB in its own layout (the Windows side checks that it matches), so that
// this header needs no system header. Flags is the DCB's control-flags word.
struct LineSettings {
    uint32_t DCBlength = 0;
    uint32_t BaudRate = 0;
    uint32_t Flags = 0;
    uint16_t wReserved = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 0;
    uint8_t Parity = 0;
    uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    uint16_t wReserved1 = 0;
};
// A port's COMMTIMEOUTS, in its own layout.
struct PortTimeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};
#else
// The line-settings block kept inside a record: the fields of the kernel's
// termios2 structure, so that any baud rate (56000, 128000, 256000 ...) can
// be set through BOTHER. Bit values are the kernel's (<asm/termbits.h>).
struct LineSettings {
    uint32_t c_iflag = 0;
    uint32_t c_oflag = 0;
    uint32_t c_cflag = 0;
    uint32_t c_lflag = 0;
    uint8_t c_line = 0;
    std::array<uint8_t, 19> c_cc{};
    uint32_t c_ispeed = 0;
    uint32_t c_ospeed = 0;
};
// A terminal has no time-outs to keep: every wait is the layer's own poll.
struct PortTimeouts {};
#endif

struct TComm {
    int32_t Port = 0;     // 1..8: index into the port table
    int32_t Handle = -1;  // file descriptor (Windows: handle), negative when closed
    uint8_t BaudIndex = 0;
    uint8_t ParityIndex = 0;
    uint8_t ByteSizeIndex = 0;
    uint8_t StopBitsIndex = 0;
    uint8_t FlowMode = 0;
    uint16_t InQueueSize = 0;
    uint16_t OutQueueSize = 0;
    LineSettings Dcb;
    std::string LastError;
    // Linux extra: the failing system call and its errno text for the last
    // failed open ("open /dev/ttyUSB0: Permission denied"), for start-up
    // diagnostics. Emptied with LastError. On Windows OsErrno is the
    // system's error code (GetLastError) and the text is the system's own.
    std::string OsError;
    int OsErrno = 0;
    // Linux extra: the device path of the last open, "" before any.
    std::string Device;
    // Linux extra: the line settings the device had when it was opened,
    // written back when the record closes it.
    LineSettings FoundSettings;
    // Windows: the time-outs the port had when it was opened, put back with
    // FoundSettings.
    PortTimeouts FoundTimeouts;
    bool RestoreOnClose = false;
    // Linux extra: a read, write or drain made no progress for kStallLimit
    // (a stalled adapter, a link nobody reads). The line is as good as lost.
    bool Stalled = false;
    // Linux extra: a write or drain on the open record failed for another
    // reason (an I/O error, a driver that refused it): bytes that should
    // have gone out did not, so the line counts as lost too. Unlike a
    // stall it does not make later transfers fail at once. Both flags are
    // cleared by CommSetDefaults and by every open.
    bool Failed = false;

    TComm() = default;
    ~TComm();
    TComm(const TComm&) = delete;
    TComm& operator=(const TComm&) = delete;
};

// The longest a read, write or drain may go without progress before it
// gives up: far above any line's wire time, short enough for an installer.
inline constexpr std::chrono::milliseconds kStallLimit{3000};

// Standard settings: port n, closed, 115200 8E1, flow mode 0, queues 2048.
// A record that is still open is closed first, so no descriptor is lost.
void CommSetDefaults(TComm& comm, int32_t port);

// Closes, then opens and configures the port's device. True only when the
// device opened exclusively and its line settings were read and written.
// On any failure the record is closed (Handle -1) and LastError says why.
[[nodiscard]] bool CommOpen(TComm& comm);
// CommOpen on an explicit device path instead of the port table's entry for
// comm.Port (pseudo-terminals in tests, a simulator). Same steps, same texts.
// Every close puts back the line settings the device had before.
[[nodiscard]] bool CommOpenDevice(TComm& comm, const std::string& devicePath);
// Whether port comm.Port opens (exclusively, as a terminal), without writing
// any line setting; the record is closed again. Failures as CommOpen's.
[[nodiscard]] bool CommProbe(TComm& comm);
// CommProbe on an explicit device path, as CommOpenDevice is to CommOpen.
[[nodiscard]] bool CommProbeDevice(TComm& comm, const std::string& devicePath);
// Never waits on a lost line (stalled, failed or hung up): its unsent output
// is discarded. A sound line's output may drain first, bounded as
// CommDrain's; what is left then is discarded too. Output that left stays
// with the device, read or not.
void CommClose(TComm& comm);
// Bytes waiting in the receive queue; 0 when closed or when the query fails.
int32_t CommBytesWaiting(TComm& comm);
// Reads exactly count bytes unless an error, a hang-up or kStallLimit
// without a byte stops it (then Stalled); nothing happens on a closed record.
void CommRead(TComm& comm, uint8_t* buffer, uint16_t count);
// Writes all count bytes (partial writes continued) unless the device takes
// nothing for kStallLimit (then Stalled) or the write fails (then Failed).
// On a closed record it fails like any failed write: LastError "Bad file
// descriptor" (EBADF; on Windows the system's words for
// ERROR_INVALID_HANDLE, "... (error 6)"), with neither flag set.
void CommWrite(TComm& comm, const uint8_t* buffer, uint16_t count);
// Waits until everything written has left the driver (tcdrain), giving up
// when the output queue has not shrunk for `limit` (then Stalled) or when
// the drain fails (then Failed); nothing happens on a closed record. False
// when it did not drain, and then the line counts as lost.
bool CommDrain(TComm& comm, std::chrono::milliseconds limit = kStallLimit);
// Reads and discards until nothing is waiting, but at most some 128 KiB and
// a quarter of a second: a device that sends as fast as it is read cannot
// hold it. True when nothing was left waiting; false when a bound ended it
// (the rest stays for the caller) or a read error or hang-up did (with
// LastError set).
bool CommPurge(TComm& comm);
// True when the device is gone: the other end hung up or the driver
// reports an error (an unplugged USB adapter, a closed pseudo-terminal).
// Asks without waiting; false on a closed record.
bool CommHungUp(TComm& comm);
// Monotonic time stamps: a wait never runs long across midnight.
using TimeStamp = std::chrono::steady_clock::time_point;

// How a wait for bytes ended.
enum class WaitResult : uint8_t {
    Readable,  // bytes are waiting
    TimedOut,  // the deadline passed first
    Gone,      // no byte can ever come: the record is closed, or the device hung up
};
// Waits until bytes can be read, at most until `deadline`, without spinning.
WaitResult CommWaitReadable(TComm& comm, TimeStamp deadline);

// The line is of no more use: the device hung up, a transfer stalled, or a
// write or drain failed (Stalled, Failed).
bool CommLineLost(TComm& comm);
// How long one character takes on the wire at the record's settings: start
// bit, data bits, parity bit and stop bits at its baud rate (8E1 at 115200:
// 11 bits, 95.5 us).
std::chrono::nanoseconds CommCharacterTime(const TComm& comm);
// The baud-rate table: BaudIndex to bit/s, 0 for an index past the table.
uint32_t CommBaudRate(uint8_t baudIndex);
// Writes the record's indexes into its Dcb.
void CommApplySettings(TComm& comm);
// The pure mapping behind CommApplySettings: indexes of `comm` onto `dcb`.
void ApplyLineSettings(const TComm& comm, LineSettings& dcb);

std::string CommOpenErrorText(int32_t code);
// What a failed transfer leaves in LastError when the system can tell what
// happened, followed by ": " and the system's own words; one wording for
// every system.
inline constexpr char kAdapterUnplugged[] = "the adapter was unplugged";
inline constexpr char kLineStoppedTakingBytes[] = "the line stopped taking bytes";
// Text for the last failed read or write of this thread. Linux: the words
// above where they apply (ENODEV, ENXIO, or EIO on a line that hung up; an
// output that stalled), else the kernel's own words for errno, never a
// number; Windows: the code's text from the table.
std::string CommErrorText();
std::string CommErrorText(uint32_t code);

TimeStamp Now();
double SecondsSince(TimeStamp stamp);

// Port table: device paths of ports 1..8, built once per run from
// VIZOR_PORTS (colon-separated, up to eight, empty entry = no device) or, by
// default, from the serial devices found under /sys/class/tty. A set
// VIZOR_PORTS replaces the whole table, even when it is empty. On Windows
// the default table is the first eight ports the system lists as present,
// by COM number ("\\.\COM1", "\\.\COM12"), and a VIZOR_PORTS entry
// "COM12" stands for "\\.\COM12"; the other arguments of BuildPortTable
// are not used there, and no console is left out.
using PortTable = std::array<std::string, 8>;
// The table as it stands now: the live port list (port_watch.h) changes it
// while the program runs. Safe from any thread.
PortTable Ports();
// Whether VIZOR_PORTS named the devices (and so fixed their numbers).
bool PortsNamed();
// Port n now names `device` ("" for none). A non-empty `goneReason` says
// that its device went away: opening the port then fails with that reason
// rather than reach whatever takes the name next. Safe from any thread.
void SetPortDevice(int32_t port, const std::string& device, const std::string& goneReason = {});
// Why port n's device is gone, "" while it is not.
std::string PortGoneReason(int32_t port);
// The same, from explicit inputs, for tests: `env` is VIZOR_PORTS or null.
// The default table leaves out every active system console (see
// ActiveConsoles) and lists those in `consolesLeftOut`; VIZOR_PORTS may
// still name one on purpose.
PortTable BuildPortTable(const char* env, const std::string& sysClassTty = "/sys/class/tty",
                         const std::string& devDir = "/dev",
                         const std::string& procConsoles = "/proc/consoles",
                         std::vector<std::string>* consolesLeftOut = nullptr,
                         std::vector<std::string>* entriesIgnored = nullptr);
// The devices that are an active system console, by name ("ttyS0",
// "tty1"): <sysClassTty>/console/active, with tty0 followed to the virtual
// terminal it names, and the names that lead the lines of /proc/consoles.
std::vector<std::string> ActiveConsoles(const std::string& sysClassTty = "/sys/class/tty",
                                        const std::string& procConsoles = "/proc/consoles");
// The consoles the default port table left out this run ("/dev/ttyS0").
const std::vector<std::string>& ConsolesLeftOut();
// VIZOR_PORTS entries past the eighth, which no port number can reach.
const std::vector<std::string>& PortEntriesIgnored();
// Device path of port n (1..8), or "" when n has none.
std::string PortDevicePath(int32_t port);
// The name port n is shown by: "COM3" on Linux, where the number is the
// name; on Windows the system's name of its device ("COM12"), since the
// eight entries take whatever ports are present.
std::string PortName(int32_t port);
// One port as `vizor ports` lists it.
struct ListedPort {
    int number = 0;      // the COM number, 0 when the name is none
    std::string name;    // "COM12", or the device path
    std::string device;  // "" when the number has no device
    int entry = 0;       // its number in the port table (1..8), 0 when it has none
};
// Linux: the table's eight numbers, devices or not. Windows: every port the
// system lists as present, by COM number (with VIZOR_PORTS, those it names).
std::vector<ListedPort> ListedPorts();
// The programs that have `devicePath` open, as "minicom (pid 4242)", comma
// separated; "" when none can be seen (another user's are not visible).
std::string PortHolders(const std::string& devicePath, const std::string& procDir = "/proc");
// A one-line, installer-facing reason for a failed open (errno based,
// EACCES mentions the dialout group, a busy port names who holds it).
std::string DescribeOpenFailure(const TComm& comm);

}  // namespace scomm

// The parts of the port layer that every system shares: the standard
// settings, the baud-rate table, the wire time of a character, the failure
// texts and the clock.
#include <iterator>

#include "scomm.h"
#include "scomm_system.h"

namespace scomm {

// The record is closed on destruction, so a TComm that goes out of scope never keeps its device
// handle.
TComm::~TComm() { CommClose(*this); }

void CommSetDefaults(TComm& comm, int32_t port) {
    // Closing first means a record that is still open does not lose its descriptor when it is
    // reset. The fields below are only overwritten.
    CommClose(comm);
    comm.Port = port;
    comm.Handle = -1;
    // Baud index 11 is 115200 in the rate table. ByteSizeIndex 4 means 4 + 4 = 8 data bits.
    // ParityIndex 2 and StopBitsIndex 0 give even parity and one stop bit, which is the 8E1 the
    // header names.
    comm.BaudIndex = 11;
    comm.ParityIndex = 2;
    comm.ByteSizeIndex = 4;
    comm.StopBitsIndex = 0;
    comm.FlowMode = 0;
    comm.InQueueSize = 2048;
    comm.OutQueueSize = 2048;
    comm.LastError.clear();
    comm.OsError.clear();
    comm.OsErrno = 0;
    comm.Stalled = false;
    comm.Failed = false;
    comm.Device.clear();
}

uint32_t CommBaudRate(uint8_t baudIndex) {
    // BaudIndex -> bit/s; 56000, not 57600, at index 10
    static constexpr uint32_t kRates[] = {
        110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 115200, 128000, 256000,
    };
    // Any index past the table's fourteen entries gives 0. CommCharacterTime and ApplyLineSettings
    // both read 0 as "no rate".
    return baudIndex < std::size(kRates) ? kRates[baudIndex] : 0;
}

// Stalled and Failed are checked first, so a record already known to be lost skips the device
// query in CommHungUp.
bool CommLineLost(TComm& comm) { return comm.Stalled || comm.Failed || CommHungUp(comm); }

// Worked example for 8E1 at 115200: dataBits 8, parityBits 1, stopHalfBits 2. That gives halfBits
// = 2*(1+8+1)+2 = 22, and 22e9 / 230400 = 95486 ns. An unknown baud index falls back to 115200,
// and a ByteSizeIndex above 4 counts as 8 data bits.
std::chrono::nanoseconds CommCharacterTime(const TComm& comm) {
    const uint32_t table = CommBaudRate(comm.BaudIndex);
    const uint32_t rate = table != 0 ? table : 115200;
    const int dataBits = comm.ByteSizeIndex <= 4 ? comm.ByteSizeIndex + 4 : 8;
    const int parityBits = comm.ParityIndex != 0 ? 1 : 0;
    // Counted in half bits, for one and a half stop bits.
    const int stopHalfBits = comm.StopBitsIndex == 0 ? 2 : comm.StopBitsIndex == 1 ? 3 : 4;
    const int64_t halfBits = 2 * (1 + dataBits + parityBits) + stopHalfBits;
    // The arithmetic is int64 because halfBits times 1e9 is already about 2.2e10 for 8E1, which is
    // past 32 bits. The division truncates to whole nanoseconds.
    return std::chrono::nanoseconds(halfBits * 1'000'000'000 / (2 * int64_t{rate}));
}

void CommApplySettings(TComm& comm) { ApplyLineSettings(comm, comm.Dcb); }

std::string CommOpenErrorText(int32_t code) {
    struct OpenErrorText {
        int32_t code;
        const char* text;
    };
    // open failure code, text
    static constexpr OpenErrorText kTexts[] = {
        {-1, "Device identifier is invalid or unsupported"},
        {-2, "Device is already open."},
        {-3, "Device is not open."},
        {-4, "Cannot allocate queues."},
        {-5, "Default parameters are in error."},
        {-10, "Hardware not available (locked by another device)."},
        {-11, "Specified byte size is invalid."},
        {-12, "Device baud rate is unsupported."},
    };
    for (const auto& entry : kTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // An unknown code is printed as unsigned, so -7 reads "Open error 4294967289".
    return "Open error " + std::to_string(static_cast<uint32_t>(code));
}

std::string CommErrorText(uint32_t code) {
    struct TransferErrorText {
        uint16_t value;
        const char* text;
    };
    // low 16 bits of the error code, text
    static constexpr TransferErrorText kTexts[] = {
        {1, "Receive Queue overflow "},
        {2, "Receive Overrun Error "},
        {4, "Receive Parity Error "},
        {8, "Receive Framing error "},
        {16, "Break Detected "},
        {256, "TX Queue is full "},
        {512, "LPTx Timeout "},
        {1024, "LPTx I/O Error "},
        {2048, "LPTx Device not selected "},
        {4096, "LPTx Out-Of-Paper "},
        {32768, "Requested mode unsupported "},
    };
    // Only the low 16 bits are compared, each against one single value. A combination such as 3
    // (overflow plus overrun) therefore ends as "General error 3".
    const auto value = static_cast<uint16_t>(code & 0xFFFFu);
    for (const auto& entry : kTexts) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return "General error " + std::to_string(value);
}

TimeStamp Now() { return std::chrono::steady_clock::now(); }

double SecondsSince(TimeStamp stamp) {
    return std::chrono::duration<double>(Now() - stamp).count();
}

std::string DescribeOpenFailure(const TComm& comm) {
    // A numbered port is shown by its port name, any other record by its device path. The device
    // falls back to the table's entry when the record has none.
    const bool numbered = comm.Port >= 1 && comm.Port <= 8;
    const std::string name = numbered ? PortName(comm.Port) : comm.Device;
    const std::string device = comm.Device.empty() ? PortDevicePath(comm.Port) : comm.Device;
    if (device.empty()) {
        return name + ": no device is configured for this port (VIZOR_PORTS lists the devices)";
    }
    if (comm.OsError.empty()) {
        // With no system failure recorded, the text is LastError behind the name, or empty when
        // nothing failed.
        return comm.LastError.empty() ? std::string() : name + ": " + comm.LastError;
    }
    return OpenFailureReason(comm, name, device);
}

bool CommOpen(TComm& comm) {
    const std::string path = PortDevicePath(comm.Port);
    // A port with no device, or whose device went away: the open fails
    // with the usual texts, the reason in OsError.
    const std::string gone = path.empty() ? std::string() : PortGoneReason(comm.Port);
    // A port with no device, or with a gone reason, fails without touching any device. Device
    // keeps the table path (possibly empty) so that DescribeOpenFailure can report it.
    if (path.empty() || !gone.empty()) {
        comm.LastError.clear();
        CommClose(comm);
        comm.Device = path;
        comm.OsErrno = kNoDeviceError;
        comm.OsError = path.empty() ? "no device is configured for " + PortName(comm.Port) : gone;
        comm.LastError = CommOpenErrorText(-1);
        return false;
    }
    return CommOpenDevice(comm, path);
}

bool CommOpenDevice(TComm& comm, const std::string& devicePath) {
    return OpenDevice(comm, devicePath, /*configure=*/true);
}

bool CommProbe(TComm& comm) {
    const std::string path = PortDevicePath(comm.Port);
    // The no-device and gone cases go through CommOpen only to get its failure texts. Either way
    // the record is closed again, so the result says only whether the port opened.
    const bool opened = path.empty() || !PortGoneReason(comm.Port).empty()
                            ? CommOpen(comm)  // fails with the usual texts
                            : OpenDevice(comm, path, /*configure=*/false);
    CommClose(comm);
    return opened;
}

bool CommProbeDevice(TComm& comm, const std::string& devicePath) {
    const bool opened = OpenDevice(comm, devicePath, /*configure=*/false);
    CommClose(comm);
    return opened;
}

// Example: "a::b" traced gives port 1 "a", port 2 "" and port 3 "b". A trailing colon adds one
// more empty entry, and an empty list leaves all eight ports empty. Entries past the eighth are
// collected only when they are non-empty.
PortTable PortTableFromList(std::string_view list, std::vector<std::string>* ignored) {
    PortTable table;
    std::size_t port = 0;
    for (;;) {
        const std::size_t colon = list.find(':');
        const std::string entry(list.substr(0, colon));
        if (port < table.size()) {
            table[port] = entry;
        } else if (ignored != nullptr && !entry.empty()) {
            ignored->push_back(entry);  // there are only eight numbers
        }
        ++port;
        // The last entry is the one with no colon after it. It is stored before the loop ends.
        if (colon == std::string_view::npos) {
            break;
        }
        list.remove_prefix(colon + 1);
    }
    return table;
}

}  // namespace scomm

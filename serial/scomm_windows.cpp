// Port operations over the Windows communications functions.
//
// The handle is overlapped, and every read and write waits for the layer's
// own deadline, not the driver's word: the port's time-outs (COMMTIMEOUTS,
// set at open) make a read return as soon as one byte is there, but a
// driver that ignores them, or a device that never takes data, is cut off
// at the deadline by CancelIoEx. FlushFileBuffers has no bound on some
// drivers, so a drain watches the transmit queue empty instead.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter_identity.h"
#include "comm_calls_windows.h"
#include "scomm.h"
#include "scomm_system.h"

namespace scomm {

const CommCalls& SystemCommCalls() {
    static const CommCalls kSystem = {
        ::CreateFileW,     ::CloseHandle,     ::GetCommState,   ::SetCommState,
        ::GetCommTimeouts, ::SetCommTimeouts, ::SetupComm,      ::PurgeComm,
        ::ClearCommError,  ::EscapeCommFunction, ::ReadFile,    ::WriteFile,
        ::GetOverlappedResult, ::CancelIoEx,
    };
    return kSystem;
}

CommCalls& Calls() {
    static CommCalls calls = SystemCommCalls();
    return calls;
}

std::string Utf8Of(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// The record keeps the DCB and COMMTIMEOUTS in layouts of its own, so that
// its header needs no system header; they must be the system's, byte for byte.
static_assert(std::is_trivially_copyable_v<LineSettings> &&
              std::is_trivially_copyable_v<PortTimeouts>);
static_assert(sizeof(LineSettings) == sizeof(DCB));
static_assert(offsetof(LineSettings, BaudRate) == offsetof(DCB, BaudRate));
static_assert(offsetof(LineSettings, wReserved) == offsetof(DCB, wReserved));
static_assert(offsetof(LineSettings, XonLim) == offsetof(DCB, XonLim));
static_assert(offsetof(LineSettings, ByteSize) == offsetof(DCB, ByteSize));
static_assert(offsetof(LineSettings, Parity) == offsetof(DCB, Parity));
static_assert(offsetof(LineSettings, StopBits) == offsetof(DCB, StopBits));
static_assert(offsetof(LineSettings, XonChar) == offsetof(DCB, XonChar));
static_assert(offsetof(LineSettings, EvtChar) == offsetof(DCB, EvtChar));
static_assert(offsetof(LineSettings, wReserved1) == offsetof(DCB, wReserved1));
static_assert(sizeof(PortTimeouts) == sizeof(COMMTIMEOUTS));
static_assert(offsetof(PortTimeouts, WriteTotalTimeoutConstant) ==
              offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant));

namespace {

// XON/XOFF is off, but SetCommState still refuses equal characters (some
// drivers report both 0) and a driver refuses limits past its queue: such
// values become the usual ones; sound ones are kept.
template <typename Block>
void SoundFlowFields(Block& dcb) {
    if (dcb.XonChar == dcb.XoffChar) {
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
    constexpr unsigned kQueue = 2048;  // the receive queue asked at open
    if (unsigned{dcb.XonLim} + dcb.XoffLim > kQueue) {
        dcb.XonLim = kQueue / 4;
        dcb.XoffLim = kQueue / 4;
    }
}

DCB ToSystem(const LineSettings& settings) {
    DCB dcb;
    std::memcpy(&dcb, &settings, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return dcb;
}

LineSettings FromSystem(const DCB& dcb) {
    LineSettings settings;
    std::memcpy(static_cast<void*>(&settings), &dcb, sizeof settings);
    return settings;
}

COMMTIMEOUTS ToSystem(const PortTimeouts& timeouts) {
    COMMTIMEOUTS system;
    std::memcpy(&system, &timeouts, sizeof system);
    return system;
}

PortTimeouts FromSystem(const COMMTIMEOUTS& system) {
    PortTimeouts timeouts;
    std::memcpy(static_cast<void*>(&timeouts), &system, sizeof timeouts);
    return timeouts;
}

constexpr const char* kUnplugged = "the adapter was unplugged";

constexpr DWORD kStallMs = static_cast<DWORD>(kStallLimit.count());

// ReadIntervalTimeout and ReadTotalTimeoutMultiplier both MAXDWORD with a
// constant between: ReadFile returns at once with what is waiting, else with
// the first byte to come, else empty after the constant.
constexpr COMMTIMEOUTS kTimeouts = {MAXDWORD, MAXDWORD, kStallMs, 0, kStallMs};

// Code of the last failed transfer, per thread, as the system gave it.
thread_local DWORD t_lastError = 0;

HANDLE SystemHandle(const TComm& comm) { return LongToHandle(comm.Handle); }

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

std::string Utf8(const wchar_t* text, int length) { return Utf8Of({text, std::size_t(length)}); }

// The system's own words for an error code, in one line.
std::string SystemText(DWORD code) {
    wchar_t buffer[512] = {};
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                          buffer[length - 1] == L' ' || buffer[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) {
        return "system error " + std::to_string(code);
    }
    return Utf8(buffer, static_cast<int>(length));
}

// The driver raises DTR and RTS at CreateFile; a cable that wires either
// to the panel's reset must see them drop at once, and stay dropped.
void LowerModemLines(HANDLE handle) {
    Calls().EscapeCommFunction(handle, CLRDTR);
    Calls().EscapeCommFunction(handle, CLRRTS);
}

// The settings found at open, as they are put back at close: all but the
// modem lines, which stay off (no pulse on a reset line at the close), and
// XON/XOFF fields SetCommState would refuse.
DCB WithLinesOff(DCB dcb) {
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    SoundFlowFields(dcb);
    return dcb;
}

void NoteOsFailure(TComm& comm, const char* call, const std::string& path, DWORD error) {
    comm.OsErrno = static_cast<int>(error);
    comm.OsError = std::string(call) + " " + path + ": " + SystemText(error);
}

// Holds a handle while the port opens, and knows what of the port it
// changed. Unless the record takes the handle over, it puts that back and
// closes it, so every failure path leaves the port as it was found.
class DeviceHold {
public:
    explicit DeviceHold(HANDLE handle) : m_handle(handle) {}
    ~DeviceHold() {
        if (m_handle == INVALID_HANDLE_VALUE) {
            return;
        }
        if (m_changed) {
            DCB found = WithLinesOff(m_dcb);
            Calls().SetCommState(m_handle, &found);
            Calls().SetCommTimeouts(m_handle, &m_timeouts);
            LowerModemLines(m_handle);
        }
        Calls().CloseHandle(m_handle);
    }
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;

    HANDLE Handle() const { return m_handle; }
    void Changing(const DCB& dcb, const COMMTIMEOUTS& timeouts) {
        m_dcb = dcb;
        m_timeouts = timeouts;
        m_changed = true;
    }
    HANDLE Release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }

private:
    HANDLE m_handle;
    bool m_changed = false;
    DCB m_dcb{};
    COMMTIMEOUTS m_timeouts{};
};

// One read or write, waited for until `deadline` and no longer: then it is
// cancelled, and its end (which a cancel brings at once) awaited, so that
// the buffer is the caller's again. False with the system's code in
// `error`; a transfer cut off at the deadline is ERROR_TIMEOUT, with what
// moved before the cut in `moved`.
bool Transfer(HANDLE handle, bool write, void* buffer, DWORD size, TimeStamp deadline,
              DWORD& moved, DWORD& error) {
    moved = 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        error = ::GetLastError();
        return false;
    }
    const BOOL started = write ? Calls().WriteFile(handle, buffer, size, nullptr, &overlapped)
                               : Calls().ReadFile(handle, buffer, size, nullptr, &overlapped);
    bool cancelled = false;
    if (!started) {
        error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            ::CloseHandle(overlapped.hEvent);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        if (::WaitForSingleObject(overlapped.hEvent, wait) != WAIT_OBJECT_0) {
            Calls().CancelIoEx(handle, &overlapped);
            cancelled = true;
        }
    }
    const BOOL finished = Calls().GetOverlappedResult(handle, &overlapped, &moved, TRUE);
    error = finished ? 0 : ::GetLastError();
    ::CloseHandle(overlapped.hEvent);
    if (cancelled && (!finished || moved < size)) {
        error = ERROR_TIMEOUT;
        return false;
    }
    return finished != 0;
}

bool FailOpen(TComm& comm, const char* call, const std::string& path, DWORD error) {
    comm.Handle = -1;
    NoteOsFailure(comm, call, path, error);
    comm.LastError = CommOpenErrorText(-1);
    return false;
}

bool FailSettings(TComm& comm, const char* call, const std::string& path, DWORD error,
                  const char* what) {
    comm.Handle = -1;
    NoteOsFailure(comm, call, path, error);
    comm.LastError = std::string(what) + ": " + SystemText(error);
    return false;
}

bool DeviceGone(const TComm& comm, DWORD& lineErrors);

// The line errors ClearCommError reports, by the names of its flags.
std::string LineErrorText(DWORD flags) {
    std::string text;
    for (DWORD bit = 1; bit != 0 && bit <= 0x8000; bit <<= 1) {
        if ((flags & bit) == 0) continue;
        std::string name = CommErrorText(bit);
        if (name.rfind("General error", 0) == 0) continue;  // a flag with no name
        while (!name.empty() && name.back() == ' ') name.pop_back();
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// A failed transfer in words: a device that went away is said to be so,
// whichever code its driver gave (5, 21, 22, 31, 995, 1167, 1617 are all
// seen); line errors the driver flagged by their names; anything else in
// the system's own words with its code. A device gone loses the line.
void NoteTransferFailure(TComm& comm, DWORD error) {
    t_lastError = error;
    DWORD lineErrors = 0;
    if (comm.Handle >= 0 && DeviceGone(comm, lineErrors)) {
        comm.Failed = true;
        comm.LastError = kUnplugged;
        return;
    }
    const std::string flagged = LineErrorText(lineErrors);
    comm.LastError = flagged.empty() ? CommErrorText() : flagged;
}

// A failed write or drain: part of the output never left, so the line is
// of no more use (a time-out says it stalled, unless the device is gone).
void NoteOutputFailure(TComm& comm, DWORD error) {
    NoteTransferFailure(comm, error);
    if (comm.Failed) return;
    if (error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT) {
        comm.Stalled = true;
    } else {
        comm.Failed = true;
    }
}

// A read that found nothing for the stall limit: stalled, unless the
// device went away meanwhile.
void NoteReadStall(TComm& comm) {
    NoteTransferFailure(comm, ERROR_TIMEOUT);
    if (!comm.Failed) comm.Stalled = true;
}

// The port's queues; false when the driver does not answer (a removed
// adapter), with the system's error left for the caller.
bool QueryPort(HANDLE handle, COMSTAT& status) {
    DWORD errors = 0;
    status = COMSTAT{};
    return Calls().ClearCommError(handle, &errors, &status) != 0;
}

bool LineGone(HANDLE handle) {
    COMSTAT status;
    return !QueryPort(handle, status);
}

// Bytes still in the driver's transmit queue, or -1 when it cannot tell.
long OutputQueued(HANDLE handle) {
    COMSTAT status;
    return QueryPort(handle, status) ? static_cast<long>(status.cbOutQue) : -1;
}

// Waits until the transmit queue is empty, giving up when it has not shrunk
// for `limit` (ERROR_TIMEOUT in `error`) or when the driver stops answering.
bool DrainOutput(HANDLE handle, std::chrono::milliseconds limit, DWORD& error) {
    long queued = OutputQueued(handle);
    auto stallAt = Now() + limit;
    for (;;) {
        if (queued < 0) {
            error = ::GetLastError();
            return false;
        }
        if (queued == 0) {
            return true;
        }
        if (Now() >= stallAt) {
            error = ERROR_TIMEOUT;
            return false;
        }
        ::Sleep(1);
        const long now = OutputQueued(handle);
        if (now >= 0 && now < queued) {
            stallAt = Now() + limit;
        }
        queued = now;
    }
}

// Share mode 0 is the driver's to honour, and not every one does (virtual
// ports, Wine): a named object per port keeps other vizor processes and
// this process's other records out all the same, as the lock does on
// Linux. It lives as long as its handle, which the open record keeps here.
std::mutex g_guardsMutex;
struct Held {
    HANDLE guard = nullptr;
    // The COM name the system listed as present when it opened, "" when
    // it was not listed: only a listed port is judged by the list.
    std::string listed;
};
std::map<int32_t, Held> g_guards;  // record's Handle -> its port's guard

HANDLE TakePortGuard(const std::string& devicePath, DWORD& error) {
    std::wstring name = L"Global\\vizor-port-";
    for (const wchar_t c : Wide(devicePath)) {
        name += (c == L'\\') ? L'_' : static_cast<wchar_t>(::towupper(c));
    }
    const HANDLE guard = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (guard == nullptr) {
        error = ::GetLastError();
        return nullptr;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(guard);
        error = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    return guard;
}

void KeepPortGuard(int32_t handle, HANDLE guard, std::string listed) {
    const std::lock_guard<std::mutex> lock(g_guardsMutex);
    g_guards[handle] = Held{guard, std::move(listed)};
}

std::string ListedName(int32_t handle) {
    const std::lock_guard<std::mutex> lock(g_guardsMutex);
    const auto it = g_guards.find(handle);
    return it == g_guards.end() ? std::string() : it->second.listed;
}

bool Listed(const std::string& comName) {
    const std::vector<std::string> present = PresentComPorts();
    return std::find(present.begin(), present.end(), comName) != present.end();
}

bool DeviceGone(const TComm& comm, DWORD& lineErrors) {
    COMSTAT status{};
    lineErrors = 0;
    if (!Calls().ClearCommError(SystemHandle(comm), &lineErrors, &status)) return true;
    const std::string listed = ListedName(comm.Handle);
    return !listed.empty() && !Listed(listed);
}

void DropPortGuard(int32_t handle) {
    HANDLE guard = nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_guardsMutex);
        const auto it = g_guards.find(handle);
        if (it == g_guards.end()) {
            return;
        }
        guard = it->second.guard;
        g_guards.erase(it);
    }
    ::CloseHandle(guard);
}

}  // namespace

const int kNoDeviceError = ERROR_DEV_NOT_EXIST;

// With `configure`, the record's line settings and the layer's time-outs are
// written too (the old ones are put back at close).
bool OpenDevice(TComm& comm, const std::string& named, bool configure) {
    comm.LastError.clear();
    comm.OsError.clear();
    comm.OsErrno = 0;
    comm.Stalled = false;
    comm.Failed = false;
    CommClose(comm);
    // "COM12" opens only as "\\.\COM12"; one spelling also keeps one guard
    // per port.
    const std::string comName = named.rfind("\\", 0) == 0 ? std::string() : ComNameOf(named);
    const std::string devicePath = comName.empty() ? named : "\\\\.\\" + comName;
    comm.Device = devicePath;

    // Share mode 0: nobody else, this process's other records included,
    // opens the port while we hold it, and a held port fails here.
    const HANDLE handle = Calls().CreateFileW(Wide(devicePath).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return FailOpen(comm, "CreateFile", devicePath, ::GetLastError());
    }
    // First of all, the probe's open too.
    LowerModemLines(handle);
    DeviceHold hold(handle);
    DWORD guardError = 0;
    const HANDLE guard = TakePortGuard(devicePath, guardError);
    if (guard == nullptr) {
        return FailOpen(comm, "CreateFile", devicePath, guardError);
    }
    struct GuardHold {
        HANDLE guard;
        ~GuardHold() {
            if (guard != nullptr) ::CloseHandle(guard);
        }
    } guardHold{guard};
    DCB found{};
    found.DCBlength = sizeof found;
    if (!Calls().GetCommState(handle, &found)) {
        return FailSettings(comm, "GetCommState", devicePath, ::GetLastError(),
                            "Cannot read the line settings");
    }
    COMMTIMEOUTS foundTimeouts{};
    if (!Calls().GetCommTimeouts(handle, &foundTimeouts)) {
        return FailSettings(comm, "GetCommTimeouts", devicePath, ::GetLastError(),
                            "Cannot read the port's time-outs");
    }
    comm.Dcb = FromSystem(found);
    if (configure) {
        CommApplySettings(comm);
        DCB wanted = ToSystem(comm.Dcb);
        hold.Changing(found, foundTimeouts);
        if (!Calls().SetCommState(handle, &wanted)) {
            return FailSettings(comm, "SetCommState", devicePath, ::GetLastError(),
                                "Cannot write the line settings");
        }
        COMMTIMEOUTS timeouts = kTimeouts;
        if (!Calls().SetCommTimeouts(handle, &timeouts)) {
            return FailSettings(comm, "SetCommTimeouts", devicePath, ::GetLastError(),
                                "Cannot set the port's time-outs");
        }
        // A driver may keep queues of its own size; the transfers do not
        // depend on them, so its answer is not asked.
        Calls().SetupComm(handle, comm.InQueueSize, comm.OutQueueSize);
        // No purge: what the device said while the port was closed stays to
        // be read, as on Linux. The session opens the port again after the
        // identification, and a panel reset at once (before the tool asks)
        // has its boot loader's one sync burst waiting by then.
        // DTR_CONTROL_DISABLE lowers them already; a driver that keeps its
        // own idea until told (some virtual ports) is told again.
        LowerModemLines(handle);
    }
    comm.FoundSettings = FromSystem(found);
    comm.FoundTimeouts = FromSystem(foundTimeouts);
    comm.RestoreOnClose = configure;
    comm.Handle = HandleToLong(hold.Release());
    const bool listed = !comName.empty() && Listed(comName);
    KeepPortGuard(comm.Handle, std::exchange(guardHold.guard, nullptr),
                  listed ? comName : std::string());
    return true;
}

void CommClose(TComm& comm) {
    if (comm.Handle < 0) {
        return;
    }
    const HANDLE handle = SystemHandle(comm);
    DropPortGuard(comm.Handle);
    comm.Handle = -1;
    // A lost line's output is discarded; a sound line's gets its bounded
    // chance to leave at the record's own settings first, and only what
    // could not leave is discarded (a virtual port's purge reaches into
    // what its other side has yet to read).
    const bool lost = comm.Stalled || comm.Failed || LineGone(handle);
    bool stuck = lost;
    if (!lost && OutputQueued(handle) > 0) {
        DWORD error = 0;
        stuck = !DrainOutput(handle, kStallLimit, error);
    }
    if (stuck)
        Calls().PurgeComm(handle, lost ? PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR
                                       : PURGE_TXABORT | PURGE_TXCLEAR);
    if (comm.RestoreOnClose) {
        DCB found = WithLinesOff(ToSystem(comm.FoundSettings));
        COMMTIMEOUTS timeouts = ToSystem(comm.FoundTimeouts);
        Calls().SetCommState(handle, &found);
        Calls().SetCommTimeouts(handle, &timeouts);
        comm.RestoreOnClose = false;
    }
    LowerModemLines(handle);
    // The handle is gone whatever CloseHandle says; the error is still worth keeping.
    if (!Calls().CloseHandle(handle)) {
        comm.LastError = "can't close the comm !!";
    }
}

int32_t CommBytesWaiting(TComm& comm) {
    if (comm.Handle < 0) {
        return 0;
    }
    COMSTAT status;
    if (!QueryPort(SystemHandle(comm), status)) {
        return 0;
    }
    return static_cast<int32_t>(status.cbInQue);
}

void CommRead(TComm& comm, uint8_t* buffer, uint16_t count) {
    if (comm.Handle < 0) {
        return;
    }
    if (comm.Stalled) {
        NoteTransferFailure(comm, ERROR_TIMEOUT);  // the line already let us down once
        return;
    }
    std::size_t done = 0;
    auto stallAt = Now() + kStallLimit;
    while (done < count) {
        DWORD got = 0;
        DWORD error = 0;
        if (!Transfer(SystemHandle(comm), false, buffer + done, static_cast<DWORD>(count - done),
                      stallAt, got, error)) {
            done += got;
            if (error == ERROR_TIMEOUT) {
                NoteReadStall(comm);
            } else {
                NoteTransferFailure(comm, error);
            }
            return;
        }
        if (got > 0) {
            done += got;
            stallAt = Now() + kStallLimit;
            continue;
        }
        if (Now() >= stallAt) {
            NoteReadStall(comm);
            return;
        }
        // Empty before the time-out: a driver that ends reads early, or a
        // device that went away. Not a spin, and the stall limit still holds.
        DWORD lineErrors = 0;
        if (DeviceGone(comm, lineErrors)) {
            NoteTransferFailure(comm, ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        ::Sleep(1);
    }
}

void CommWrite(TComm& comm, const uint8_t* buffer, uint16_t count) {
    if (comm.Handle < 0) {
        NoteTransferFailure(comm, ERROR_INVALID_HANDLE);  // nothing sent, no line to lose
        return;
    }
    if (comm.Stalled) {
        NoteTransferFailure(comm, ERROR_TIMEOUT);  // no second wait on a stuck line
        return;
    }
    std::size_t done = 0;
    auto stallAt = Now() + kStallLimit;
    while (done < count) {
        DWORD put = 0;
        DWORD error = 0;
        // The uint8_t* the system asks for; nothing is written through it.
        if (!Transfer(SystemHandle(comm), true, const_cast<uint8_t*>(buffer) + done,
                      static_cast<DWORD>(count - done), stallAt, put, error)) {
            NoteOutputFailure(comm, error);
            return;
        }
        if (put > 0) {
            done += put;
            stallAt = Now() + kStallLimit;
            continue;
        }
        // Nothing taken within the write time-out: the adapter stalled.
        if (Now() >= stallAt) {
            NoteOutputFailure(comm, ERROR_TIMEOUT);
            return;
        }
        ::Sleep(1);
    }
}

bool CommDrain(TComm& comm, std::chrono::milliseconds limit) {
    if (comm.Handle < 0) {
        return true;
    }
    if (comm.Stalled) {
        NoteTransferFailure(comm, ERROR_TIMEOUT);
        return false;
    }
    DWORD error = 0;
    if (DrainOutput(SystemHandle(comm), limit, error)) {
        return true;
    }
    NoteOutputFailure(comm, error);
    return false;
}

bool CommPurge(TComm& comm) {
    if (comm.Handle < 0) {
        return true;
    }
    // The driver drops its receive queue at once; what arrives meanwhile is
    // read and dropped under the same bounds as on Linux, so a device that
    // keeps sending cannot hold the session's ticking thread.
    Calls().PurgeComm(SystemHandle(comm), PURGE_RXCLEAR);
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
        const DWORD want = static_cast<DWORD>(
            static_cast<std::size_t>(waiting) < sizeof scratch ? waiting : sizeof scratch);
        DWORD got = 0;
        DWORD error = 0;
        if (!Transfer(SystemHandle(comm), false, scratch, want, giveUpAt, got, error)) {
            NoteTransferFailure(comm, error);
            return false;
        }
        purged += got;
    }
}

bool CommHungUp(TComm& comm) { return comm.Handle >= 0 && LineGone(SystemHandle(comm)); }

WaitResult CommWaitReadable(TComm& comm, TimeStamp deadline) {
    if (comm.Handle < 0) {
        return WaitResult::Gone;
    }
    if (Now() >= deadline) {
        return WaitResult::TimedOut;  // even with bytes waiting
    }
    // The driver's queue asked every millisecond or so (the system's timer
    // tick decides): a read would take the bytes it found.
    for (;;) {
        COMSTAT status;
        if (!QueryPort(SystemHandle(comm), status)) {
            return WaitResult::Gone;
        }
        if (status.cbInQue > 0) {
            return WaitResult::Readable;
        }
        if (Now() >= deadline) {
            return WaitResult::TimedOut;
        }
        ::Sleep(1);
    }
}

void ApplyLineSettings(const TComm& comm, LineSettings& dcb) {
    // Binary mode, parity checked on input, transmission on after XOFF;
    // DTR and RTS held off, no flow control of either kind, no error
    // replacement, no abort on error: whatever the device reported and
    // whatever FlowMode says.
    dcb.Flags = 0x83;
    if (const uint32_t rate = CommBaudRate(comm.BaudIndex); rate != 0) {
        dcb.BaudRate = rate;
    }
    if (comm.ParityIndex <= 4) {
        dcb.Parity = comm.ParityIndex;  // NOPARITY .. SPACEPARITY
    }
    if (comm.ByteSizeIndex <= 4) {
        dcb.ByteSize = static_cast<uint8_t>(comm.ByteSizeIndex + 4);
    }
    if (comm.StopBitsIndex <= 2) {
        dcb.StopBits = comm.StopBitsIndex;  // ONESTOPBIT .. TWOSTOPBITS
    }
    SoundFlowFields(dcb);
}

// The table of the old flags is for ClearCommError's flags alone: a code
// from GetLastError is told in the system's words, with the code.
std::string CommErrorText() {
    return SystemText(t_lastError) + " (error " + std::to_string(t_lastError) + ")";
}

}  // namespace scomm

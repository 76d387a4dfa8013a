// What the port layer does to a port that Wine cannot show: the modem lines
// after each open and close, the DCB it writes, its words for a device
// that went away, and a write the driver never ends, cut off at the
// layer's own deadline. A double of the system's communications calls stands in
// for the driver: it raises DTR and RTS at CreateFile as drivers do, follows
// the DCB's line controls and EscapeCommFunction, and refuses equal XON and
// XOFF characters as SetCommState does.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "comm_calls_windows.h"
#include "scomm.h"

namespace {

using scomm::TComm;

struct FakePort {
    bool dtr = false;
    bool rts = false;
    DCB found{};        // what the driver reports at open
    DCB current{};      // what it holds now
    std::vector<DCB> written;  // every SetCommState that took
    std::vector<std::string> calls;
    bool open = false;
    bool unplugged = false;   // ClearCommError fails, as on a removed adapter
    DWORD lineErrors = 0;     // ClearCommError's flags
    DWORD transferError = 0;  // ReadFile and WriteFile fail with it
    bool linesAtClose[2] = {true, true};
    bool neverEnds = false;  // a write stays pending until cancelled
    bool pending = false;
    bool cancelled = false;
    DWORD moved = 0;  // what the last transfer moved
};

FakePort* g_port = nullptr;
const HANDLE kHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x4240));

void FollowDcb(const DCB& dcb) {
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) g_port->dtr = true;
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) g_port->dtr = false;
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE) g_port->rts = true;
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE) g_port->rts = false;
}

HANDLE WINAPI FakeCreateFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    g_port->calls.push_back("CreateFile");
    g_port->open = true;
    g_port->current = g_port->found;
    FollowDcb(g_port->current);  // the driver raises both with ENABLE
    return kHandle;
}
BOOL WINAPI FakeCloseHandle(HANDLE) {
    g_port->calls.push_back("CloseHandle");
    g_port->linesAtClose[0] = g_port->dtr;
    g_port->linesAtClose[1] = g_port->rts;
    g_port->open = false;
    return TRUE;
}
BOOL WINAPI FakeGetCommState(HANDLE, LPDCB dcb) {
    g_port->calls.push_back("GetCommState");
    *dcb = g_port->current;
    return TRUE;
}
BOOL WINAPI FakeSetCommState(HANDLE, LPDCB dcb) {
    g_port->calls.push_back("SetCommState");
    if (dcb->XonChar == dcb->XoffChar) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_port->current = *dcb;
    g_port->written.push_back(*dcb);
    FollowDcb(*dcb);
    return TRUE;
}
BOOL WINAPI FakeGetCommTimeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    *timeouts = COMMTIMEOUTS{};
    return TRUE;
}
BOOL WINAPI FakeSetCommTimeouts(HANDLE, LPCOMMTIMEOUTS) { return TRUE; }
BOOL WINAPI FakeSetupComm(HANDLE, DWORD, DWORD) { return TRUE; }
BOOL WINAPI FakePurgeComm(HANDLE, DWORD) { return TRUE; }
BOOL WINAPI FakeClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    if (g_port->unplugged) {
        ::SetLastError(ERROR_BAD_COMMAND);
        return FALSE;
    }
    if (errors != nullptr) *errors = std::exchange(g_port->lineErrors, 0);
    if (status != nullptr) *status = COMSTAT{};
    return TRUE;
}
BOOL WINAPI FakeEscapeCommFunction(HANDLE, DWORD function) {
    g_port->calls.push_back("EscapeCommFunction " + std::to_string(function));
    if (function == CLRDTR) g_port->dtr = false;
    if (function == SETDTR) g_port->dtr = true;
    if (function == CLRRTS) g_port->rts = false;
    if (function == SETRTS) g_port->rts = true;
    return TRUE;
}
// Transfers end at once (nothing to read, everything written), fail with
// transferError, or (neverEnds) stay pending until cancelled.
BOOL WINAPI FakeReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED overlapped) {
    g_port->moved = 0;
    if (g_port->transferError != 0) {
        ::SetLastError(g_port->transferError);
        return FALSE;
    }
    ::SetEvent(overlapped->hEvent);
    return TRUE;
}
BOOL WINAPI FakeWriteFile(HANDLE, LPCVOID, DWORD size, LPDWORD, LPOVERLAPPED overlapped) {
    g_port->moved = 0;
    if (g_port->transferError != 0) {
        ::SetLastError(g_port->transferError);
        return FALSE;
    }
    if (g_port->neverEnds) {
        g_port->pending = true;
        ::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    g_port->moved = size;
    ::SetEvent(overlapped->hEvent);
    return TRUE;
}
BOOL WINAPI FakeCancelIoEx(HANDLE, LPOVERLAPPED overlapped) {
    g_port->cancelled = true;
    ::SetEvent(overlapped->hEvent);
    return TRUE;
}
BOOL WINAPI FakeGetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD moved, BOOL) {
    *moved = g_port->moved;
    if (g_port->pending) {
        g_port->pending = false;
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    return TRUE;
}

// The double in place for one test; the system's calls back after it.
class CommCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A driver that reports 9600 8N1 with DTR and RTS on, and XON/XOFF
        // characters both 0, as some USB adapters' drivers do.
        port.found.DCBlength = sizeof(DCB);
        port.found.BaudRate = 9600;
        port.found.fBinary = 1;
        port.found.fDtrControl = DTR_CONTROL_ENABLE;
        port.found.fRtsControl = RTS_CONTROL_ENABLE;
        port.found.ByteSize = 8;
        port.found.XonLim = 2048;
        port.found.XoffLim = 512;
        g_port = &port;
        scomm::Calls() = scomm::CommCalls{
            FakeCreateFile,     FakeCloseHandle,     FakeGetCommState,   FakeSetCommState,
            FakeGetCommTimeouts, FakeSetCommTimeouts, FakeSetupComm,     FakePurgeComm,
            FakeClearCommError, FakeEscapeCommFunction, FakeReadFile,    FakeWriteFile,
            FakeGetOverlappedResult, FakeCancelIoEx,
        };
    }
    void TearDown() override {
        scomm::Calls() = scomm::SystemCommCalls();
        g_port = nullptr;
    }
    bool OpenFake(TComm& comm) {
        scomm::CommSetDefaults(comm, 0);
        return scomm::CommOpenDevice(comm, "\\\\.\\COM77");
    }
    FakePort port;
};

TEST_F(CommCallsTest, DtrAndRtsDropRightAfterEveryOpenAndStayOffAtClose) {
    // The probe writes no line setting, yet drops both lines at once.
    TComm probe;
    scomm::CommSetDefaults(probe, 0);
    ASSERT_TRUE(scomm::CommProbeDevice(probe, "\\\\.\\COM77"));
    ASSERT_GE(port.calls.size(), 3u);
    EXPECT_EQ(port.calls[0], "CreateFile");
    EXPECT_EQ(port.calls[1], "EscapeCommFunction " + std::to_string(CLRDTR));
    EXPECT_EQ(port.calls[2], "EscapeCommFunction " + std::to_string(CLRRTS));
    EXPECT_TRUE(port.written.empty());
    EXPECT_FALSE(port.linesAtClose[0] || port.linesAtClose[1]);

    // The session's open: dropped at once, then held off by the DCB.
    port.calls.clear();
    TComm comm;
    ASSERT_TRUE(OpenFake(comm)) << comm.LastError << " " << comm.OsError;
    EXPECT_EQ(port.calls[1], "EscapeCommFunction " + std::to_string(CLRDTR));
    EXPECT_FALSE(port.dtr || port.rts);
    ASSERT_EQ(port.written.size(), 1u);
    EXPECT_EQ(port.written[0].fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(port.written[0].fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));

    // The close gives back the found settings, all but the lines (and the
    // XON/XOFF characters SetCommState would refuse: else nothing is given
    // back at all).
    scomm::CommClose(comm);
    ASSERT_EQ(port.written.size(), 2u);
    const DCB& back = port.written[1];
    EXPECT_EQ(back.BaudRate, 9600u);
    EXPECT_EQ(back.Parity, NOPARITY);
    EXPECT_EQ(back.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(back.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_NE(back.XonChar, back.XoffChar);
    EXPECT_FALSE(port.linesAtClose[0] || port.linesAtClose[1]);
    EXPECT_FALSE(port.dtr || port.rts);
}

TEST_F(CommCallsTest, XonXoffFieldsTheDriverWouldRefuseAreMadeSound) {
    TComm comm;
    ASSERT_TRUE(OpenFake(comm)) << comm.LastError << " " << comm.OsError;
    ASSERT_EQ(port.written.size(), 1u);
    const DCB& set = port.written[0];
    EXPECT_EQ(set.XonChar, 0x11);
    EXPECT_EQ(set.XoffChar, 0x13);
    EXPECT_LE(set.XonLim + set.XoffLim, 2048);
    EXPECT_EQ(set.fOutX | set.fInX, 0u);
    scomm::CommClose(comm);

    // Sound values the driver reported stay as they were.
    port = FakePort{};
    SetUp();
    port.found.XonChar = 0x01;
    port.found.XoffChar = 0x02;
    port.found.XonLim = 100;
    port.found.XoffLim = 200;
    ASSERT_TRUE(OpenFake(comm));
    EXPECT_EQ(port.written[0].XonChar, 0x01);
    EXPECT_EQ(port.written[0].XoffChar, 0x02);
    EXPECT_EQ(port.written[0].XonLim, 100);
    EXPECT_EQ(port.written[0].XoffLim, 200);
}

TEST_F(CommCallsTest, WordsForAFailedTransfer) {
    struct Case {
        DWORD error;       // what ReadFile / WriteFile fail with
        bool unplugged;    // ClearCommError fails too
        DWORD lineErrors;  // ClearCommError's flags
        const char* says;
    };
    // The codes real drivers give on removal are all "unplugged" when the
    // port no longer answers; the same codes with the port there are not.
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, true, 0, "the adapter was unplugged"},
        {ERROR_NOT_READY, true, 0, "the adapter was unplugged"},
        {ERROR_BAD_COMMAND, true, 0, "the adapter was unplugged"},
        {ERROR_GEN_FAILURE, true, 0, "the adapter was unplugged"},
        {ERROR_OPERATION_ABORTED, true, 0, "the adapter was unplugged"},
        {ERROR_DEVICE_NOT_CONNECTED, true, 0, "the adapter was unplugged"},
        {ERROR_DEVICE_REMOVED, true, 0, "the adapter was unplugged"},
        {ERROR_NOT_READY, false, 0, "(error 21)"},
        {ERROR_INVALID_PARAMETER, false, 0, "(error 87)"},
        {ERROR_GEN_FAILURE, false, CE_FRAME | CE_RXPARITY, "Receive Parity Error, Receive Framing error"},
    };
    for (const Case& c : cases) {
        for (const bool write : {false, true}) {
            TComm comm;
            ASSERT_TRUE(OpenFake(comm));
            port.transferError = c.error;
            port.unplugged = c.unplugged;
            port.lineErrors = c.lineErrors;
            uint8_t byte = 0x55;
            if (write) {
                scomm::CommWrite(comm, &byte, 1);
            } else {
                scomm::CommRead(comm, &byte, 1);
            }
            const std::string& text = comm.LastError;
            EXPECT_NE(text.find(c.says), std::string::npos) << c.error << " " << write << ": " << text;
            EXPECT_EQ(text.find("General error"), std::string::npos) << text;
            // A device gone loses the line at once, read or write.
            if (c.unplugged) {
                EXPECT_TRUE(comm.Failed && !comm.Stalled) << c.error;
            }
            EXPECT_EQ(scomm::CommLineLost(comm), c.unplugged || write) << c.error << " " << write;
            port.transferError = 0;
            port.unplugged = false;
            scomm::CommClose(comm);
        }
    }
}

TEST_F(CommCallsTest, AWriteTheDriverNeverEndsIsCancelledAtTheDeadline) {
    TComm comm;
    ASSERT_TRUE(OpenFake(comm));
    port.neverEnds = true;
    const uint8_t byte = 0x55;
    const auto start = scomm::Now();
    scomm::CommWrite(comm, &byte, 1);
    const double seconds = scomm::SecondsSince(start);
    EXPECT_TRUE(port.cancelled);
    EXPECT_TRUE(comm.Stalled);
    EXPECT_FALSE(comm.Failed);
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 6.0);
    // The line is lost, and its close waits for nothing more.
    EXPECT_TRUE(scomm::CommLineLost(comm));
    port.neverEnds = false;
    scomm::CommClose(comm);
}

}  // namespace

// The mapping from a record's indexes onto the Windows DCB, the port table
// and the installer's words for a failed open, on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "scomm.h"
#include "scomm_system.h"

namespace {

using scomm::LineSettings;
using scomm::TComm;

// What a port might report before the open changes it: 9600 7O2 with
// hardware flow control, DTR and RTS on handshake, XON/XOFF.
LineSettings Reported() {
    // Every field is set to a value that differs from the result the mapping produces, so each
    // check shows whether ApplyLineSettings overwrote that field or kept it.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fAbortOnError = 1;
    dcb.ByteSize = 7;
    dcb.Parity = ODDPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.XonLim = 100;
    dcb.XoffLim = 200;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = '\n';
    LineSettings settings;
    // Both copies below rely on LineSettings having the DCB's exact size; the bytes are copied raw
    // in both directions.
    static_assert(sizeof settings == sizeof dcb);
    std::memcpy(static_cast<void*>(&settings), &dcb, sizeof dcb);
    return settings;
}

// Runs the mapping over Reported's values, so any field the mapping skips still shows Reported's
// value in the returned DCB.
DCB Apply(uint8_t baud, uint8_t parity, uint8_t size, uint8_t stop, uint8_t flow = 0) {
    TComm comm;
    comm.BaudIndex = baud;
    comm.ParityIndex = parity;
    comm.ByteSizeIndex = size;
    comm.StopBitsIndex = stop;
    comm.FlowMode = flow;
    LineSettings settings = Reported();
    scomm::ApplyLineSettings(comm, settings);
    DCB dcb;
    std::memcpy(&dcb, &settings, sizeof dcb);
    return dcb;
}

TEST(ApplyLineSettings, TablesOntoTheDcb) {
    // index, baud (56000, not 57600, at 10)
    const std::pair<uint8_t, DWORD> bauds[] = {
        {0, 110},   {1, 300},   {2, 600},   {3, 1200},   {4, 2400},    {5, 4800},    {6, 9600},
        {7, 14400}, {8, 19200}, {9, 38400}, {10, 56000}, {11, 115200}, {12, 128000}, {13, 256000},
    };
    for (const auto& [index, rate] : bauds) {
        // Parity 2, size 4 and stop 0 are held fixed while only the baud index varies.
        EXPECT_EQ(Apply(index, 2, 4, 0).BaudRate, rate) << int{index};
    }
    for (uint8_t parity = 0; parity <= 4; ++parity) {
        // The parity index is the DCB value itself, so index 2 gives EVENPARITY.
        EXPECT_EQ(Apply(11, parity, 4, 0).Parity, parity);
    }
    for (uint8_t size = 0; size <= 4; ++size) {
        // The size index plus four gives the bit count, so index 4 gives 8 data bits.
        EXPECT_EQ(Apply(11, 2, size, 0).ByteSize, size + 4);
    }
    for (uint8_t stop = 0; stop <= 2; ++stop) {
        EXPECT_EQ(Apply(11, 2, 4, stop).StopBits, stop);
    }
    // Past each table the port's own value stays.
    const DCB kept = Apply(14, 5, 5, 3);
    // Indexes 14, 5, 5 and 3 are each one past their table, so the reported 9600 baud with 7 data
    // bits, odd parity and two stop bits stays.
    EXPECT_EQ(kept.BaudRate, 9600u);
    EXPECT_EQ(kept.Parity, ODDPARITY);
    EXPECT_EQ(kept.ByteSize, 7);
    EXPECT_EQ(kept.StopBits, TWOSTOPBITS);
}

TEST(ApplyLineSettings, FlagsWord131ForEveryFlowModeAndTheRestKept) {
    // All 256 FlowMode values produce the same Flags word, so the flow mode never reaches the flag
    // bits.
    for (int flow = 0; flow <= 255; ++flow) {
        const DCB dcb = Apply(11, 2, 4, 0, static_cast<uint8_t>(flow));
        LineSettings settings;
        std::memcpy(static_cast<void*>(&settings), &dcb, sizeof dcb);
        ASSERT_EQ(settings.Flags, 131u) << flow;
    }
    const DCB dcb = Apply(11, 2, 4, 0);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fTXContinueOnXoff, 1u);
    // Hardware and XON/XOFF flow control are off, even though Reported had all four on.
    EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fOutX | dcb.fInX, 0u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    // Abort-on-error, null stripping, error-character replacement and DSR sensitivity end up off,
    // whatever was reported.
    EXPECT_EQ(dcb.fAbortOnError | dcb.fNull | dcb.fErrorChar | dcb.fDsrSensitivity, 0u);
    // The members the mapping does not own stay as reported.
    EXPECT_EQ(dcb.XonLim, 100);
    EXPECT_EQ(dcb.XoffLim, 200);
    // Because Reported already held distinct XON and XOFF characters, this mapping keeps them as
    // they were.
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.ErrorChar, '?');
    EXPECT_EQ(dcb.EofChar, 0x1A);
    EXPECT_EQ(dcb.EvtChar, '\n');
    // The standard line.
    EXPECT_EQ(dcb.BaudRate, 115200u);
    // Indexes 11, 2, 4 and 0 give 115200 baud, 8 data bits, even parity and one stop bit.
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, EVENPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
}

TEST(PortTable, PresentPortsByNumberByDefaultAndTheListOtherwise) {
    // The prefix lists COM1..COM9; these come after them, in number order,
    // whatever order the drivers wrote them in.
    HKEY key = nullptr;
    // A volatile key does not outlive a reboot; ports are published under SERIALCOMM as device
    // name to COM name.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    // The byte size includes the terminating null character.
    const auto set = [key](const wchar_t* device, const std::wstring& port) {
        ::RegSetValueExW(key, device, 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                         static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    };
    set(L"\\Device\\VizorTable0", L"COM256");
    set(L"\\Device\\VizorTable1", L"COM12");
    // The port list is read before the values are deleted, and the deletion comes before any
    // assertion, so a failed check does not leave the values behind.
    const std::vector<std::string> present = scomm::PresentComPorts();
    ::RegDeleteValueW(key, L"\\Device\\VizorTable0");
    ::RegDeleteValueW(key, L"\\Device\\VizorTable1");
    ::RegCloseKey(key);
    ASSERT_GE(present.size(), 2u);
    // The list is sorted by number, so COM12 precedes COM256 even though COM256 was written first.
    EXPECT_EQ(present[present.size() - 2], "COM12");
    EXPECT_EQ(present.back(), "COM256");
    // Numbers strictly increase, so the list holds no duplicates.
    for (std::size_t i = 1; i < present.size(); ++i)
        EXPECT_LT(scomm::ComNumber(present[i - 1]), scomm::ComNumber(present[i])) << present[i];

    const scomm::PortTable byDefault = scomm::BuildPortTable(nullptr);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(byDefault[i], i < present.size() ? "\\\\.\\" + present[i] : "") << i;
    }
    std::vector<std::string> ignored;
    const scomm::PortTable listed = scomm::BuildPortTable(
        "COM12:\\\\.\\COM13::com3:a:b:c:d:COM20:COM21", {}, {}, {}, nullptr, &ignored);
    const scomm::PortTable expected = {
        "\\\\.\\COM12", "\\\\.\\COM13", "", "\\\\.\\com3", "a", "b", "c", "d"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(ignored, (std::vector<std::string>{"COM20", "COM21"}));
    // An empty string, unlike null, gives an all-empty table.
    EXPECT_EQ(scomm::BuildPortTable(""), scomm::PortTable{});
    EXPECT_TRUE(scomm::ConsolesLeftOut().empty());
}

TEST(PortTable, ComNumbersOneTo256) {
    struct Case {
        const char* name;
        int number;
    };
    // name as written, its number (0: not a COM name the system gives)
    const Case cases[] = {
        {"COM1", 1},      {"com12", 12}, {"\\\\.\\COM12", 12}, {"COM12:", 12}, {"COM256", 256},
        {"COM257", 0},    {"COM0", 0},   {"COM01", 0},         {"COM", 0},      {"COM1A", 0},
        {"\\\\.\\CNCA0", 0}, {"LPT1", 0},   {"COM99999999999", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(scomm::ComNumber(c.name), c.number) << c.name;
}

TEST(DescribeOpenFailure, InstallerWordsForTheSystemsCodes) {
    struct Case {
        DWORD code;
        const char* says;
    };
    // system error, what the installer reads
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "another program holds the port"},
        {ERROR_SHARING_VIOLATION, "another program holds the port"},
        {ERROR_FILE_NOT_FOUND, "the port is not present"},
        {ERROR_PATH_NOT_FOUND, "the port is not present"},
        {ERROR_INVALID_FUNCTION, "is not a serial device"},
    };
    for (const Case& c : cases) {
        TComm comm;
        comm.Port = 2;
        comm.Device = "\\\\.\\COM2";
        comm.OsErrno = static_cast<int>(c.code);
        comm.OsError = "CreateFile \\\\.\\COM2: text";
        const std::string line = scomm::DescribeOpenFailure(comm);
        // The line has to start with the port's name, "COM2: ", for every code.
        EXPECT_EQ(line.rfind("COM2: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
}

}  // namespace

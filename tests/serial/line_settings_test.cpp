// The mapping from a record's indexes onto the kernel's line settings.
#include <asm/termbits.h>
#include <gtest/gtest.h>

#include "scomm.h"

namespace {

using scomm::LineSettings;
using scomm::TComm;

// What a device might report before the open changes it: a cooked terminal
// at 9600 7O2 with hardware flow control.
LineSettings Reported() {
    // Flags are set that the mapping should clear as well as ones it should keep, so either
    // outcome shows up.
    LineSettings dcb;
    dcb.c_iflag = IXON | IXOFF | IXANY | ICRNL | ISTRIP | IGNBRK | BRKINT | PARMRK | IGNPAR;
    dcb.c_oflag = OPOST | ONLCR;
    dcb.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    // Shifting B9600 by IBSHIFT puts an input speed into CIBAUD, which a correct mapping has to
    // clear.
    dcb.c_cflag = B9600 | (B9600 << IBSHIFT) | CS7 | CSTOPB | PARENB | PARODD | CRTSCTS | HUPCL;
    dcb.c_line = 0;
    dcb.c_cc[VINTR] = 3;
    dcb.c_cc[VSTART] = 0x11;
    dcb.c_cc[VSTOP] = 0x13;
    dcb.c_cc[VMIN] = 0;
    dcb.c_cc[VTIME] = 5;
    dcb.c_ispeed = 9600;
    dcb.c_ospeed = 9600;
    return dcb;
}

// Only the indexes are set on a fresh record before applying over the reported settings, so
// whatever ApplyLineSettings leaves alone still shows the reported value.
LineSettings Apply(uint8_t baud, uint8_t parity, uint8_t size, uint8_t stop, uint8_t flow = 0) {
    TComm comm;
    comm.BaudIndex = baud;
    comm.ParityIndex = parity;
    comm.ByteSizeIndex = size;
    comm.StopBitsIndex = stop;
    comm.FlowMode = flow;
    LineSettings dcb = Reported();
    scomm::ApplyLineSettings(comm, dcb);
    return dcb;
}

constexpr uint8_t kStd = 0;  // an in-range index where the case does not care

// Rates with no speed constant get BOTHER, with the number in c_ospeed and c_ispeed; size index 4
// is CS8 throughout.
TEST(ApplyLineSettings, BaudTableSetsRateAndCode) {
    struct Case {
        uint8_t index;
        uint32_t rate;
        uint32_t code;
    };
    // index, bit/s, speed code the kernel reads (BOTHER: c_ospeed)
    const Case cases[] = {
        {0, 110, B110},        {1, 300, B300},       {2, 600, B600},
        {3, 1200, B1200},      {4, 2400, B2400},     {5, 4800, B4800},
        {6, 9600, B9600},      {7, 14400, BOTHER},   {8, 19200, B19200},
        {9, 38400, B38400},    {10, 56000, BOTHER},  {11, 115200, B115200},
        {12, 128000, BOTHER},  {13, 256000, BOTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const LineSettings dcb = Apply(c.index, kStd, 4, kStd);
        EXPECT_EQ(dcb.c_cflag & CBAUD, c.code);
        EXPECT_EQ(dcb.c_cflag & CIBAUD, 0u) << "input must follow the output rate";
        EXPECT_EQ(dcb.c_ospeed, c.rate);
        EXPECT_EQ(dcb.c_ispeed, c.rate);
    }
}

// 14 is past the last entry of every table (14 rates, 5 parities, 5 sizes, 3 stop settings), so
// each setting keeps the reported 9600 7O2.
TEST(ApplyLineSettings, OutOfRangeIndexesKeepTheReportedValues) {
    const LineSettings reported = Reported();
    for (const uint8_t index : {uint8_t{14}, uint8_t{200}, uint8_t{255}}) {
        SCOPED_TRACE(index);
        const LineSettings dcb = Apply(index, index, index, index);
        EXPECT_EQ(dcb.c_cflag & (CBAUD | CIBAUD), reported.c_cflag & (CBAUD | CIBAUD));
        EXPECT_EQ(dcb.c_ospeed, 9600u);
        EXPECT_EQ(dcb.c_ispeed, 9600u);
        EXPECT_EQ(dcb.c_cflag & (PARENB | PARODD | CMSPAR), PARENB | PARODD);
        EXPECT_EQ(dcb.c_cflag & CSIZE, CS7);
        EXPECT_EQ(dcb.c_cflag & CSTOPB, CSTOPB);
    }
    // The same with a device that reported one stop bit and no parity.
    TComm comm;
    comm.StopBitsIndex = 3;
    comm.ParityIndex = 5;
    LineSettings plain = Reported();
    plain.c_cflag &= ~(CSTOPB | PARENB | PARODD);
    scomm::ApplyLineSettings(comm, plain);
    EXPECT_EQ(plain.c_cflag & (CSTOPB | PARENB | PARODD | CMSPAR), 0u);
}

// CMSPAR with PARODD is mark parity and CMSPAR alone is space, so the order is none, odd, even,
// mark, space.
TEST(ApplyLineSettings, ParityDataBitsAndStopBitsTables) {
    // index, parity bits
    const std::pair<uint8_t, uint32_t> parity[] = {
        {0, 0u}, {1, PARENB | PARODD}, {2, PARENB},
        {3, PARENB | PARODD | CMSPAR}, {4, PARENB | CMSPAR},
    };
    for (const auto& [index, bits] : parity) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Apply(kStd, index, 4, kStd).c_cflag & (PARENB | PARODD | CMSPAR), bits);
    }
    // index, CSIZE (index 0 asks for 4 bits, which the kernel lacks: kept)
    const std::pair<uint8_t, uint32_t> sizes[] = {
        {0, CS7}, {1, CS5}, {2, CS6}, {3, CS7}, {4, CS8},
    };
    // From index 1 on, index n gives n + 4 data bits.
    for (const auto& [index, bits] : sizes) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Apply(kStd, kStd, index, kStd).c_cflag & CSIZE, bits);
    }
    // index, CSTOPB (one and a half is as near to two as the kernel gets)
    const std::pair<uint8_t, uint32_t> stops[] = {{0, 0u}, {1, CSTOPB}, {2, CSTOPB}};
    for (const auto& [index, bits] : stops) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Apply(kStd, kStd, 4, index).c_cflag & CSTOPB, bits);
    }
}

TEST(ApplyLineSettings, FixedFlagsReplaceWhatTheDeviceReported) {
    const LineSettings reported = Reported();
    // Index 11 is 115200, parity 2 is even, size 4 is eight bits and stop 0 is one.
    const LineSettings dcb = Apply(11, 2, 4, 0);
    // c_iflag is replaced outright, so ISTRIP, ICRNL, IXON and the rest are gone; VMIN 1 with
    // VTIME 0 makes a read wait for at least one byte.
    EXPECT_EQ(dcb.c_iflag, static_cast<uint32_t>(INPCK)) << "raw input, parity checked, no XON/XOFF";
    EXPECT_EQ(dcb.c_oflag, 0u);
    EXPECT_EQ(dcb.c_lflag, 0u);
    EXPECT_EQ(dcb.c_cflag & (CLOCAL | CREAD), static_cast<uint32_t>(CLOCAL | CREAD));
    EXPECT_EQ(dcb.c_cflag & CRTSCTS, 0u);
    // HUPCL cleared: closing the device does not drop the modem lines.
    EXPECT_EQ(dcb.c_cflag & HUPCL, 0u);
    EXPECT_EQ(dcb.c_cc[VMIN], 1);
    EXPECT_EQ(dcb.c_cc[VTIME], 0);
    // Control characters the mapping does not own stay as reported.
    EXPECT_EQ(dcb.c_cc[VINTR], reported.c_cc[VINTR]);
    EXPECT_EQ(dcb.c_cc[VSTART], reported.c_cc[VSTART]);
    EXPECT_EQ(dcb.c_cc[VSTOP], reported.c_cc[VSTOP]);
    EXPECT_EQ(dcb.c_line, reported.c_line);
    // The standard line: 115200 8E1.
    EXPECT_EQ(dcb.c_cflag & ~static_cast<uint32_t>(CLOCAL | CREAD),
              static_cast<uint32_t>(B115200 | CS8 | PARENB));
}

// Every FlowMode value from 1 to 255 is compared with 0; ASSERT stops at the first value that
// differs.
TEST(ApplyLineSettings, FlowModeChangesNothing) {
    const LineSettings base = Apply(11, 2, 4, 0, 0);
    for (int flow = 1; flow <= 255; ++flow) {
        const LineSettings dcb = Apply(11, 2, 4, 0, static_cast<uint8_t>(flow));
        ASSERT_EQ(dcb.c_iflag, base.c_iflag) << flow;
        ASSERT_EQ(dcb.c_oflag, base.c_oflag) << flow;
        ASSERT_EQ(dcb.c_cflag, base.c_cflag) << flow;
        ASSERT_EQ(dcb.c_lflag, base.c_lflag) << flow;
        ASSERT_EQ(dcb.c_cc, base.c_cc) << flow;
        ASSERT_EQ(dcb.c_ospeed, base.c_ospeed) << flow;
    }
}

TEST(CommSetDefaults, StandardSettingsOnItsOwnDcb) {
    TComm comm;
    comm.LastError = "old";
    comm.OsError = "open x: old";
    comm.OsErrno = 13;
    comm.Dcb = Reported();
    // Sets the port and the standard indexes and clears all three error fields left over from
    // before.
    scomm::CommSetDefaults(comm, 3);
    EXPECT_EQ(comm.Port, 3);
    EXPECT_EQ(comm.Handle, -1);
    EXPECT_EQ(comm.BaudIndex, 11);
    EXPECT_EQ(comm.ParityIndex, 2);
    EXPECT_EQ(comm.ByteSizeIndex, 4);
    EXPECT_EQ(comm.StopBitsIndex, 0);
    EXPECT_EQ(comm.FlowMode, 0);
    EXPECT_EQ(comm.InQueueSize, 2048);
    EXPECT_EQ(comm.OutQueueSize, 2048);
    EXPECT_EQ(comm.LastError, "");
    EXPECT_EQ(comm.OsError, "");
    EXPECT_EQ(comm.OsErrno, 0);

    // Maps the record's own indexes onto its Dcb: 11 gives 115200, 2 even parity, 4 eight bits, 0
    // one stop bit.
    scomm::CommApplySettings(comm);
    EXPECT_EQ(comm.Dcb.c_ospeed, 115200u);
    EXPECT_EQ(comm.Dcb.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB),
              static_cast<uint32_t>(CS8 | PARENB));
}

}  // namespace

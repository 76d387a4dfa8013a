/*
 * Builds the temporary workspace the update tests run in, and reads or sets a terminal device's
 * line settings through the kernel's termios2 calls. SetUpWorkspace must run first: it fills
 * g_folder, which every path helper and image writer builds on, and makes the folder the working
 * directory. Images live under Data/, either generated by srec_cat or written verbatim, and
 * ExpectedStream replays one through ImageFile to get the bytes a loader should receive.
 */
#include "test_workspace.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "image_file.h"

namespace vizor::testing {

sim::SimOptions LoaderAfterReset() {
    sim::SimOptions options;  // "FW:02.00 Vexa L:E"
    // Well after the identification's 2 s read window: a loader burst inside
    // it spoils the answer, and under load the read may end late.
    options.resetDelayMs = 3000;
    // Verbose whenever SIM_VERBOSE is set at all, whatever its value, even empty.
    options.verbose = getenv("SIM_VERBOSE") != nullptr;
    return options;
}

namespace {
// Empty until SetUpWorkspace runs; a helper called before that builds relative paths such as
// "Data/x".
std::filesystem::path g_folder;
}

bool SetUpWorkspace(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern afterwards holds the real, unique folder
    // name.
    if (mkdtemp(pattern.data()) == nullptr) return false;
    g_folder = pattern;
    std::filesystem::create_directories(g_folder / "Data");
    // Two colon-separated entries: COM1 is com1 inside the folder, and COM2 is a path that is
    // never created.
    const std::string ports = Com1Path() + ":" + (g_folder / "missing").string();
    setenv("VIZOR_PORTS", ports.c_str(), 1);
    // The update log goes here, not into the user's own.
    setenv("XDG_STATE_HOME", (g_folder / "state").c_str(), 1);
    // chdir comes last, so relative paths used by the code under test resolve inside the folder; a
    // false result still leaves the environment variables changed.
    return chdir(g_folder.c_str()) == 0;
}

void TearDownWorkspace() { std::filesystem::remove_all(g_folder); }

const std::filesystem::path& WorkFolder() { return g_folder; }
std::string Com1Path() { return (g_folder / "com1").string(); }

std::string MakeSRecordImage(const std::string& name, int bytes) {
    const std::string path = (g_folder / "Data" / name).string();
    const std::string command = "srec_cat -generate 0 " + std::to_string(bytes) +
                                " -random -o '" + path +
                                "' -Motorola -Address_Length=4 -Output_Block_Size 32 "
                                "-Line_Termination=CRLF";
    // A nonzero exit from srec_cat is recorded as a test failure, but the path is returned
    // regardless.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

std::string WriteImage(const std::string& name, const std::string& content) {
    const auto path = g_folder / "Data" / name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned; binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

void RemoveImages() {
    std::filesystem::remove_all(g_folder / "Data");
    // Data/ is recreated empty, so later image writes still find the folder.
    std::filesystem::create_directories(g_folder / "Data");
}

namespace {
struct termios2 Read(int fd) {
    struct termios2 tio {};
    // termios2 carries arbitrary rates in c_ispeed and c_ospeed; if the ioctl fails, the failure
    // is recorded and the zeroed struct is returned.
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    return tio;
}
}  // namespace

LineState LineStateOf(const std::string& device) {
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps the
    // open from waiting for carrier while CLOCAL is off.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << device;
    const struct termios2 tio = Read(fd);
    ::close(fd);
    return {tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_ispeed, tio.c_ospeed};
}

LineState SetOddLineState(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << device;
    struct termios2 tio = Read(fd);
    // Clearing CBAUD and setting BOTHER makes the kernel take the rates from c_ispeed and
    // c_ospeed; CSIZE is cleared so that CS7 is the only size bit left.
    tio.c_cflag = (tio.c_cflag & ~(CBAUD | CSIZE | CLOCAL | PARENB)) | BOTHER | CS7 | CSTOPB |
                  HUPCL | CREAD;
    tio.c_ispeed = tio.c_ospeed = 9600;
    tio.c_iflag = 0;
    tio.c_lflag = 0;
    tio.c_oflag = 0;
    EXPECT_EQ(::ioctl(fd, TCSETS2, &tio), 0);
    ::close(fd);
    // Reads the settings again, so callers compare against what the device kept, not what was
    // asked for.
    return LineStateOf(device);
}

std::string ExpectedStream(const std::string& path) {
    ImageFile file;
    file.Bind(path);
    std::string stream;
    // An image that cannot be opened yields an empty stream.
    if (!file.Open()) return stream;
    const ImageFile::LineSink sink = [&](const uint8_t* data, std::size_t size) {
        stream.append(reinterpret_cast<const char*>(data), size);
    };
    while (file.ReadLine(sink)) {
    }
    return stream;
}

}  // namespace vizor::testing

// The engine's plain pieces: identification keys, the image catalogue, the
// image line reader, the pause rule and the log's rendering of panel bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "firmware_catalogue.h"
#include "identification.h"
#include "image_file.h"
#include "image_folders.h"
#include "image_stream.h"
#include "log_text.h"
#include "pacing.h"

using namespace vizor;
using namespace std::string_literals;

namespace {

// A 50-byte block: `text` at `at`, zeros elsewhere.
std::string Block(const std::string& text, size_t at = 0) {
    // replace may grow the string past 50 when text runs beyond it; substr cuts it back to 50
    // bytes.
    std::string block(50, '\0');
    block.replace(at, text.size(), text);
    return block.substr(0, 50);
}

struct KeyCase {
    const char* name;
    std::string block;
    const char* brand;
    const char* language;
};

TEST(Identification, BrandAndLanguageTables) {
    std::string taveros = Block("FW:02.00 Morva L:E");
    // The 50th character (index 49) being N selects Taveros; at index 48 it does not.
    taveros[49] = 'N';
    std::string nAt48 = Block("FW:02.00 Morva");
    nAt48[48] = 'N';
    const std::vector<KeyCase> cases = {
        {"no markers", Block("FW:02.00"), "Vexa", "Italiano"},
        {"Morva and Ambo: later row wins", Block("FW:02.00 Morva Ambo"), "AmboRit", "Italiano"},
        {"Vexa and VXUK", Block("FW:02.00 VXUK Vexa"), "VexaUK", "Italiano"},
        {"Dromi", Block("FW:02.00 Dromi L:S"), "Dromisan", "Spagnolo"},
        {"Quelt", Block("FW:02.00 Quelt L:P"), "Quelts", "Portoghese"},
        {"50th character N", taveros, "Taveros", "Inglese"},
        {"N elsewhere is no brand", nAt48, "Morva", "Italiano"},
        {"L:E and L:B: later row wins", Block("FW:02.00 L:B L:E"), "Vexa", "Danese"},
        {"markers after zero bytes", Block("FW:02.00 Morva L:U", 20), "Morva", "Ungherese"},
        {"lower case is no marker", Block("FW:02.00 morva l:E"), "Vexa", "Italiano"},
        {"L: without capital", Block("FW:02.00 L:e"), "Vexa", "Italiano"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BrandKeyOf(c.block), c.brand);
        EXPECT_EQ(LanguageKeyOf(c.block), c.language);
    }
    // Every language marker maps to its catalogue language name.
    const std::string letters = "EUZSPNOJYLDCVTHRAFKXQMB";
    const std::vector<std::string> names = {
        "Inglese",   "Ungherese", "Ceco",       "Spagnolo", "Portoghese", "Polacco",
        "Norvegese", "Islandese", "Sloveno",    "Lituano",  "Olandese",   "Croato",
        "Lettone",   "Estone",    "Finlandese", "Russo",    "Tedesco",    "Francese",
        "Turco",     "Bulgaro",   "Rumeno",     "Serbo",    "Danese"};
    for (size_t i = 0; i < letters.size(); ++i)
        EXPECT_EQ(LanguageKeyOf(Block("FW:02.00 L:"s + letters[i])), names[i]) << letters[i];
}

TEST(Catalogue, RowsFollowTheNamingRule) {
    const auto rows = FirmwareCatalogue();
    // Each row's names follow the rule: Dromisan in Spagnolo gives FWDRS0VRAK00WI_2d00, and
    // Taveros in Inglese gives FWTAE0VRAKAA0I_2d00B.
    ASSERT_EQ(rows.size(), 35u);
    const std::map<std::string, std::string> brandCode = {
        {"Vexa", "VX"},   {"VexaUK", "VU"},  {"Morva", "MO"},  {"Dromisan", "DR"},
        {"Quelts", "QU"}, {"AmboRit", "Y3"}, {"Taveros", "TA"}};
    const std::map<std::string, char> letter = {
        {"Italiano", 'I'},  {"Inglese", 'E'},    {"Ungherese", 'U'},  {"Ceco", 'Z'},
        {"Polacco", 'N'},   {"Spagnolo", 'S'},   {"Portoghese", 'P'}, {"Norvegese", 'O'},
        {"Islandese", 'J'}, {"Sloveno", 'Y'},    {"Lituano", 'L'},    {"Olandese", 'D'},
        {"Croato", 'C'},    {"Turco", 'K'},      {"Rumeno", 'Q'},     {"Lettone", 'V'},
        {"Estone", 'T'},    {"Finlandese", 'H'}, {"Russo", 'R'},      {"Tedesco", 'A'},
        {"Francese", 'F'},  {"Bulgaro", 'X'},    {"Serbo", 'M'},      {"Danese", 'B'}};
    std::set<std::pair<std::string, std::string>> pairs;
    int vexaRows = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const CatalogueRow& row = rows[i];
        const std::string brand(row.brandKey), language(row.languageKey);
        SCOPED_TRACE(std::to_string(i + 1) + " " + brand + " " + language);
        ASSERT_TRUE(brandCode.count(brand));
        ASSERT_TRUE(letter.count(language));
        const std::string variant = brand == "Dromisan" ? "00WI" : "AA0I";
        const std::string suffix = brand == "Taveros" ? "B" : "";
        const std::string stem =
            "FW" + brandCode.at(brand) + letter.at(language) + "0VRAK" + variant + "_2d00" + suffix;
        EXPECT_EQ(row.fileName, stem + ".mot");
        // Only the first row logs its name with .mot.
        EXPECT_EQ(row.loggedName, i == 0 ? stem + ".mot" : stem);
        EXPECT_TRUE(pairs.insert({brand, language}).second) << "pair listed twice";
        // The lookup must return the very row in the table, not a copy.
        EXPECT_EQ(FindCatalogueRow(row.brandKey, row.languageKey), &row);
        vexaRows += brand == "Vexa";
    }
    // 24 Vexa rows, one for every language in the letter map.
    EXPECT_EQ(vexaRows, 24);
    // Lookups are exact and case-sensitive, and a pair missing from the table gives nullptr.
    EXPECT_EQ(FindCatalogueRow("Morva", "Inglese"), nullptr);
    EXPECT_EQ(FindCatalogueRow("vexa", "Italiano"), nullptr);
    EXPECT_EQ(FindCatalogueRow("Vexa", "italiano"), nullptr);
    EXPECT_EQ(FindCatalogueRow("", ""), nullptr);
}

TEST(LogText, EveryByteIsOneVisibleCharacter) {
    const std::vector<uint8_t> bytes = {'F', 'W', 0x00, '\n', '\r', 0x1B, 0x7F, 0x85, 0xE8, ' '};
    const QString line = QString::fromStdString(BytesAsLogLine(bytes.data(), bytes.size()));
    ASSERT_EQ(line.size(), 10);
    // 0x00 shows as a middle dot, the control bytes, 0x7F and 0x85 as ¤, while 0xE8 stays è and
    // the space stays a space.
    EXPECT_EQ(line, QString::fromUtf8("FW\u00B7\u00A4\u00A4\u00A4\u00A4\u00A4\u00E8 "));
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    const QString every = QString::fromStdString(BytesAsLogLine(all.data(), all.size()));
    EXPECT_EQ(every.size(), 256);
    // All 256 byte values give one printable character each, so no byte can break the log line.
    for (QChar c : every) EXPECT_TRUE(c.isPrint()) << int(c.unicode());
}

class ImageFileTest : public ::testing::Test {
protected:
    std::filesystem::path m_dir;
    void SetUp() override {
        char tmpl[] = "/tmp/vizor-image-XXXXXX";
        // Each test gets its own temporary folder, removed whole in TearDown.
        m_dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Write(const std::string& name, const std::string& content) {
        const auto path = m_dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    // Every line as the streaming step reads it.
    static std::vector<std::string> Lines(ImageFile& file) {
        std::vector<std::string> lines;
        std::string line;
        // The sink appends, so a line delivered in several pieces is joined; exchange empties line
        // for the next one.
        const ImageFile::LineSink sink = [&](const uint8_t* data, std::size_t size) {
            line.append(reinterpret_cast<const char*>(data), size);
        };
        while (file.ReadLine(sink)) lines.push_back(std::exchange(line, {}));
        return lines;
    }
};

TEST_F(ImageFileTest, LineRules) {
    const std::string big(5000, 'A');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"LF", "S0\nS1\n", {"S0", "S1"}},
        {"CR LF", "S0\r\nS1\r\n", {"S0", "S1"}},
        {"last line without end", "S0\nS1", {"S0", "S1"}},
        {"lone CR dropped", "S0\rX\nS1\r", {"S0X", "S1"}},
        {"CR CR LF", "S0\r\r\n", {"S0"}},
        {"empty line", "S0\n\nS1\n", {"S0", "", "S1"}},
        {"only a line end", "\n", {""}},
        {"Ctrl-Z after last line", "S0\r\nS1\r\n\x1A", {"S0", "S1"}},
        {"Ctrl-Z ends the file", "S0\n\x1AS1\nS2\n", {"S0"}},
        {"Ctrl-Z inside a line is data", "S0\x1A\n", {"S0\x1A"}},
        {"Ctrl-Z at the start", "\x1A\nS0\n", {}},
        {"5000-character line", "S0\n" + big + "\nS9", {"S0", big, "S9"}},
        {"NUL bytes are data", "S0\0X\n"s, {"S0\0X"s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFile file;
        file.Bind(Write("image.mot", c.content));
        ASSERT_TRUE(file.Open()) << file.Error();
        // CountLines must agree with the lines read; Open is called again to read the file from
        // its start.
        EXPECT_EQ(CountLines(file), static_cast<int64_t>(c.lines.size()));
        ASSERT_TRUE(file.Open());
        EXPECT_EQ(Lines(file), c.lines);
        EXPECT_FALSE(file.Failed());
    }
}

TEST_F(ImageFileTest, LinesLongerThanTheBufferAndCrLfAcrossItsEdge) {
    // A CR as the last byte of one buffer fill and its LF as the first of
    // the next must still end the line together.
    std::string content(64 * 1024 - 1, 'B');
    content += "\r\nS9\r\n";
    content += std::string(200000, 'C');
    ImageFile file;
    file.Bind(Write("big.mot", content));
    ASSERT_TRUE(file.Open());
    const auto lines = Lines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(64 * 1024 - 1, 'B'));
    EXPECT_EQ(lines[1], "S9");
    EXPECT_EQ(lines[2].size(), 200000u);
}

TEST_F(ImageFileTest, UnreadableFilesFailWithAReason) {
    ImageFile missing;
    missing.Bind((m_dir / "Data" / "none.mot").string());
    EXPECT_FALSE(missing.Open());
    EXPECT_NE(missing.Error().find("No such file"), std::string::npos) << missing.Error();

    // Only a regular file is read: anything else under an image's name is
    // refused at once with what it is, never waited on (a named pipe
    // without a writer, a device that never ends).
    const std::string fifo = (m_dir / "pipe.mot").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string zero = (m_dir / "zero.mot").string();
    // A symlink to /dev/zero: the reason names what the path leads to, a character device.
    std::filesystem::create_symlink("/dev/zero", zero);
    struct Special {
        std::string path;
        const char* what;
    };
    // path, what the reason calls it
    const Special specials[] = {
        {m_dir.string(), "this is a folder, not a firmware file"},
        {fifo, "this is a named pipe, not a firmware file"},
        {zero, "this is a character device, not a firmware file"},
    };
    for (const Special& special : specials) {
        ImageFile file;
        file.Bind(special.path);
        EXPECT_FALSE(file.Open()) << special.path;
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Error(), "open " + special.path + ": " + special.what);
    }

    if (geteuid() != 0) {  // root reads whatever the permissions say
        const std::string path = Write("locked.mot", "S0\n");
        // Mode 0 leaves the owner no read permission.
        chmod(path.c_str(), 0);
        ImageFile locked;
        locked.Bind(path);
        EXPECT_FALSE(locked.Open());
        EXPECT_NE(locked.Error().find("Permission denied"), std::string::npos);
    }
}

// The silence after a line ends 3 ms after the latest of the drain, the
// line's own wire time from its first write, and its last write's character.
// The stream on a real pseudo-terminal: exactly the counted lines go out,
// a stop is looked at between lines but never after the last, and what
// the loader says while the image goes out is taken off the line, so only
// what follows the last line is left for the verdict.
TEST_F(ImageFileTest, TheStreamSendsTheCountedLinesAndHearsTheLoader) {
    struct Case {
        const char* name;
        std::string content;
        int64_t counted;
        bool stopFirst;          // a stop asked for before the stream starts
        std::string loaderSays;  // waiting on the line when the stream starts
        StreamResult result;
        int64_t sent;
        std::string heard;     // taken off the line by the stream
        std::string leftOver;  // still waiting for the verdict afterwards
    };
    // Three one-line records, each ending in CR LF.
    const std::string three = "S0030000FC\r\nS0030000FC\r\nS9030000FC\r\n";
    const std::vector<Case> cases = {
        {"whole", three, 3, false, "", StreamResult::Sent, 3, "", ""},
        {"a stop before the second line", three, 3, true, "", StreamResult::Stopped, 1, "", ""},
        {"a stop with one line to go is no stop", "S9030000FC\r\n", 1, true, "", StreamResult::Sent,
         1, "", ""},
        {"the file grew since it was counted", three, 2, false, "", StreamResult::ImageChanged, 2,
         "", ""},
        {"the file shrank since it was counted", three, 4, false, "", StreamResult::ImageChanged, 3,
         "", ""},
        {"talk during the image is not the answer", three, 3, false, "ERR 07", StreamResult::Sent,
         3, "ERR 07", ""},
        {"talk before a one-line image is left for the verdict", "S9030000FC\r\n", 1, false, "OK",
         StreamResult::Sent, 1, "", "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pseudo-terminal master stands for the loader; the port opens the slave device named by
        // ptsname_r.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        char device[128] = {};
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        ASSERT_EQ(::ptsname_r(master, device, sizeof device), 0);
        scomm::TComm port;
        scomm::CommSetDefaults(port, 0);
        ASSERT_TRUE(scomm::CommOpenDevice(port, device));
        if (!c.loaderSays.empty()) {
            ASSERT_EQ(::write(master, c.loaderSays.data(), c.loaderSays.size()),
                      static_cast<ssize_t>(c.loaderSays.size()));
            // Up to about 100 ms for the loader's bytes to reach the port before the stream
            // starts.
            for (int i = 0; i < 100 && scomm::CommBytesWaiting(port) == 0; ++i) ::usleep(1000);
        }
        ImageFile image;
        image.Bind(Write("image.mot", c.content));
        ASSERT_TRUE(image.Open());
        FileStamp stamp;
        ASSERT_TRUE(image.Stamp(stamp));
        StreamControl control;
        control.stopRequested = c.stopFirst;
        const StreamOutcome outcome = StreamImage(port, image, c.counted, stamp, control);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(control.linesSent.load(), c.sent);
        EXPECT_EQ(std::string(outcome.heard.begin(), outcome.heard.end()), c.heard);
        // What the stream left unread; max guards against a negative count from CommBytesWaiting.
        std::string left(static_cast<std::size_t>(std::max(0, scomm::CommBytesWaiting(port))),
                         '\0');
        if (!left.empty())
            scomm::CommRead(port, reinterpret_cast<uint8_t*>(left.data()),
                            static_cast<uint16_t>(left.size()));
        EXPECT_EQ(left, c.leftOver);
        scomm::CommClose(port);
        ::close(master);
    }
}

TEST(Pacing, ThePauseCountsFromTheLaterOfDrainAndWireTime) {
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    const PaceClock::time_point t0{};
    const nanoseconds char8E1(95486);  // 11 bits at 115200
    struct Case {
        const char* name;
        microseconds lastWriteAfter;
        microseconds drainedAfter;
        std::size_t characters;
        nanoseconds characterTime;
        microseconds pauseEndsAfter;
    };
    const Case cases[] = {
        {"drain returns early (the adapter still sends)", microseconds(150), microseconds(200), 78,
         char8E1, microseconds(7448 + 3000)},
        {"drain returns late (the driver knows best)", microseconds(150), microseconds(9000), 78,
         char8E1, microseconds(9000 + 3000)},
        {"writes held up past the wire time", microseconds(8000), microseconds(8010), 78, char8E1,
         microseconds(8000 + 95 + 3000)},
        {"empty line: the pause alone", microseconds(0), microseconds(5), 0, char8E1,
         microseconds(5 + 3000)},
        {"a long line", microseconds(90), microseconds(100), 5000, char8E1,
         microseconds(477430 + 3000)},
        {"a slower line: 9600 8N1", microseconds(8), microseconds(10), 10, nanoseconds(1041667),
         microseconds(10417 + 3000)},
    };
    for (const Case& c : cases) {
        const auto end = LinePauseEnd(t0, t0 + c.lastWriteAfter, t0 + c.drainedAfter, c.characters,
                                      c.characterTime, microseconds(3000));
        const double us = std::chrono::duration<double, std::micro>(end - t0).count();
        // Results within 1 µs pass, since the wire times are rounded to microseconds.
        EXPECT_NEAR(us, static_cast<double>(c.pauseEndsAfter.count()), 1.0) << c.name;
    }
}

TEST(Pacing, FineTimerSlackIsGivenBack) {
    const long before = CurrentTimerSlack();
    // The default slack must exceed 1 for the change to be seen.
    ASSERT_GT(before, 1);
    {
        const FineTimerSlack fine;
        // While the guard lives the slack is 1; its destructor restores the earlier value.
        EXPECT_EQ(CurrentTimerSlack(), 1);
    }
    EXPECT_EQ(CurrentTimerSlack(), before);
}

// Where images are looked for, in order, with the environment of each case
// set here and the working folder with or without a Data/.
TEST(ImageFolders, TheOrderOfThePlaces) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/vizor-folders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path withData = root / "with-data";
    const fs::path withoutData = root / "without-data";
    fs::create_directories(withData / "Data");
    fs::create_directories(withoutData);
    const fs::path before = fs::current_path();
    const std::string home = (root / "home").string();

    struct Case {
        const char* name;
        fs::path cwd;
        std::string explicitFolder;
        const char* vizorData;  // nullptr: unset
        const char* xdgDataHome;
        const char* xdgDataDirs;
        std::vector<std::string> folders;
    };
    // where, which variables, the folders in order
    const std::vector<Case> cases = {
        {"--data before everything",
         withData,
         "/srv/images",
         "/elsewhere",
         nullptr,
         nullptr,
         {"/srv/images"}},
        {"VIZOR_DATA before Data/", withData, "", "/srv/images", nullptr, nullptr, {"/srv/images"}},
        {"Data/ in the working folder",
         withData,
         "",
         nullptr,
         "/x/share",
         "/y",
         {(withData / "Data").string()}},
        {"the XDG places",
         withoutData,
         "",
         nullptr,
         "/x/share",
         "/y:/z/",
         {"/x/share/vizor/Data", "/y/vizor/Data", "/z/vizor/Data"}},
        {"the defaults, relative entries ignored",
         withoutData,
         "",
         nullptr,
         "relative",
         "rel:/usr/share",
         {home + "/.local/share/vizor/Data", "/usr/share/vizor/Data"}},
        {"no XDG_DATA_DIRS: /usr/local/share and /usr/share",
         withoutData,
         "",
         nullptr,
         nullptr,
         nullptr,
         {home + "/.local/share/vizor/Data", "/usr/local/share/vizor/Data",
          "/usr/share/vizor/Data"}},
    };
    const auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    // HOME points into the temporary root so the default ~/.local/share entry is predictable.
    const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The working folder changes per case, since Data/ is looked for relative to it.
        fs::current_path(c.cwd);
        set("VIZOR_DATA", c.vizorData);
        set("XDG_DATA_HOME", c.xdgDataHome);
        set("XDG_DATA_DIRS", c.xdgDataDirs);
        // The expected lists show the order: an explicit folder alone, else VIZOR_DATA alone, else
        // a Data/ in the working folder. Otherwise come XDG_DATA_HOME and each XDG_DATA_DIRS entry
        // with a trailing slash dropped and relative entries skipped, falling back to
        // HOME/.local/share and to /usr/local/share then /usr/share.
        EXPECT_EQ(ImageFolders(c.explicitFolder), c.folders);
    }
    unsetenv("VIZOR_DATA");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    setenv("HOME", savedHome.c_str(), 1);
    // The working folder is restored before the temporary root is removed.
    fs::current_path(before);

    // The first folder that holds the image; every path tried is named.
    const fs::path first = root / "first";
    const fs::path second = root / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    std::ofstream(second / "FW.mot") << "S9030000FC\n";
    const std::vector<std::string> folders = {first.string(), second.string()};
    // The first folder that holds the file wins; the image sits only in the second.
    ImageLookup found = FindImage(folders, "FW.mot");
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.path, (second / "FW.mot").string());
    ImageLookup missing = FindImage(folders, "NONE.mot");
    EXPECT_FALSE(missing.found);
    // When nothing is found, path is the first place tried and lookedAt lists every place in
    // order.
    EXPECT_EQ(missing.path, (first / "NONE.mot").string());
    EXPECT_EQ(missing.lookedAt, (std::vector<std::string>{(first / "NONE.mot").string(),
                                                          (second / "NONE.mot").string()}));
    fs::remove_all(root);
}

}  // namespace

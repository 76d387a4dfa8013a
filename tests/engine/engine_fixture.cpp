#include "engine_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "image_file.h"
#include "my_messages.h"

namespace vizor::testing {

namespace {
std::filesystem::path g_folder;

QString Latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

const std::filesystem::path& WorkFolder() { return g_folder; }
std::string Com1Path() { return (g_folder / "com1").string(); }

std::string MakeSRecordImage(const std::string& name, int bytes) {
    const std::string path = (g_folder / "Data" / name).string();
    const std::string command = "srec_cat -generate 0 " + std::to_string(bytes) +
                                " -random -o '" + path +
                                "' -Motorola -Address_Length=4 -Output_Block_Size 32 "
                                "-Line_Termination=CRLF";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

std::string WriteImage(const std::string& name, const std::string& content) {
    const auto path = g_folder / "Data" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

void RemoveImages() {
    std::filesystem::remove_all(g_folder / "Data");
    std::filesystem::create_directories(g_folder / "Data");
}

std::string ExpectedStream(const std::string& path) {
    ImageFile file;
    file.Bind(path);
    std::string stream;
    if (!file.Open()) return stream;
    const ImageFile::LineSink sink = [&](const uint8_t* data, std::size_t size) {
        stream.append(reinterpret_cast<const char*>(data), size);
    };
    while (file.ReadLine(sink)) {
    }
    return stream;
}

void LogRecorder::Logged(const LogLine& line) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            lines.append(QString());
            break;
        case LogLine::Kind::Message:
            lines.append(Latin1(my_messages::MessageText(language, line.message)));
            break;
        case LogLine::Kind::Text:
            lines.append(QString::fromStdString(line.text));
            break;
    }
}

void EngineTest::Open(sim::SimOptions options, bool withPanel) {
    if (withPanel) {
        options.linkPath = Com1Path();
        m_sim = std::make_unique<sim::PanelSim>(std::move(options));
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
    }
    m_log = LogRecorder{};
    m_log.language = m_menuLanguage.value_or(1);
    m_session = std::make_unique<UpdateSession>();
    m_session->AddObserver(&m_log);
}

void EngineTest::TearDown() {
    m_session.reset();
    if (m_sim) m_sim->Stop();
    m_sim.reset();
    m_menuLanguage.reset();
}

void EngineTest::ChooseLanguage(uint8_t index) {
    m_menuLanguage = index;
    m_log.language = index;
}

void EngineTest::Press() {
    m_session->Press(PortRef{1, {}}, m_menuLanguage);
    ASSERT_TRUE(WaitFor([&] { return !m_session->IdentificationRunning(); }, 10000))
        << "the identification did not end";
}

bool EngineTest::WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto nextTick = Clock::now() + std::chrono::milliseconds(50);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_until(std::min(nextTick, deadline));
        if (Clock::now() >= nextTick) {
            m_session->Tick();
            nextTick += std::chrono::milliseconds(50);
        }
    }
}

QStringList EngineTest::LogWithoutDots() const {
    QStringList lines = Log();
    lines.removeAll(QStringLiteral("."));
    return lines;
}

QString EngineTest::Msg(int number) const {
    return Latin1(my_messages::MessageText(m_log.language, number));
}

}  // namespace vizor::testing

// The port table is read once per run, so the folder and VIZOR_PORTS are
// settled before anything else happens.
int main(int argc, char** argv) {
    char folder[] = "/tmp/vizor-engine-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    vizor::testing::g_folder = folder;
    std::filesystem::create_directories(vizor::testing::g_folder / "Data");
    const std::string ports = vizor::testing::Com1Path() + ":" +
                              (vizor::testing::g_folder / "missing").string();
    setenv("VIZOR_PORTS", ports.c_str(), 1);
    setenv("XDG_STATE_HOME", (vizor::testing::g_folder / "state").c_str(), 1);
    if (chdir(folder) != 0) return 2;

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(vizor::testing::g_folder);
    return result;
}

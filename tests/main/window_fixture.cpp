#include "window_fixture.h"

#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "image_file.h"
#include "my_messages.h"
#include "vizor_application.h"

namespace vizor::testing {

namespace {
std::filesystem::path g_folder;
}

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

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

void WindowTest::Open(sim::SimOptions options, bool withPanel) {
    if (withPanel) {
        options.linkPath = Com1Path();
        m_sim = std::make_unique<sim::PanelSim>(std::move(options));
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
    }
    m_form = std::make_unique<TForm1>();
}

void WindowTest::TearDown() {
    m_form.reset();
    if (m_sim) m_sim->Stop();
    m_sim.reset();
}

void WindowTest::Press() {
    m_form->PulsanteClick();
    ASSERT_TRUE(WaitFor([&] { return !m_form->IdentificationRunning(); }, 10000))
        << "the identification did not end";
}

QStringList WindowTest::LogWithoutDots() const {
    QStringList lines = Log();
    lines.removeAll(QStringLiteral("."));
    return lines;
}

QString WindowTest::Msg(int number) const {
    const auto text = my_messages::MessageText(m_form->LanguageIndex, number);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace vizor::testing

// The port table is read once per run, so the folder and VIZOR_PORTS are
// settled before anything else happens.
int main(int argc, char** argv) {
    char folder[] = "/tmp/vizor-window-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    vizor::testing::g_folder = folder;
    std::filesystem::create_directories(vizor::testing::g_folder / "Data");
    const std::string ports = vizor::testing::Com1Path() + ":" +
                              (vizor::testing::g_folder / "missing").string();
    setenv("VIZOR_PORTS", ports.c_str(), 1);
    // The window's update log goes here, not into the user's own.
    setenv("XDG_STATE_HOME", (vizor::testing::g_folder / "state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (chdir(folder) != 0) return 2;

    vizor::VizorApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(vizor::testing::g_folder);
    return result;
}

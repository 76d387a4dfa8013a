// The window's offer after an identification fails on a port whose last
// update was cut short: yes reprograms the panel as that update's brand
// and language, no leaves the window as it was.
#include <QCoreApplication>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "update_history.h"
#include "window_fixture.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

// The window with its question answered by the test.
class AnsweringForm : public TForm1 {
public:
    // The answer is fixed when the window is built, so the test decides yes or no without a modal
    // box; each call records the cut-short session it was asked about, letting the test check how
    // often and about which update.
    explicit AnsweringForm(bool answer) : m_answer(answer) {}
    bool ConfirmRecovery(const HistorySession& cutShort) override {
        asked.push_back(cutShort);
        return m_answer;
    }
    std::vector<HistorySession> asked;

private:
    bool m_answer;
};

// A history whose last update on COM1 stopped 40 lines into the image.
void WriteCutShortUpdate(const std::string& image) {
    // Any earlier history goes first so the three lines below are the only ones the window reads;
    // a missing file is not an error, since the error code is ignored.
    std::error_code ignored;
    std::filesystem::remove(HistoryPath(), ignored);
    // The start line names COM1 by its canonical device path, so it can match the port the window
    // probes; 66 lines here against 40 sent in the end line make the update one that stopped
    // partway.
    const nlohmann::json start = {{"kind", "start"},
                                  {"session", "cut"},
                                  {"time", "2026-12-12T10:00:00.000+01:00"},
                                  {"port", "COM1"},
                                  {"device", std::filesystem::canonical(Com1Path()).string()},
                                  {"brand", "Vexa"},
                                  {"language", "Inglese"},
                                  {"image", image},
                                  {"lines", 66},
                                  {"pid", 0}};
    // Each append must give back an empty string, taken here as the sign that the line was
    // written.
    ASSERT_EQ(AppendHistoryLine(HistoryPath(), start.dump()), "");
    ASSERT_EQ(AppendHistoryLine(HistoryPath(), R"({"kind":"image","session":"cut"})"), "");
    // These values are the ones the window repeats at start-up as "ended stopped after 40 of 66
    // lines".
    ASSERT_EQ(AppendHistoryLine(HistoryPath(),
                                R"({"kind":"end","session":"cut","verdict":"stopped",)"
                                R"("lines_sent":40,"lines":66,"why":"The update was stopped"})"),
              "");
}

class RecoveryOfferTest : public WindowTest {
protected:
    // The window fixture's teardown drops the window and stops the panel first; only then are the
    // generated images removed.
    void TearDown() override {
        WindowTest::TearDown();
        RemoveImages();
    }
};

TEST_F(RecoveryOfferTest, AFailedIdentificationOnAHalfWrittenPortOffersTheRecovery) {
    // Both answers run in one test; each round builds its own panel, history and window and takes
    // them down at the end of the loop body.
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        const std::string image = MakeSRecordImage(kVexaInglese, 2 * 1024);
        sim::SimOptions options = LoaderAfterReset();
        options.halfWritten = true;
        options.linkPath = Com1Path();
        // The panel is made by hand rather than through Open, because Open would clear the history
        // this test relies on.
        m_sim = std::make_unique<sim::PanelSim>(options);
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        // The history is written after the panel starts, since canonical() needs the link to
        // exist. It is also written before the window is built, because the window names the
        // half-written panel in its start-up log.
        WriteCutShortUpdate(image);
        // The raw pointer keeps the derived type for reading asked, while m_form owns the window
        // and deletes it.
        auto* form = new AnsweringForm(yes);
        m_form.reset(form);

        // Named at start, in one line, before anyone presses.
        const QStringList atStart = Log();
        // The two opening lines come first, then the half-written notice as the third line.
        ASSERT_EQ(atStart.size(), 3) << atStart.join('\n').toStdString();
        EXPECT_TRUE(atStart[2].startsWith(
            QStringLiteral("half-written panel on COM1 (%1): brand Vexa, language Inglese, image "
                           "FWVXE0VRAKAA0I_2d00.mot, update of 2026-12-12T10:00:00.000+01:00 "
                           "ended stopped after 40 of 66 lines")
                .arg(QString::fromStdString(std::filesystem::canonical(Com1Path()).string()))))
            << atStart[2].toStdString();

        Press();
        // Press returns once identification ends; the question can come after that, so the test
        // waits for it.
        ASSERT_TRUE(WaitFor([&] { return !form->asked.empty(); }, 5000))
            << Log().join('\n').toStdString();
        EXPECT_EQ(form->asked.size(), 1u);
        EXPECT_EQ(form->asked[0].brand, "Vexa");
        EXPECT_EQ(form->asked[0].image, image);
        if (yes) {
            // Answering yes runs a whole update, and LastVerdict is set only when that session
            // ends.
            ASSERT_TRUE(WaitFor([&] { return form->Session.LastVerdict().has_value(); }, 60000))
                << Log().join('\n').toStdString();
            EXPECT_EQ(form->Session.LastVerdict(), Verdict::Success)
                << Log().join('\n').toStdString();
            EXPECT_TRUE(form->Session.Recovery());
            EXPECT_TRUE(LogWithoutDots().contains(Msg(9)));
            EXPECT_FALSE(m_sim->Report().half_written);
            // Healed: the history no longer names the panel.
            EXPECT_FALSE(HalfWrittenOn(PortRef{1, {}}).session);
        } else {
            // Lets the handling queued after the "no" answer run before the state is checked.
            QCoreApplication::processEvents();
            EXPECT_FALSE(form->Session.Running());
            EXPECT_EQ(form->Session.LastVerdict(), Verdict::CommunicationError);
            EXPECT_EQ(Log().last(), Msg(19));
            // Answering no leaves both the panel and the history as they were.
            EXPECT_TRUE(m_sim->Report().half_written);
            EXPECT_TRUE(HalfWrittenOn(PortRef{1, {}}).session);
        }
        // The order is window, then panel, then images, so that the next round starts with none of
        // them.
        m_form.reset();
        m_sim->Stop();
        m_sim.reset();
        RemoveImages();
    }
}

}  // namespace

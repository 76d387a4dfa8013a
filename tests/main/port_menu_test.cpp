// The port menu follows devices that come and go while the window runs:
// VIZOR_PORTS names two links (COM1, COM2), and simulated panels make and
// remove them.
#include <QAction>

#include "window_fixture.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

TEST_F(WindowTest, NamedLinksThatComeAndGoWhileTheWindowRuns) {
    MakeSRecordImage(kVexaInglese, 1024);  // 34 lines
    // COM2's panel is there at start, COM1's not yet.
    sim::SimOptions quiet;
    quiet.noReset = true;
    quiet.linkPath = (WorkFolder() / "missing").string();
    sim::PanelSim second(quiet);
    std::string error;
    ASSERT_TRUE(second.Start(&error)) << error;
    Open({}, /*withPanel=*/false);
    TForm1& form = *m_form;
    EXPECT_FALSE(form.PortItems[0]->isEnabled());
    EXPECT_TRUE(form.PortItems[1]->isEnabled()) << form.ProbeResults()[1].reason;

    // COM1's link appears: its entry is taken up, and an update runs through it.
    sim::SimOptions loader = LoaderAfterReset();
    loader.linkPath = Com1Path();
    m_sim = std::make_unique<sim::PanelSim>(loader);
    ASSERT_TRUE(m_sim->Start(&error)) << error;
    ASSERT_TRUE(WaitFor([&] { return form.PortItems[0]->isEnabled(); }, 5000))
        << form.PortItems[0]->toolTip().toStdString();
    EXPECT_EQ(form.PortItems[0]->toolTip(), QString::fromStdString("COM1: " + Com1Path()));
    EXPECT_EQ(form.SelectedPort, 1);
    form.PulsanteClick();
    ASSERT_TRUE(form.Session.Running());
    ASSERT_TRUE(WaitFor([&] { return !form.Session.Running(); }, 30000))
        << Log().join('\n').toStdString();
    EXPECT_EQ(Log().last(), Msg(9)) << LogWithoutDots().join('\n').toStdString();
    EXPECT_EQ(form.LivePorts().held, 0) << "the session let its port go";

    // COM2's link goes: its entry is disabled with the reason, and a press
    // on it says so.
    second.Stop();
    const std::string link = (WorkFolder() / "missing").string();
    ASSERT_TRUE(WaitFor([&] { return !form.PortItems[1]->isEnabled(); }, 5000));
    EXPECT_EQ(form.PortItems[1]->toolTip(),
              QString::fromStdString("Not available: " + link + " went away"));
    EXPECT_EQ(form.PortItems[1]->statusTip(), form.PortItems[1]->toolTip());
    EXPECT_TRUE(form.PortItems[0]->isEnabled()) << "COM1 is left as it was";
    form.COM21Click();
    Press();
    EXPECT_TRUE(Log().contains(QString::fromStdString(
        "COM2: open " + link + ": No such file or directory; the device is not present")))
        << Log().join('\n').toStdString();
}

// A device that goes while a session holds its port is looked at when the
// session lets the port go; the entry then says what the watcher saw, as it
// does for a port nobody held, not only that an open failed.
TEST_F(WindowTest, ALinkThatWentWhileHeldIsToldSoWhenLetGo) {
    MakeSRecordImage(kVexaInglese, 1024);
    sim::SimOptions neverReset = LoaderAfterReset();
    neverReset.noReset = true;  // the session waits for the loader meanwhile
    Open(neverReset);
    TForm1& form = *m_form;
    Press();
    ASSERT_TRUE(form.Session.Running()) << Log().join('\n').toStdString();
    ASSERT_EQ(form.LivePorts().held, 1);
    m_sim->Stop();  // its link goes, and the line hangs up
    ASSERT_TRUE(Awaited([&] { return !form.Session.Running(); }, 15000,
                        "the session to end on its lost line"));
    ASSERT_TRUE(Awaited([&] { return form.LivePorts().held == 0 && !form.PortItems[0]->isEnabled(); },
                        5000, "COM1 let go and disabled"));
    EXPECT_EQ(form.PortItems[0]->toolTip(),
              QString::fromStdString("Not available: " + Com1Path() + " went away"));
}

}  // namespace

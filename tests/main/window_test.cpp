// The window on the offscreen platform: layout, menus, languages, the port
// probe, and the identification that the action button runs against a
// simulated panel.
#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "my_messages.h"
#include "panel_interface.h"
#include "session_test_peer.h"
#include "window_fixture.h"

using namespace vizor;
using namespace vizor::testing;

namespace {

// Converts a Latin-1 message text in the same way Msg does, so table texts compare equal to log
// lines.
QString Text(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Used where only the identification matters; after a press the session stays waiting for a loader
// that never comes.
sim::SimOptions QuietPanel() {
    sim::SimOptions options;
    options.noReset = true;  // no boot loader: identification only
    return options;
}

TEST_F(WindowTest, LayoutCaptionsAndMenus) {
    Open(QuietPanel());
    TForm1& form = *m_form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("TRELLIMAX VIZOR 2.0.15 a"));
    EXPECT_EQ(form.centralWidget()->size(), QSize(502, 189));
    EXPECT_EQ(form.Image2->geometry(), QRect(32, 16, 89, 113));
    EXPECT_EQ(form.Bevel2->geometry(), QRect(16, 8, 113, 129));
    EXPECT_EQ(form.DialogBox->geometry(), QRect(176, 8, 313, 129));
    EXPECT_EQ(form.Pulsante->geometry(), QRect(8, 144, 145, 33));
    EXPECT_EQ(form.ProgressBar1->geometry(), QRect(176, 144, 313, 33));
    EXPECT_FALSE(form.Image2->pixmap().isNull()) << "picture not decoded";
    EXPECT_LE(form.Image2->pixmap().width(), 89);
    EXPECT_LE(form.Image2->pixmap().height(), 113);
    // value(0) gives an empty size when the icon has none, so the comparison fails instead of
    // indexing past the end.
    EXPECT_EQ(form.windowIcon().availableSizes().value(0), QSize(32, 32));

    EXPECT_TRUE(form.DialogBox->isReadOnly());
    EXPECT_TRUE(form.DialogBox->font().bold());
    EXPECT_EQ(form.DialogBox->palette().color(QPalette::Text), QColor(Qt::red));
    EXPECT_TRUE(form.Pulsante->isEnabled());
    EXPECT_EQ(form.ProgressBar1->minimum(), 0);
    EXPECT_EQ(form.ProgressBar1->maximum(), 100);
    EXPECT_EQ(form.ProgressBar1->value(), 0);
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 50);
    EXPECT_TRUE(form.TimeOutRX->isActive()) << "runs out once, 5 s after start";
    EXPECT_EQ(form.TimeOutRX->interval(), 5000);

    const QList<QAction*> top = form.MainMenu1->actions();
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(top[0]->text(), QStringLiteral("SERIAL PORT SELECTION"));
    EXPECT_EQ(top[1]->text(), QStringLiteral("LINGUA"));
    // Object names take the form COMn1, while the shown text is COMn.
    const QStringList itemNames = {"COM11", "COM21", "COM31", "COM41",
                                   "COM51", "COM61", "COM71", "COM81"};
    for (int n = 1; n <= 8; ++n) {
        QAction* item = form.PortItems[static_cast<size_t>(n - 1)];
        EXPECT_EQ(item->text(), QStringLiteral("COM%1").arg(n));
        EXPECT_EQ(item->objectName(), itemNames[n - 1]);
        EXPECT_TRUE(item->isCheckable());
        // Only COM1 is checked at start, since SelectedPort starts at 1.
        EXPECT_EQ(item->isChecked(), n == 1) << "the selected port carries the mark";
    }
    // Entry 2's text and object name differ; both are checked as they stand.
    ASSERT_EQ(form.L1->actions().size(), 24);
    EXPECT_EQ(form.L1->actions()[2]->text(), QStringLiteral("UNGARIAN"));
    EXPECT_EQ(form.L1->actions()[2]->objectName(), QStringLiteral("CZECKREP1"));
    EXPECT_EQ(form.L1->actions()[19]->objectName(), QStringLiteral("URKISH1"));
}

TEST_F(WindowTest, TheDelayTimerRunsOutOnceAfterStart) {
    Open(QuietPanel());
    EXPECT_TRUE(m_form->TimeOutRX->isActive());
    // The 8 s wait leaves 3 s of margin over the 5 s interval, and Timer1 keeps running after
    // TimeOutRX stops.
    EXPECT_TRUE(WaitFor([&] { return !m_form->TimeOutRX->isActive(); }, 8000));
    EXPECT_TRUE(m_form->Timer1->isActive());
}

TEST_F(WindowTest, OpeningScreenAndLanguageChoice) {
    Open(QuietPanel());
    TForm1& form = *m_form;
    EXPECT_EQ(form.Pulsante->text(), QStringLiteral("               CONTINUA                 "));
    EXPECT_EQ(Log(), (QStringList{QStringLiteral("Collegare la seriale o USB alla centrale"),
                                  QStringLiteral("e premi il tasto CONTINUA               ")}));
    EXPECT_FALSE(form.LanguageChosenFromMenu);
    EXPECT_EQ(form.LanguageIndex, 1);

    form.Log(QStringLiteral("something earlier"));
    // Zero-based entry 17 gives LanguageIndex 18, yet the texts come from table 2. The log is
    // rewritten to those two lines, dropping "something earlier".
    form.L1->actions()[17]->trigger();  // GERMAN: English texts
    EXPECT_EQ(form.LanguageIndex, 18);
    EXPECT_TRUE(form.LanguageChosenFromMenu);
    EXPECT_EQ(form.Pulsante->text(), QStringLiteral("                CONTINUE                "));
    EXPECT_EQ(Log(), (QStringList{Text(my_messages::MessageText(2, 2)),
                                  Text(my_messages::MessageText(2, 13))}));

    // Choosing the language already in force still rewrites the log, leaving two lines.
    form.ITALIANO1Click();  // the language in force again still rewrites and sets the flag
    EXPECT_EQ(form.LanguageIndex, 1);
    EXPECT_EQ(Log().size(), 2);
    EXPECT_EQ(Log()[0], QStringLiteral("Collegare la seriale o USB alla centrale"));
}

TEST_F(WindowTest, ProbeEnablesOnlyPortsThatOpen) {
    Open(QuietPanel());
    TForm1& form = *m_form;
    // Only COM1 has a panel behind it; COM2's link names a path that does not exist.
    EXPECT_TRUE(form.PortItems[0]->isEnabled()) << form.ProbeResults()[0].reason;
    for (size_t i = 1; i < 8; ++i) EXPECT_FALSE(form.PortItems[i]->isEnabled()) << i;
    EXPECT_NE(form.ProbeResults()[1].reason.find("not present"), std::string::npos)
        << form.ProbeResults()[1].reason;
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(form.Session), -1)
        << "the probe keeps no port open";
    EXPECT_EQ(form.SelectedPort, 1);
    // A disabled QAction ignores trigger(), whereas calling the handler directly below does select
    // COM3.
    form.PortItems[2]->trigger();  // a disabled entry cannot be chosen
    EXPECT_EQ(form.SelectedPort, 1);
    form.COM31Click();
    EXPECT_EQ(form.SelectedPort, 3);
    form.COM11Click();
    EXPECT_EQ(form.SelectedPort, 1);
}

// The start-up probe opens the device and writes no line setting.
TEST_F(WindowTest, TheProbeLeavesThePortAsFound) {
    // The panel is started by hand so the line state can be set oddly before the window's probe
    // runs.
    sim::SimOptions options = QuietPanel();
    options.linkPath = Com1Path();
    m_sim = std::make_unique<sim::PanelSim>(options);
    std::string error;
    ASSERT_TRUE(m_sim->Start(&error)) << error;
    // The line state is recorded here and compared after the window is built, proving the probe
    // changed nothing.
    const LineState found = SetOddLineState(Com1Path());
    m_form = std::make_unique<TForm1>();
    EXPECT_TRUE(m_form->PortItems[0]->isEnabled());
    EXPECT_EQ(LineStateOf(Com1Path()), found);
}

// Each port entry says what stands behind it, and why it is off; the check
// mark follows the choice, one of eight.
TEST_F(WindowTest, PortEntriesNameTheirDeviceAndFollowTheChoice) {
    Open(QuietPanel());
    TForm1& form = *m_form;
    // The three kinds of tooltip are a device path, the reason an open failed, and no device named
    // at all.
    EXPECT_EQ(form.PortItems[0]->toolTip(), QString::fromStdString("COM1: " + Com1Path()));
    EXPECT_EQ(form.PortItems[0]->statusTip(), form.PortItems[0]->toolTip());
    EXPECT_EQ(form.PortItems[1]->toolTip(),
              QStringLiteral(
                  "Not available: open %1: No such file or directory; the device is not present")
                  .arg(QString::fromStdString((WorkFolder() / "missing").string())));
    EXPECT_EQ(form.PortItems[2]->toolTip(),
              QStringLiteral("No device (VIZOR_PORTS names the devices)"));
    // Enabling the entry lets trigger() go through, as it would for a port that opened.
    form.PortItems[1]->setEnabled(true);  // as if it had opened
    form.PortItems[1]->trigger();
    EXPECT_EQ(form.SelectedPort, 2);
    int checked = 0;
    for (QAction* item : form.PortItems) checked += item->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(form.PortItems[1]->isChecked());
}

// The given place when the window fits on the screen, else the middle; the
// button has the focus, so Space presses it.
TEST_F(WindowTest, PlacementAndFocus) {
    struct Case {
        const char* name;
        QRect screen;
        QPoint expected;
    };
    // Worked example for 1024 x 768: (1024 - 518) / 2 = 253 and (768 - 229) / 2 = 269.5, giving
    // 269. With the panel on the left, 100 + (1000 - 518) / 2 = 341 and (700 - 229) / 2 gives 235.
    // On a large screen, 732 + 518 and 161 + 229 both fit, so the given place stays.
    const QSize frame(518, 229);
    // available screen area, where the window goes
    const std::vector<Case> cases = {
        {"a large screen: the given place", QRect(0, 0, 1920, 1080), QPoint(732, 161)},
        {"1024 x 768: centred", QRect(0, 0, 1024, 768), QPoint(253, 269)},
        {"a panel on the left: centred in what is left", QRect(100, 0, 1000, 700),
         QPoint(341, 235)},
        {"a screen smaller than the window: its corner", QRect(0, 0, 400, 200), QPoint(0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowPlacement(c.screen, frame, QPoint(732, 161)), c.expected) << c.name;

    Open(QuietPanel());
    m_form->show();
    // Focus only goes to a widget in an active window, so activation is awaited before the key is
    // sent.
    QApplication::setActiveWindow(m_form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_form.get()));
    EXPECT_EQ(QApplication::focusWidget(), m_form->Pulsante);
    QTest::keyClick(m_form->Pulsante, Qt::Key_Space);
    EXPECT_TRUE(m_form->IdentificationRunning()) << "Space pressed the button";
    ASSERT_TRUE(WaitFor([&] { return !m_form->IdentificationRunning(); }, 10000));
}

TEST_F(WindowTest, ProbeDisablesAPortHeldElsewhere) {
    Open(QuietPanel());
    scomm::TComm holder;
    scomm::CommSetDefaults(holder, 1);
    // The first window's probe keeps no port open, so the holder here is the only one that has
    // COM1.
    ASSERT_TRUE(scomm::CommOpen(holder));
    // A second window probes at construction and finds the port held.
    TForm1 second;
    EXPECT_FALSE(second.PortItems[0]->isEnabled());
    EXPECT_NE(second.ProbeResults()[0].reason.find("another program"), std::string::npos)
        << second.ProbeResults()[0].reason;
}

// One press of the action button against a panel holding `block`.
struct PressCase {
    const char* name;
    std::string block;
    int menuLanguage;  // 0: none chosen
    enum Outcome { Session, NoImage, NotUpdatable } outcome;
    const char* brand;
    const char* language;
};

// Builds a 50-byte zero-filled block with text at offset at; the resize trims any overflow, and
// last, when given, sets byte 49. For example, Block("FW:02.00 VXUK", 30, 'N') holds zeros in
// bytes 0 to 29, the text in 30 to 42, zeros again up to 48, and 'N' at 49.
std::string Block(const std::string& text, size_t at = 0, int last = -1) {
    std::string block(50, '\0');
    block.replace(at, text.size(), text);
    block.resize(50);
    if (last >= 0) block[49] = static_cast<char>(last);
    return block;
}

TEST_F(WindowTest, IdentificationSettlesBrandAndLanguage) {
    const std::vector<PressCase> cases = {
        {"no markers", Block("FW:02.00"), 0, PressCase::Session, "Vexa", "Italiano"},
        {"both brands, the later row wins, L:E then L:B", Block("FW:02.00 Morva Ambo L:E L:B"), 0,
         PressCase::NoImage, "AmboRit", "Danese"},
        {"50th character N, markers after zero bytes", Block("FW:02.00 VXUK", 30, 'N'), 0,
         PressCase::NoImage, "Taveros", "Italiano"},
        {"menu choice overrides the panel", Block("FW:02.00 Vexa L:E"), 1, PressCase::Session,
         "Vexa", "Italiano"},
        {"another firmware", Block("FW:01.07 Vexa L:E"), 0, PressCase::NotUpdatable, "Vexa",
         "Italiano"},
    };
    // The image of the rows that have one; AmboRit and Taveros have no
    // Italian or Danish row.
    MakeSRecordImage("FWVXI0VRAKAA0I_2d00.mot", 512);
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimOptions options = QuietPanel();
        options.identBytes = std::vector<uint8_t>(c.block.begin(), c.block.end());
        Open(options);
        TForm1& form = *m_form;
        // menuLanguage is one-based: 1 triggers item 0, and 0 triggers nothing.
        if (c.menuLanguage) form.LanguageItems[static_cast<size_t>(c.menuLanguage - 1)]->trigger();
        // The log size is taken first so that added holds only the lines from this press.
        const int before = static_cast<int>(Log().size());
        Press();
        const QStringList added = Log().mid(before);
        ASSERT_GE(added.size(), 4);
        // The first added line is the 50-character block as read.
        EXPECT_EQ(added[0].size(), 50);
        EXPECT_EQ(UpdateSessionTestPeer::IdentificationText(form.Session), c.block);
        EXPECT_EQ(UpdateSessionTestPeer::BrandKey(form.Session), c.brand);
        EXPECT_EQ(UpdateSessionTestPeer::LanguageKey(form.Session), c.language);
        if (c.outcome == PressCase::Session) {
            // Here the session waits for the loader, with its port open and no image chosen yet.
            EXPECT_EQ(added.mid(1), (QStringList{QString(), Msg(11), Msg(12)}));
            EXPECT_EQ(form.Session.State(), SessionStates::AwaitLoader);
            EXPECT_FALSE(UpdateSessionTestPeer::ImageSelected(form.Session));
            EXPECT_GE(UpdateSessionTestPeer::PortHandle(form.Session), 0) << "session port open";
        } else {
            EXPECT_EQ(added.mid(1),
                      c.outcome == PressCase::NoImage
                          ? (QStringList{QString(), Msg(3), QString(),
                                         QStringLiteral("REQUESTED VERSION NOT AVAILABLE")})
                          : (QStringList{QString(), Msg(3), Msg(4), Msg(5)}));
            EXPECT_EQ(form.Session.State(), SessionStates::Idle);
            EXPECT_EQ(UpdateSessionTestPeer::PortHandle(form.Session), -1);
        }
        // No link port is left set after a press.
        EXPECT_EQ(panel_link::LinkPort, nullptr);
        // Each case tears down so the next Open starts fresh; the fixture's own later TearDown
        // then finds both pointers empty.
        TearDown();
    }
    RemoveImages();
}

TEST_F(WindowTest, NoAnswerIsACommunicationError) {
    sim::SimOptions options = QuietPanel();
    options.answerFault = sim::AnswerFault::Silent;
    Open(options);
    TForm1& form = *m_form;
    form.ENGLISH1Click();
    Press();
    const QStringList log = Log();
    ASSERT_EQ(log.size(), 7);
    // With no answer, all 50 bytes stay zero, each shown as a middle dot, and brand and language
    // settle as in the no-markers case.
    EXPECT_EQ(log[2], QString(50, QChar(0x00B7))) << "50 zero bytes, shown, not cut";
    // The language is English, while the panel keys stay Vexa and Italiano.
    EXPECT_EQ(log.mid(3),
              (QStringList{QString(), QStringLiteral("Comunication error !!!                  "),
                           Msg(18), Msg(19)}));
    EXPECT_EQ(form.Session.State(), SessionStates::Idle);
    EXPECT_EQ(UpdateSessionTestPeer::BrandKey(form.Session), "Vexa");
    EXPECT_EQ(UpdateSessionTestPeer::LanguageKey(form.Session), "Italiano");
}

TEST_F(WindowTest, ASecondPressWhileWaitingForTheLoaderIsARetry) {
    MakeSRecordImage(kVexaInglese, 512);
    Open(QuietPanel());
    TForm1& form = *m_form;
    Press();
    ASSERT_EQ(form.Session.State(), SessionStates::AwaitLoader);
    const int firstHandle = UpdateSessionTestPeer::PortHandle(form.Session);
    ASSERT_GE(firstHandle, 0);

    // The waiting session lets go of the port, so this read succeeds too.
    Press();
    EXPECT_EQ(form.Session.State(), SessionStates::AwaitLoader);
    EXPECT_GE(UpdateSessionTestPeer::PortHandle(form.Session), 0);
    EXPECT_EQ(UpdateSessionTestPeer::BrandKey(form.Session), "Vexa");
    EXPECT_EQ(UpdateSessionTestPeer::LanguageKey(form.Session), "Inglese");
    EXPECT_EQ(m_sim->Report().identification_answers, 2);
    const QStringList log = Log();
    EXPECT_EQ(log.count(Msg(11)), 2);
    // Msg(17), the message the no-device case logs, never appears here.
    EXPECT_EQ(log.count(Msg(17)), 0);
    RemoveImages();
}

TEST_F(WindowTest, AnErrorInAHandlerIsShownAndTheWindowCarriesOn) {
    Open(QuietPanel());
    QString caption, text;
    // The box is modal: look at it from inside its own event loop, then close it.
    QTimer::singleShot(0, [] { throw std::runtime_error("the handler failed"); });
    // Runs inside the box's own event loop; closing it there lets the wait below continue.
    QTimer::singleShot(200, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            caption = box->windowTitle();
            text = box->text();
            box->accept();
        }
    });
    ASSERT_TRUE(WaitFor([&] { return !caption.isEmpty(); }, 5000)) << "no error box";
    EXPECT_EQ(caption, QStringLiteral("TRELLIMAX VIZOR 2.0.15 a"));
    EXPECT_EQ(text, QStringLiteral("the handler failed"));
    // The timer and the button are still working after the error.
    EXPECT_TRUE(m_form->Timer1->isActive());
    EXPECT_TRUE(m_form->Pulsante->isEnabled());
}

TEST_F(WindowTest, APressWithoutAnyDeviceReportsTheCable) {
    Open({}, /*withPanel=*/false);
    TForm1& form = *m_form;
    EXPECT_FALSE(form.PortItems[0]->isEnabled());
    Press();
    const QStringList log = Log();
    ASSERT_EQ(log.size(), 8);
    EXPECT_EQ(log.mid(3, 4), (QStringList{QString(), Msg(17), Msg(18), Msg(19)}));
    // Then why, as standard error says it: a menu launch has no terminal.
    EXPECT_EQ(log[7],
              QStringLiteral("COM1: open %1: No such file or directory; the device is not present")
                  .arg(QString::fromStdString(Com1Path())));
    EXPECT_EQ(form.Session.State(), SessionStates::Idle);
}

// An image under a signed list that no longer names it (a record added):
// the window says why right after the identification, and
// nobody is asked to reset the panel.
TEST_F(WindowTest, ATamperedImageUnderASignedListIsRefusedBeforeTheReset) {
    const std::string work = WorkFolder().string();
    const std::string config = work + "/window-config";
    // The list and the key stay out of the other tests, whatever happens here.
    struct Cleanup {
        // Runs on any exit, a failed ASSERT included, so the key and list cannot reach other
        // tests.
        ~Cleanup() {
            unsetenv("XDG_CONFIG_HOME");
            RemoveImages();
        }
    } cleanup;
    // minisign -G makes a key pair without a password; the public key goes under
    // config/vizor/trusted-keys, and the secret key stays in the work folder.
    ASSERT_EQ(std::system(("cd '" + work + "' && mkdir -p '" + config +
                           "/vizor/trusted-keys' && minisign -G -f -W -p '" + config +
                           "/vizor/trusted-keys/maker.pub' -s window.key >/dev/null </dev/null")
                              .c_str()),
              0);
    const std::string image = MakeSRecordImage(kVexaInglese, 512);
    // SHA256SUMS lists the image's hash and is signed with that key.
    ASSERT_EQ(std::system(("cd '" + work +
                           "/Data' && sha256sum *.mot > SHA256SUMS && minisign -S -W -s "
                           "../window.key -m SHA256SUMS >/dev/null </dev/null")
                              .c_str()),
              0);
    // Its last record once more: still a well-formed image, not the one listed.
    std::string text;
    {
        std::ifstream in(image, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // rfind finds the start of the last record line; appending it again keeps a well-formed image
    // whose hash no longer matches the list.
    const std::size_t last = text.rfind("\r\nS") + 2;
    std::ofstream(image, std::ios::binary | std::ios::app) << text.substr(last);
    // The variable is set after signing and before the window is built.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    Open(QuietPanel());
    TForm1& form = *m_form;
    form.ENGLISH1Click();
    Press();
    const QStringList log = Log();
    ASSERT_EQ(log.size(), 7) << log.join('\n').toStdString();
    EXPECT_TRUE(log[4].startsWith(QStringLiteral("Cannot read the firmware image: ")) &&
                log[4].contains(QStringLiteral(" is not the file ")))
        << log[4].toStdString();
    EXPECT_EQ(log.mid(5), (QStringList{QString(), Msg(5)}));
    // Msg(11), which follows a good identification in the session case, does not appear: the
    // refusal comes before any reset request.
    EXPECT_FALSE(log.contains(Msg(11)));
    EXPECT_EQ(form.Session.State(), SessionStates::Idle);
    // The session is idle and no port is held after the refusal.
    EXPECT_EQ(UpdateSessionTestPeer::PortHandle(form.Session), -1);
}

}  // namespace

#include "main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>

#include "jpeg_picture.h"
#include "my_messages.h"
#include "window_texts.h"

static void InitVizorResources() { Q_INIT_RESOURCE(vizor); }

namespace vizor {
namespace {

// The client area and the components' places in it (pixels at 96 dpi).
constexpr int kClientWidth = 502;
constexpr int kClientHeight = 189;
// left, top, width, height
constexpr QRect kImage2(32, 16, 89, 113);
constexpr QRect kBevel2(16, 8, 113, 129);
constexpr QRect kDialogBox(176, 8, 313, 129);
constexpr QRect kPulsante(8, 144, 145, 33);
constexpr QRect kProgressBar1(176, 144, 313, 33);

constexpr int kTimer1Interval = 50;
constexpr int kTimeOutRXInterval = 5000;

// The nearest Debian has to an 8-point sans serif bitmap font: 11 pixels.
QFont WindowFont() {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

// Handlers of the language menu, in menu order.
using Handler = void (TForm1::*)();
constexpr std::array<Handler, 24> kLanguageHandlers{
    &TForm1::ITALIANO1Click,  &TForm1::ENGLISH1Click,   &TForm1::CZECKREP1Click,
    &TForm1::CZECKREP2Click,  &TForm1::SPANISH1Click,   &TForm1::PORTUGUESE1Click,
    &TForm1::POLISH1Click,    &TForm1::N1Click,         &TForm1::ICELANDIC1Click,
    &TForm1::SLOVENIAN1Click, &TForm1::LITUANIAN1Click, &TForm1::OLANDESE1Click,
    &TForm1::CroatianClick,   &TForm1::LATVIAN1Click,   &TForm1::ESTONIAN1Click,
    &TForm1::F1Click,         &TForm1::R1Click,         &TForm1::GERMAN1Click,
    &TForm1::FRENCH1Click,    &TForm1::URKISH1Click,    &TForm1::BULGARIAN1Click,
    &TForm1::ROMANIAN1Click,  &TForm1::SERBIAN1Click,   &TForm1::DANISH1Click,
};
constexpr std::array<Handler, 8> kPortHandlers{
    &TForm1::COM11Click, &TForm1::COM21Click, &TForm1::COM31Click, &TForm1::COM41Click,
    &TForm1::COM51Click, &TForm1::COM61Click, &TForm1::COM71Click, &TForm1::COM81Click,
};

QString Latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
    InitVizorResources();
    // The day log first: whatever drawing does, the log has the line.
    Session.AddObserver(&UpdateLog);
    Session.AddObserver(&UpdateHistory);
    Session.AddObserver(this);
    // A stretch on the worker is taken as soon as it is done, not at the
    // next tick.
    SessionSettings settings;
    settings.wake = [this] {
        QMetaObject::invokeMethod(
            this, [this] { Session.Poll(); }, Qt::QueuedConnection);
    };
    Session.Configure(std::move(settings));
    CreateComponents();
    // Field support relies on the file: whoever runs the update hears when
    // it is not being kept, at the window and at the terminal it came from.
    UpdateLog.OnFailure = [this](const std::string& why) {
        std::fprintf(stderr, "vizor: the update log cannot be written: %s\n", why.c_str());
        Log(QStringLiteral("The update log cannot be written: ") + QString::fromStdString(why));
    };
    UpdateHistory.OnFailure = [this](const std::string& why) {
        std::fprintf(stderr, "vizor: the update history cannot be written: %s\n", why.c_str());
        Log(QStringLiteral("The update history cannot be written: ") + QString::fromStdString(why));
    };
    CreateMenus();
    FormCreate();
}

TForm1::~TForm1() {
    // A stream still running stops after its line; a read runs out its
    // window. Nothing the worker uses is freed before it is done.
    Session.Shutdown();
    Session.RemoveObserver(&UpdateLog);
    Session.RemoveObserver(&UpdateHistory);
    Session.RemoveObserver(this);
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!Session.Running()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The window stays until the session has its verdict; Ended quits.
    event->ignore();
    if (m_quitPending) return;
    if (Session.StreamingNow() && !ConfirmCloseWhileStreaming()) return;
    // The session may have ended while the question was up.
    if (!Session.Running()) {
        event->accept();
        return;
    }
    RequestStop(1, "by closing the window", StopMode::Now);
}

bool TForm1::ConfirmCloseWhileStreaming() {
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kWindowCaption),
                    window_texts::CloseWhileStreamingQuestion(LanguageIndex), QMessageBox::NoButton,
                    this);
    QPushButton* closeButton =
        box.addButton(window_texts::CloseAnyway(LanguageIndex), QMessageBox::DestructiveRole);
    QPushButton* keepButton =
        box.addButton(window_texts::KeepUpdating(LanguageIndex), QMessageBox::RejectRole);
    box.setDefaultButton(keepButton);
    box.setEscapeButton(keepButton);
    box.exec();
    return box.clickedButton() == closeButton;
}

void TForm1::TerminationRequested(int signal) {
    const char* name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
    if (!Session.Running()) {
        emit QuitRequested(128 + signal);
        return;
    }
    // A hang-up is no order to leave a panel half-written: an image that is
    // going out finishes; a later SIGINT or SIGTERM still stops it.
    RequestStop(128 + signal, std::string("by ") + name,
                signal == SIGHUP ? StopMode::SpareStream : StopMode::Now);
}

void TForm1::RequestStop(int exitCode, const std::string& by, StopMode mode) {
    m_quitPending = true;
    // A session waiting on the loader ends inside the request: the status a
    // stop gives is known before it.
    const bool stopAsked = m_stopExitCode != 0;
    if (!stopAsked) m_stopExitCode = exitCode;
    if (!Session.RequestStop(by, mode) && !stopAsked) m_stopExitCode = 0;
}

void TForm1::CreateComponents() {
    setWindowTitle(QString::fromLatin1(kWindowCaption));
    setWindowIcon(QIcon(QStringLiteral(":/vizor/icon.png")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(WindowFont());
    setBackgroundRole(QPalette::Button);

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(kClientWidth, kClientHeight);
    client->setBackgroundRole(QPalette::Button);
    client->setAutoFillBackground(true);
    setCentralWidget(client);

    Image2 = new QLabel(client);
    Image2->setObjectName(QStringLiteral("Image2"));
    Image2->setGeometry(kImage2);
    Image2->setAlignment(Qt::AlignCenter);
    const QImage picture = LoadJpegResource(QStringLiteral(":/vizor/panel.jpg"));
    if (!picture.isNull()) {
        QImage shown = picture;
        if (picture.width() > kImage2.width() || picture.height() > kImage2.height())
            shown = picture.scaled(kImage2.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        Image2->setPixmap(QPixmap::fromImage(shown));
    }

    Bevel2 = new QFrame(client);
    Bevel2->setObjectName(QStringLiteral("Bevel2"));
    Bevel2->setGeometry(kBevel2);
    Bevel2->setFrameShape(QFrame::Box);
    Bevel2->setFrameShadow(QFrame::Sunken);
    Bevel2->setAttribute(Qt::WA_TransparentForMouseEvents);

    DialogBox = new QPlainTextEdit(client);
    DialogBox->setObjectName(QStringLiteral("DialogBox"));
    DialogBox->setGeometry(kDialogBox);
    DialogBox->setReadOnly(true);
    DialogBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DialogBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DialogBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    DialogBox->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QFont logFont = WindowFont();
    logFont.setBold(true);
    DialogBox->setFont(logFont);
    QPalette logPalette = DialogBox->palette();
    logPalette.setColor(QPalette::Text, Qt::red);
    DialogBox->setPalette(logPalette);

    Pulsante = new QPushButton(client);
    Pulsante->setObjectName(QStringLiteral("Pulsante"));
    Pulsante->setGeometry(kPulsante);
    Pulsante->setAutoDefault(false);
    Pulsante->setDefault(false);

    ProgressBar1 = new QProgressBar(client);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(kProgressBar1);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    setTabOrder(DialogBox, Pulsante);
    setTabOrder(Pulsante, ProgressBar1);

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kTimer1Interval);
    Timer1->setTimerType(Qt::PreciseTimer);

    TimeOutRX = new QTimer(this);
    TimeOutRX->setObjectName(QStringLiteral("TimeOutRX"));
    TimeOutRX->setTimerType(Qt::PreciseTimer);
    TimeOutRX->start(kTimeOutRXInterval);

    connect(Pulsante, &QPushButton::clicked, this, &TForm1::PulsanteClick);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(TimeOutRX, &QTimer::timeout, this, &TForm1::TimeOutRXTimer);

    // The client area is fixed; the menu bar sits above it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // The given place, unless part of the window would be off the screen.
    // The frame is not known before the window is shown: allow for one.
    constexpr QPoint kGivenPosition(732, 161);
    constexpr QSize kFrameAllowance(16, 40);
    const QScreen* screen = QGuiApplication::primaryScreen();
    move(screen == nullptr ? kGivenPosition
                           : WindowPlacement(screen->availableGeometry(),
                                             sizeHint() + kFrameAllowance, kGivenPosition));
    // Space or Enter presses the button straight away.
    Pulsante->setFocus();
}

QPoint WindowPlacement(const QRect& available, const QSize& frame, const QPoint& given) {
    if (available.contains(QRect(given, frame))) return given;
    const QPoint centred(available.x() + (available.width() - frame.width()) / 2,
                         available.y() + (available.height() - frame.height()) / 2);
    return QPoint(std::max(available.x(), centred.x()), std::max(available.y(), centred.y()));
}

void TForm1::CreateMenus() {
    SERIALPORTSELECTION1 = MainMenu1->addMenu(QStringLiteral("SERIAL PORT SELECTION"));
    SERIALPORTSELECTION1->setObjectName(QStringLiteral("SERIALPORTSELECTION1"));
    // One of eight carries the check mark: the port the button will use.
    SERIALPORTSELECTION1->setToolTipsVisible(true);
    auto* ports = new QActionGroup(this);
    ports->setExclusive(true);
    for (int n = 1; n <= 8; ++n) {
        QAction* item = SERIALPORTSELECTION1->addAction(QStringLiteral("COM%1").arg(n));
        item->setObjectName(QStringLiteral("COM%1").arg(n) + QLatin1Char('1'));
        item->setCheckable(true);
        ports->addAction(item);
        connect(item, &QAction::triggered, this, kPortHandlers[static_cast<size_t>(n - 1)]);
        PortItems[static_cast<size_t>(n - 1)] = item;
    }
    L1 = MainMenu1->addMenu(QStringLiteral("LINGUA"));
    L1->setObjectName(QStringLiteral("L1"));
    for (const my_messages::LanguageRow& row : my_messages::Languages()) {
        const auto at = static_cast<size_t>(row.index - 1);
        QAction* item = L1->addAction(Latin1(row.menu.caption));
        item->setObjectName(Latin1(row.menu.item));
        connect(item, &QAction::triggered, this, kLanguageHandlers[at]);
        LanguageItems[at] = item;
    }
}

void TForm1::FormCreate() {
    SelectedPort = 1;
    Timer1->start();
    LanguageIndex = 1;
    ShowInitialScreen();
    LanguageChosenFromMenu = false;

    m_ports = std::make_unique<PortList>(scomm::PortsNamed());
    for (const PortProbe& probe : m_ports->Probes())
        PortItems[static_cast<size_t>(probe.port - 1)]->setEnabled(probe.opened);
    if (m_ports->Watcher().Fd() >= 0) {
        m_portNotifier = new QSocketNotifier(static_cast<qintptr>(m_ports->Watcher().Fd()),
                                             QSocketNotifier::Read, this);
        connect(m_portNotifier, &QSocketNotifier::activated, this, &TForm1::PortsChanged);
    }
    DescribePorts();
    SelectPort(SelectedPort);
}

std::string TForm1::PortWatchProblem() const {
    return m_ports ? m_ports->Watcher().Problem() : std::string();
}

void TForm1::PortsChanged() {
    FollowHeldPort();
    ShowPortLooks(m_ports->TakeChanges());
}

// The session's port is the list's held one from the press to the verdict.
void TForm1::FollowHeldPort() {
    const int held = Session.Running() && Session.Port().device.empty() ? Session.Port().number : 0;
    ShowPortLooks(m_ports->FollowHeld(held));
}

void TForm1::ShowPortLooks(const std::vector<int>& ports) {
    if (ports.empty()) return;
    for (int n : ports) {
        const auto at = static_cast<size_t>(n - 1);
        PortItems[at]->setEnabled(m_ports->Probes()[at].opened);
    }
    DescribePorts();
}

// What stands behind each entry of the port menu, and why a disabled one
// is disabled: in its tooltip and in the status tip.
void TForm1::DescribePorts() {
    for (const PortProbe& probe : m_ports->Probes()) {
        QString tip;
        if (probe.device.empty()) {
            tip = QStringLiteral("No device (VIZOR_PORTS names the devices)");
        } else if (probe.opened) {
            tip = QStringLiteral("COM%1: ").arg(probe.port) + QString::fromStdString(probe.device);
            if (!probe.identity.empty())
                tip += QStringLiteral(", ") + QString::fromStdString(probe.identity);
        } else {
            tip = QStringLiteral("Not available: ") + QString::fromStdString(probe.reason);
        }
        QAction* item = PortItems[static_cast<size_t>(probe.port - 1)];
        item->setToolTip(tip);
        item->setStatusTip(tip);
    }
}

void TForm1::SelectPort(int port) {
    SelectedPort = static_cast<uint8_t>(port);
    PortItems[static_cast<size_t>(port - 1)]->setChecked(true);
    // At start and at each choice: a panel left half-written is said before
    // anyone presses the button and wonders why it does not answer.
    SayHalfWritten();
}

const std::optional<HistorySession>& TForm1::SayHalfWritten() {
    const HalfWrittenReport report = HalfWrittenOn(PortRef{SelectedPort, {}});
    // The history's own troubles once a run, however often it is read.
    for (const std::string& notice : report.notices)
        if (m_historyNoticesSaid.insert(notice).second) Log(QString::fromStdString(notice));
    m_halfWritten = report.session;
    if (m_halfWritten)
        Log(QString::fromStdString(
            report.line +
            ". Press the button: if the panel does not answer, vizor offers to reprogram it"));
    return m_halfWritten;
}

bool TForm1::ConfirmRecovery(const HistorySession& cutShort) {
    const QString image =
        QString::fromStdString(cutShort.image.substr(cutShort.image.rfind('/') + 1));
    QMessageBox box(
        QMessageBox::Warning, QString::fromLatin1(kWindowCaption),
        window_texts::RecoveryQuestion(LanguageIndex, QStringLiteral("COM%1").arg(SelectedPort),
                                       QString::fromStdString(cutShort.brand),
                                       QString::fromStdString(cutShort.language), image),
        QMessageBox::NoButton, this);
    QPushButton* yes =
        box.addButton(window_texts::Reprogram(LanguageIndex), QMessageBox::AcceptRole);
    QPushButton* no =
        box.addButton(window_texts::DoNotReprogram(LanguageIndex), QMessageBox::RejectRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void TForm1::ShowInitialScreen() {
    DialogBox->clear();
    m_logLineCount = 0;
    Pulsante->setText(Latin1(my_messages::MessageText(LanguageIndex, 1)));
    LogMessage(2);
    LogMessage(13);
}

void TForm1::SelectLanguage(int index) {
    LanguageIndex = static_cast<uint8_t>(index);
    ShowInitialScreen();
    LanguageChosenFromMenu = true;
}

void TForm1::TimeOutRXTimer() { TimeOutRX->stop(); }

void TForm1::PulsanteClick() {
    if (!Session.Running()) SayHalfWritten();
    Session.Press(PortRef{SelectedPort, {}},
                  LanguageChosenFromMenu ? std::optional<uint8_t>(LanguageIndex) : std::nullopt);
}

void TForm1::Timer1Timer() {
    Session.Tick();
    FollowHeldPort();
}

void TForm1::HoldMenus(bool held) {
    SERIALPORTSELECTION1->menuAction()->setEnabled(!held);
    L1->menuAction()->setEnabled(!held);
}

// --- what the session reports ---

void TForm1::Logged(const LogLine& line) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            return Log(QString());
        case LogLine::Kind::Message:
            return LogMessage(line.message);
        case LogLine::Kind::Text:
            m_lastTechnicalLine = line.text;
            return Log(QString::fromStdString(line.text));
    }
}

void TForm1::Progressed(const Progress& progress) {
    if (Session.StreamingNow()) m_imageStarted = true;
    // Images are bounded far below the bar's int range.
    ProgressBar1->setMaximum(static_cast<int>(progress.total));
    ProgressBar1->setValue(static_cast<int>(progress.sent));
    if (progress.total <= 0 || progress.sent <= 0) {
        ProgressBar1->setTextVisible(false);
        return;
    }
    const int percent = static_cast<int>(progress.sent * 100 / progress.total);
    ProgressBar1->setFormat(
        Session.StreamingNow()
            ? window_texts::StreamProgress(LanguageIndex, percent,
                                           static_cast<int>(progress.secondsLeft + 0.5))
            : QStringLiteral("%1%").arg(percent));
    ProgressBar1->setTextVisible(true);
}

void TForm1::ButtonChanged(bool enabled) { Pulsante->setEnabled(enabled); }

void TForm1::HeldChanged(bool held) { HoldMenus(held); }

void TForm1::DelayArmed(int milliseconds) {
    // The window's delay timer shows the session's delay.
    TimeOutRX->start(milliseconds);
}

void TForm1::Started(const PortRef& /*port*/) {
    m_imageStarted = false;
    m_offerRecovery = false;
}

void TForm1::Identified(const Identification& found) {
    // A port that did not open is no panel without firmware: a recovery
    // would fail the same way.
    m_offerRecovery = !found.answered && found.portFailure.empty() && m_halfWritten.has_value();
}

void TForm1::OfferRecovery() {
    if (Session.Running() || !m_halfWritten || m_quitPending) return;
    const HistorySession cutShort = *m_halfWritten;
    if (!ConfirmRecovery(cutShort)) return;
    const std::string refused =
        Session.StartRecovery(PortRef{SelectedPort, {}}, cutShort.brand, cutShort.language);
    if (!refused.empty()) Log(QStringLiteral("No recovery: ") + QString::fromStdString(refused));
}

void TForm1::Ended(Verdict verdict) {
    if (verdict == Verdict::CommunicationError && m_offerRecovery && !m_quitPending) {
        m_offerRecovery = false;
        // Asked once the session has let go of everything, not inside its step.
        QTimer::singleShot(0, this, [this] { OfferRecovery(); });
        return;
    }
    if (!m_quitPending) return;
    if (verdict != Verdict::Stopped) {
        // The stop came too late to cut anything: the verdict speaks.
        emit QuitRequested(verdict == Verdict::Success ? 0 : 1);
        return;
    }
    // Whoever stopped it may be at a terminal rather than at the window: the
    // session's own line on the stop goes there too.
    std::fprintf(stderr, "vizor: %s%s\n", m_lastTechnicalLine.c_str(),
                 m_imageStarted ? "; the panel has no working firmware" : "");
    emit QuitRequested(m_stopExitCode != 0 ? m_stopExitCode : 1);
}

void TForm1::Log(const QString& line) {
    DialogBox->appendPlainText(line);
    ++m_logLineCount;
    QScrollBar* bar = DialogBox->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TForm1::LogMessage(int number) {
    Log(Latin1(my_messages::MessageText(LanguageIndex, number)));
}

QStringList TForm1::LogLines() const {
    if (m_logLineCount == 0) return {};
    return DialogBox->toPlainText().split(QLatin1Char('\n'));
}

}  // namespace vizor

// The action button: identify the panel, then start the update session.
#include "identification.h"

#include <QMetaObject>
#include <QPushButton>

#include <array>
#include <cstdint>

#include "log_text.h"
#include "main_window.h"
#include "my_messages.h"
#include "panel_interface.h"

namespace vizor {
namespace {

// marker looked for anywhere in the block, brand key it gives
struct BrandMarker {
    std::string_view marker;
    std::string_view brandKey;
};
constexpr std::array<BrandMarker, 6> kBrandMarkers{{
    {"Vexa", "Vexa"},
    {"Morva", "Morva"},
    {"Dromi", "Dromisan"},
    {"Quelt", "Quelts"},
    {"VXUK", "VexaUK"},
    {"Ambo", "AmboRit"},
}};
// A block whose last character is this belongs to the Taveros edition.
constexpr char kTaverosLastChar = 'N';

// language marker letter after "L:", by language index 2..24
constexpr std::array<char, 23> kLanguageLetters{'E', 'U', 'Z', 'S', 'P', 'N', 'O', 'J',
                                                'Y', 'L', 'D', 'C', 'V', 'T', 'H', 'R',
                                                'A', 'F', 'K', 'X', 'Q', 'M', 'B'};

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string BrandKeyOf(std::string_view identification) {
    std::string_view key = "Vexa";
    for (const BrandMarker& row : kBrandMarkers)
        if (Contains(identification, row.marker)) key = row.brandKey;
    if (identification.size() == static_cast<size_t>(kIdentificationSize) &&
        identification.back() == kTaverosLastChar)
        key = "Taveros";
    return std::string(key);
}

std::string LanguageKeyOf(std::string_view identification) {
    std::string_view key = my_messages::LanguageKeyForIndex(1);
    for (size_t i = 0; i < kLanguageLetters.size(); ++i) {
        const char marker[] = {'L', ':', kLanguageLetters[i]};
        if (Contains(identification, std::string_view(marker, 3)))
            key = my_messages::LanguageKeyForIndex(static_cast<int>(i) + 2);
    }
    return std::string(key);
}

void TForm1::PulsanteClick() {
    // Only a press with no session past the wait for the loader counts: from
    // state 2 on the session owns the port and the keys it was started with,
    // whatever the timing of the tick that disables the button. Nor does a
    // press count while the worker reads or streams.
    if (m_worker.Busy() || SessionState > SessionStates::AwaitLoader) return;

    // A press while a session still waits for the boot loader is a retry:
    // end that session so its port is free and its keys are never used.
    if (SessionState == SessionStates::AwaitLoader) {
        CloseSessionPort();
        CloseImage();
        SessionState = SessionStates::Idle;
    }

    IdentificationText.clear();
    BrandKey = "Vexa";
    LanguageKey = "Italiano";

    // The read takes a little over 2 s: it runs on the worker while the
    // window goes on answering. The port is the one chosen at the press; the
    // button and the menus wait until the read is over.
    m_readPort = SelectedPort;
    m_readBlock.fill(0);
    m_readFailure.clear();
    m_buttonWasEnabled = Pulsante->isEnabled();
    Pulsante->setEnabled(false);
    HoldMenus(true);
    m_identifying = true;
    const auto read = [this] {
        if (panel_link::ReadPanelMemory(m_readPort, kIdentificationAddress, kIdentificationSize,
                                        m_readBlock.data()) != 0 &&
            panel_link::LinkPort.OsErrno != 0)
            m_readFailure = scomm::DescribeOpenFailure(panel_link::LinkPort);
    };
    const auto done = [this] {
        QMetaObject::invokeMethod(this, [this] { FinishIdentification(); }, Qt::QueuedConnection);
    };
    if (!m_worker.Start(read, done)) {
        read();
        FinishIdentification();
    }
}

void TForm1::FinishIdentification() {
    m_worker.Join();
    m_identifying = false;
    Pulsante->setEnabled(m_buttonWasEnabled);
    HoldMenus(false);

    std::string failure = m_readFailure;
    if (!m_worker.Failure().empty()) {
        m_readBlock.fill(0);
        failure = "The identification read failed: " + m_worker.Failure();
    }
    IdentificationText.assign(m_readBlock.begin(), m_readBlock.end());
    Log(BytesAsLogLine(m_readBlock.data(), m_readBlock.size()));

    if (!Contains(IdentificationText, "FW")) {
        LogParagraph({17, 18, 19});
        // A port that did not open says why, in the words of the start-up
        // report: a window opened from the menu has no terminal to show it.
        if (!failure.empty()) Log(QString::fromLocal8Bit(failure.c_str()));
        return;
    }
    if (!Contains(IdentificationText, "FW:02.00")) {
        LogParagraph({3, 4, 5});
        return;
    }
    BrandKey = BrandKeyOf(IdentificationText);
    LanguageKey = LanguageKeyOf(IdentificationText);
    if (LanguageChosenFromMenu) LanguageKey = my_messages::LanguageKeyForIndex(LanguageIndex);

    OpenSessionPort(m_readPort);
    if (SessionPort.Handle < 0) {
        // The panel answered a moment ago, so this is a port taken in
        // between or an adapter pulled out: say so rather than wait forever.
        LogParagraph({17, 18, 19});
        Log(QString::fromLocal8Bit(scomm::DescribeOpenFailure(SessionPort).c_str()));
        return;
    }
    ImageSelected = false;
    SessionState = SessionStates::AwaitLoader;
    LogParagraph({11, 12});
}

}  // namespace vizor

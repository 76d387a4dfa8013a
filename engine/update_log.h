// The update log on disk: every session's log, with time stamps, the
// device, the identification line, the image and the verdict, appended to
// update-YYYY-MM-DD.log under $XDG_STATE_HOME/vizor/ (~/.local/state/vizor/;
// on Windows %LOCALAPPDATA%\vizor\).
// Field support asks the installer for it, so a log that cannot be written
// is said to the front end instead of being lost in silence.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "update_session.h"

namespace vizor {

class UpdateLogFile : public SessionObserver {
public:
    using Clock = std::chrono::system_clock;

    // `folder` "" means the default folder. Each press that is taken starts
    // a block of lines naming its port. `clock` gives the time of the stamps
    // and of the day's file (tests may run their own); the system clock
    // when empty.
    explicit UpdateLogFile(std::string folder = {}, std::function<Clock::time_point()> clock = {});

    // Told why the log cannot be written: at most once per update (the
    // first line lost), so a full disk is one message, not one per line.
    // The update goes on either way.
    std::function<void(const std::string& why)> OnFailure;

    // $XDG_STATE_HOME/vizor, or <home>/.local/state/vizor with the home
    // folder from HOME or else the password database (%LOCALAPPDATA%\vizor
    // on Windows); "" when none is known.
    static std::string DefaultFolder();
    // The file this update's lines go to: that of the day the update began
    // (all its lines, even past midnight), or today's before any update.
    std::string Path() const;
    // Why the last line could not be written, or "".
    const std::string& Error() const { return m_error; }

    void Started(const PortRef& port) override;
    void Logged(const LogLine& line) override;
    void Identified(const Identification& found) override;
    void Planned(const SessionPlan& plan) override;
    void ImageChosen(const std::string& path, int64_t lines) override;
    // "verdict: success, 130 of 130 lines"
    void Concluded(const SessionOutcome& outcome) override;

    // Writes one line (with time stamp and port), control characters shown
    // as marks so no text can start a line of its own.
    void Write(const std::string& text);

private:
    Clock::time_point Now() const;
    void Fail(const std::string& why);

    std::function<Clock::time_point()> m_clock;
    PortRef m_port;
    std::string m_folder;
    std::string m_day;  // YYYY-MM-DD of the update under way; "" before any
    std::string m_error;
    bool m_failureSaid = false;  // in this update
    bool m_torn = false;         // the last line went out in part, unended
    std::string m_sha256;        // of this session's image
    std::string m_authenticity;  // against its checksum list; "" without one
};

}  // namespace vizor

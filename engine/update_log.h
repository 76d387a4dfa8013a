// The update log on disk: every session's log, with time stamps, the
// device, the identification line, the image and the verdict, appended to
// one file a day under $XDG_STATE_HOME/vizor/ (~/.local/state/vizor/).
// Field support asks the installer for it.
#pragma once

#include <string>

#include "update_session.h"

namespace vizor {

class UpdateLogFile : public SessionObserver {
public:
    // `folder` "" means the default folder. Each press that is taken starts
    // a block of lines naming its port.
    explicit UpdateLogFile(std::string folder = {});

    // $XDG_STATE_HOME/vizor, or ~/.local/state/vizor; "" when neither is known.
    static std::string DefaultFolder();
    // Today's file, e.g. .../vizor/update-2026-12-12.log.
    std::string Path() const;
    // Why the last line could not be written, or "".
    const std::string& Error() const { return m_error; }

    void Started(const PortRef& port) override;
    void Logged(const LogLine& line) override;
    void Identified(const Identification& found) override;
    void ImageChosen(const std::string& path, int64_t lines) override;
    void Ended(Verdict verdict) override;

    // Writes one line as it is (with time stamp and port).
    void Write(const std::string& text);

private:
    PortRef m_port;
    std::string m_folder;
    std::string m_error;
};

}  // namespace vizor

// The update history: every update of every front end, one JSON object a
// line in $XDG_STATE_HOME/vizor/history.jsonl (~/.local/state/vizor/),
// beside the day logs. Three records a session: "start" when the reset is
// asked for (the port, the keys, the image with its SHA-256), "image" when
// the first image line is about to go out, "end" with the verdict. A
// session whose image began and that did not end in success, or that has
// no end at all (the process killed, the power lost), left its panel
// half-written: the history is how the next start finds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update_session.h"

namespace vizor {

// "2.0.15"
const char* ToolVersion();
// "2026-12-12T10:00:00.123+01:00": local time with its offset.
std::string IsoTime(std::chrono::system_clock::time_point when);

// One session as its records tell it.
struct HistorySession {
    std::string id;
    std::string time;      // of the start record
    std::string frontEnd;  // "window", "command line"
    std::string version;
    std::string port;                    // as the user named it: "COM1", a path, a link
    std::string device;                  // the device behind it, links resolved
    std::optional<std::string> adapter;  // the adapter's serial number, where known
    std::string identification;
    std::string brand;
    std::string language;
    std::string image;
    int64_t imageSize = 0;
    std::string sha256;
    int64_t lines = 0;
    bool recovery = false;
    int64_t pid = 0;
    std::string bootId;

    bool imageStarted = false;
    bool ended = false;
    std::string endTime;
    std::string verdict;  // VerdictName()
    int64_t linesSent = 0;
    double seconds = 0;
    std::string why;
};

struct History {
    std::vector<HistorySession> sessions;  // in the order they started
    // Lines that could not be read, "line 12: why", each once; the rest of
    // the file is read all the same.
    std::vector<std::string> skipped;
    // Why the file could not be read at all; "" when it was read or is
    // missing (no history yet). Either way `sessions` is then empty.
    std::string unreadable;
};

// <folder>/history.jsonl; the day log's folder when `folder` is "".
std::string HistoryPath(const std::string& folder = {});
History ReadHistory(const std::string& path);

// A port as a history matches it: the name the user gave, the device
// behind it (links resolved), and the adapter's serial number where the
// system has one.
struct PortIdentity {
    std::string name;
    std::string device;
    std::optional<std::string> adapter;
};
// COM numbers through the port table; links resolved where they resolve.
PortIdentity IdentifyPort(const PortRef& port);
bool SamePort(const HistorySession& session, const PortIdentity& port);

// The session that left the panel on `port` half-written, if the last
// word of the history on that port is one: an image began and no success
// followed. Sessions that never reached the image change nothing; a
// session without an end whose process still runs on this machine is
// under way, not cut short.
std::optional<HistorySession> LastHalfWritten(const History& history, const PortIdentity& port);
// One technical line: port, brand, language, image, when, how far it got.
// The front end adds what to do in its own terms.
std::string DescribeHalfWritten(const HistorySession& session);

struct HalfWrittenReport {
    std::optional<HistorySession> session;
    std::string line;                  // DescribeHalfWritten(), or ""
    std::vector<std::string> notices;  // skipped lines, an unreadable file
};
// Reads the history at HistoryPath(folder) and judges `port`.
HalfWrittenReport HalfWrittenOn(const PortRef& port, const std::string& folder = {});

// Appends `line` (one JSON object, no line end) as one write() under an
// exclusive flock(): writers in other processes never cut into it. "" or
// why not.
std::string AppendHistoryLine(const std::string& path, const std::string& line);

// Writes a session's records. One per session object; both front ends add
// it beside the day log.
class UpdateHistoryFile : public SessionObserver {
public:
    using Clock = std::chrono::system_clock;

    // `frontEnd` names who ran the update; `folder` "" means the day log's.
    explicit UpdateHistoryFile(std::string frontEnd, std::string folder = {},
                               std::function<Clock::time_point()> clock = {});

    // Told why the history cannot be written, at most once per session.
    std::function<void(const std::string& why)> OnFailure;
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

    void Planned(const SessionPlan& plan) override;
    void ImageStarting() override;
    void Concluded(const SessionOutcome& outcome) override;

private:
    Clock::time_point Now() const;
    void Append(const std::string& line);

    std::function<Clock::time_point()> m_clock;
    std::string m_frontEnd;
    std::string m_path;
    std::string m_error;
    std::string m_session;  // id of the session under way; "" between sessions
    Clock::time_point m_started{};
    bool m_failureSaid = false;
};

}  // namespace vizor

// The update history: every update of every front end, one JSON object a
// line in $XDG_STATE_HOME/vizor/history.jsonl (~/.local/state/vizor/),
// beside the day logs. Three records a session: "start" when the reset is
// asked for (the port, the keys, the image with its SHA-256), "image" when
// the first image line is about to go out, "end" with the verdict. A
// session whose image began and that did not end in success, or that has
// no end at all (the process killed, the power lost), left its panel
// half-written: the history is how the next start finds it. Past a size
// the file is renamed to history.jsonl.1 (the one before is dropped) and a
// new one begun; readers take both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    int64_t processStart = 0;  // ProcessStartTime() of `pid` when it wrote the start
    std::string bootId;
    std::string host;  // "" in records of versions that did not write it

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
    // Lines that could not be read, "PATH line 12: why", each once; the
    // rest of the file is read all the same.
    std::vector<std::string> skipped;
    // Why the file could not be read at all; "" when it was read or is
    // missing (no history yet). Either way `sessions` is then empty.
    std::string unreadable;
};

// Past this size the history is rotated at the next session's start.
constexpr int64_t kHistoryRotateBytes = 8 * 1024 * 1024;
// A record is a few hundred bytes; a longer line is no record of ours.
constexpr std::size_t kHistoryLineLimit = 64 * 1024;

// <folder>/history.jsonl; the day log's folder when `folder` is "".
std::string HistoryPath(const std::string& folder = {});
// Where the history goes when rotated.
std::string RotatedHistoryPath(const std::string& path);
// The whole history, the rotated file first.
History ReadHistory(const std::string& path);

// The history read from its end: the newest sessions first, each with all
// its records, without reading what lies before them. Bounded by what the
// two files may hold, whatever size an old file grew to.
class HistoryTail {
public:
    explicit HistoryTail(std::string path);
    ~HistoryTail();
    HistoryTail(const HistoryTail&) = delete;
    HistoryTail& operator=(const HistoryTail&) = delete;

    // The next older session whose start line holds one of `needles`
    // (every session when empty); nothing once the history is read.
    // Lines passed over are not judged.
    std::optional<HistorySession> Previous(const std::vector<std::string>& needles = {});
    // As History's, for the lines read so far.
    const std::vector<std::string>& Skipped() const { return m_skipped; }
    const std::string& Unreadable() const { return m_unreadable; }

private:
    struct Reader;
    bool NextLine(std::string_view& line, int64_t& offset, bool& overlong);
    std::string m_path;
    std::vector<std::string> m_files;  // newest first
    std::size_t m_file = 0;
    std::unique_ptr<Reader> m_reader;
    int64_t m_budget = 0;
    std::map<std::string, std::vector<std::string>> m_later;  // image and end lines by session
    std::string m_chunk;  // the last piece read
    std::vector<std::string> m_skipped;
    std::string m_unreadable;
};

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
// For a listing: the same adapter when both have a key, else the same name
// or the same device.
bool SamePort(const HistorySession& session, const PortIdentity& port);
// For a panel: the same adapter (by its key, when either side has one),
// else the same device. Sessions of another machine are never the same.
bool SamePanelPort(const HistorySession& session, const PortIdentity& port);
bool SamePanelPort(const HistorySession& a, const HistorySession& b);
// The texts one of which a start line on `port` holds, for HistoryTail.
std::vector<std::string> PortNeedles(const PortIdentity& port, bool withName);

// The session was written on another machine sharing this home folder.
bool OnAnotherHost(const HistorySession& session);
// The session has no end and the very process that began it still runs
// here (the same boot, the same process id and start time).
bool StillRunning(const HistorySession& session);

// The session that left the panel on `port` half-written, if the last
// word of the history on that port is one: an image began and no success
// on the same adapter or device followed. Sessions that never reached the
// image change nothing; a session without an end whose process still runs
// on this machine is under way, not cut short; another machine's sessions
// are not this one's panels.
std::optional<HistorySession> LastHalfWritten(const History& history, const PortIdentity& port);
// One technical line: port, brand, language, image, when, how far it got.
// The front end adds what to do in its own terms.
std::string DescribeHalfWritten(const HistorySession& session);

struct HalfWrittenReport {
    std::optional<HistorySession> session;
    std::string line;                  // DescribeHalfWritten(), or ""
    std::vector<std::string> notices;  // skipped lines, an unreadable file
};
// Reads the history at HistoryPath(folder) from its end and judges `port`.
HalfWrittenReport HalfWrittenOn(const PortRef& port, const std::string& folder = {});
// The same for several ports in one read; the notices go with the first.
std::vector<HalfWrittenReport> HalfWrittenOn(const std::vector<PortRef>& ports,
                                             const std::string& folder = {});

struct HistoryAppend {
    bool sync = false;    // on the disk before returning
    bool rotate = false;  // a session's first record: the file may be rotated first
};
// Appends `line` (one JSON object, no line end) as one write() under an
// exclusive lock: writers in other processes never cut into it, and a line
// an earlier writer left without its end is ended first. "" or why not.
std::string AppendHistoryLine(const std::string& path, const std::string& line,
                              HistoryAppend how = {});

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

    void Started(const PortRef& port) override;
    void Planned(const SessionPlan& plan) override;
    void ImageStarting() override;
    void Concluded(const SessionOutcome& outcome) override;

private:
    Clock::time_point Now() const;
    void Append(const std::string& line, HistoryAppend how = {});
    void WriteEnd(const SessionOutcome& outcome);

    std::function<Clock::time_point()> m_clock;
    std::string m_frontEnd;
    std::string m_path;
    std::string m_error;
    std::string m_session;  // id of the session under way; "" between sessions
    Clock::time_point m_started{};
    bool m_failureSaid = false;
};

}  // namespace vizor

#include "update_history.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "adapter_identity.h"
#include "file_paths.h"
#include "process_facts.h"
#include "state_files.h"
#include "system_places.h"
#include "update_log.h"

namespace vizor {
namespace {

using nlohmann::json;

// Unique across the processes appending to one file, and across sessions
// of one process.
std::string NewSessionId(std::chrono::system_clock::time_point now) {
    static std::atomic<unsigned> counter{0};
    char id[64];
    std::snprintf(
        id, sizeof id, "%llx-%d-%u",
        static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()),
        static_cast<int>(ProcessId()), counter.fetch_add(1));
    return id;
}

// Bytes that are not UTF-8 (a path, an identification) are replaced, so
// every line stays valid JSON.
std::string Dump(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

const char* ToolVersion() { return VIZOR_VERSION; }

std::string IsoTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const std::tm local = LocalTime(seconds);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        when - std::chrono::system_clock::from_time_t(seconds))
                        .count();
    const std::string zone = UtcOffset(seconds);  // +0100
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", stamp, static_cast<int>(ms), zone.c_str(),
                  zone.c_str() + 3);
    return out;
}

std::string HistoryPath(const std::string& folder) {
    const std::string base = folder.empty() ? UpdateLogFile::DefaultFolder() : folder;
    return base.empty() ? std::string() : base + "/history.jsonl";
}

namespace {
nlohmann::json AdapterDescription(const std::string& device) {
    const std::string text = scomm::ReadAdapterIdentity(device).Describe();
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Under the lock: a file past its size goes to history.jsonl.1 and a new
// one is begun. "" when `file` is where the line goes, else why not.
std::string MakeRoom(AppendFile& file, const std::string& path, bool rotate) {
    // Whoever held the lock before may have rotated the file this one
    // opened: the line goes to the file the path names now.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (std::string why = file.Open(path); !why.empty()) return "open " + path + ": " + why;
        if (std::string why = file.Lock(); !why.empty()) return "lock " + path + ": " + why;
        if (!file.StillAt(path)) continue;
        int64_t size = 0;
        bool endsLine = true;
        if (std::string why = file.Tail(size, endsLine); !why.empty())
            return "read " + path + ": " + why;
        if (!rotate || size < kHistoryRotateBytes) return {};
        // A failed rotation leaves the file growing: better than no record.
        if (!RenameOver(path, RotatedHistoryPath(path)).empty()) return {};
    }
    return "open " + path + ": it keeps being replaced";
}
}  // namespace

std::string AppendHistoryLine(const std::string& path, const std::string& line,
                              HistoryAppend how) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (std::string why = MakeStateFolder(path.substr(0, slash)); !why.empty()) return why;
    }
    AppendFile file;
    if (std::string why = MakeRoom(file, path, how.rotate); !why.empty()) return why;
    int64_t size = 0;
    bool endsLine = true;
    if (std::string why = file.Tail(size, endsLine); !why.empty()) return "read " + path + ": " + why;
    // A writer cut off mid-line (a full disk, a power cut) left no line
    // end: without one this record would be glued to its torn line and
    // lost with it.
    const std::string text = (endsLine ? "" : "\n") + line + "\n";
    std::size_t done = 0;
    std::string why = file.WriteWhole(text, done);
    if (!why.empty()) return "write " + path + ": " + why;
    if (how.sync) {
        if (std::string failed = file.Sync(); !failed.empty())
            return "write " + path + " to the disk: " + failed;
    }
    return {};
}

UpdateHistoryFile::UpdateHistoryFile(std::string frontEnd, std::string folder,
                                     std::function<Clock::time_point()> clock)
    : m_clock(std::move(clock)), m_frontEnd(std::move(frontEnd)), m_path(HistoryPath(folder)) {}

UpdateHistoryFile::Clock::time_point UpdateHistoryFile::Now() const {
    return m_clock ? m_clock() : Clock::now();
}

void UpdateHistoryFile::Append(const std::string& line, HistoryAppend how) {
    std::string why = m_path.empty() ? "no folder to write it to: " + NoStateFolderReason()
                                     : AppendHistoryLine(m_path, line, how);
    m_error = why;
    if (why.empty() || m_failureSaid) return;
    m_failureSaid = true;
    if (OnFailure) OnFailure(why);
}

void UpdateHistoryFile::Started(const PortRef& /*port*/) {
    // A press while the last session still waited for the boot loader ends
    // that one without a word from the session: its record says so, or
    // the next session's ending would be taken for its own.
    if (m_session.empty()) return;
    SessionOutcome replaced;
    replaced.verdict = Verdict::Stopped;
    replaced.why = "a new press while waiting for the boot loader";
    WriteEnd(replaced);
}

void UpdateHistoryFile::Planned(const SessionPlan& plan) {
    if (!m_session.empty()) Started(plan.port);
    m_started = Now();
    m_session = NewSessionId(m_started);
    m_failureSaid = false;
    const PortIdentity port = IdentifyPort(plan.port);
    json record = {
        {"kind", "start"},
        {"session", m_session},
        {"time", IsoTime(m_started)},
        {"front_end", m_frontEnd},
        {"version", ToolVersion()},
        {"pid", ProcessId()},
        {"process_start", ProcessStartTime(ProcessId())},
        {"boot_id", BootId()},
        {"host", HostName()},
        {"port", port.name},
        {"device", port.device},
        {"adapter", port.adapter ? json(*port.adapter) : json(nullptr)},
        {"adapter_description", AdapterDescription(port.device)},
        {"identification", plan.recovery ? json(nullptr) : json(plan.identification)},
        {"brand", plan.brandKey},
        {"language", plan.languageKey},
        {"image", plan.imagePath},
        {"image_size", plan.imageSize},
        {"sha256", plan.imageSha256},
        {"authenticity",
         {{"status", plan.authenticity.StatusName()},
          {"key_id",
           plan.authenticity.keyId.empty() ? json(nullptr) : json(plan.authenticity.keyId)},
          {"list",
           plan.authenticity.listPath.empty() ? json(nullptr) : json(plan.authenticity.listPath)}}},
        {"lines", plan.lines},
        {"recovery", plan.recovery},
    };
    // On the disk before the panel is touched: a power cut must not take
    // the record that names the panel.
    Append(Dump(record), {.sync = true, .rotate = true});
}

void UpdateHistoryFile::ImageStarting() {
    if (m_session.empty()) return;
    Append(Dump({{"kind", "image"}, {"session", m_session}, {"time", IsoTime(Now())}}),
           {.sync = true});
}

void UpdateHistoryFile::Concluded(const SessionOutcome& outcome) {
    // A session that ended before the reset was asked for touched no
    // firmware: the day log has it, the history does not.
    if (m_session.empty()) return;
    WriteEnd(outcome);
}

void UpdateHistoryFile::WriteEnd(const SessionOutcome& outcome) {
    const auto now = Now();
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - m_started).count()) /
        1000.0;
    json record = {
        {"kind", "end"},
        {"session", m_session},
        {"time", IsoTime(now)},
        {"verdict", VerdictName(outcome.verdict)},
        {"lines_sent", outcome.linesSent},
        {"lines", outcome.lines},
        {"seconds", seconds},
        {"why", outcome.why.empty() ? json(nullptr) : json(outcome.why)},
        {"recovery", outcome.recovery},
    };
    Append(Dump(record));
    m_session.clear();
}

}  // namespace vizor

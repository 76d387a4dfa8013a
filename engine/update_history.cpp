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

std::string Text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Integer(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<int64_t>() : 0;
}

bool Alive(const HistorySession& session) {
    if (session.bootId.empty() || session.bootId != BootId()) return false;
    return ProcessAlive(session.pid);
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

History ReadHistory(const std::string& path) {
    History history;
    std::string content;
    bool missing = false;
    history.unreadable = ReadShared(path, content, missing);
    if (!history.unreadable.empty() || missing) return history;

    std::istringstream lines(content);
    std::string line;
    int number = 0;
    auto find = [&](const std::string& id) -> HistorySession* {
        // The session's later records follow its start; search from the end.
        for (auto it = history.sessions.rbegin(); it != history.sessions.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty()) continue;
        const json object = json::parse(line, nullptr, false);
        const auto skip = [&](const std::string& why) {
            history.skipped.push_back("line " + std::to_string(number) + ": " + why);
        };
        if (object.is_discarded() || !object.is_object()) {
            skip("not a JSON object");
            continue;
        }
        const std::string kind = Text(object, "kind");
        const std::string id = Text(object, "session");
        if (id.empty()) {
            skip("no session");
            continue;
        }
        if (kind == "start") {
            HistorySession session;
            session.id = id;
            session.time = Text(object, "time");
            session.frontEnd = Text(object, "front_end");
            session.version = Text(object, "version");
            session.port = Text(object, "port");
            session.device = Text(object, "device");
            if (const auto it = object.find("adapter"); it != object.end() && it->is_string())
                session.adapter = it->get<std::string>();
            session.identification = Text(object, "identification");
            session.brand = Text(object, "brand");
            session.language = Text(object, "language");
            session.image = Text(object, "image");
            session.imageSize = Integer(object, "image_size");
            session.sha256 = Text(object, "sha256");
            session.lines = Integer(object, "lines");
            session.recovery = object.value("recovery", false);
            session.pid = Integer(object, "pid");
            session.bootId = Text(object, "boot_id");
            history.sessions.push_back(std::move(session));
            continue;
        }
        HistorySession* session = find(id);
        if (session == nullptr) {
            skip("a \"" + kind + "\" record of a session that never started");
            continue;
        }
        if (kind == "image") {
            session->imageStarted = true;
        } else if (kind == "end") {
            session->ended = true;
            session->endTime = Text(object, "time");
            session->verdict = Text(object, "verdict");
            session->linesSent = Integer(object, "lines_sent");
            if (const auto it = object.find("seconds"); it != object.end() && it->is_number())
                session->seconds = it->get<double>();
            session->why = Text(object, "why");
            // An end without the image record still says the image began.
            if (session->linesSent > 0) session->imageStarted = true;
        } else {
            skip("unknown kind \"" + kind + "\"");
        }
    }
    return history;
}

namespace {
// What tells this adapter from every other: its serial number, with the
// USB ids, as a serial number alone may repeat across makers.
std::optional<std::string> AdapterKey(const scomm::AdapterIdentity& adapter) {
    if (!adapter.usb || adapter.serial.empty()) return std::nullopt;
    return adapter.vendorId + ":" + adapter.productId + ":" + adapter.serial;
}

nlohmann::json AdapterDescription(const std::string& device) {
    const std::string text = scomm::ReadAdapterIdentity(device).Describe();
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}
}  // namespace

PortIdentity IdentifyPort(const PortRef& port) {
    PortIdentity identity;
    identity.name = port.Name();
    identity.device =
        ResolvedPath(port.device.empty() ? scomm::PortDevicePath(port.number) : port.device);
    identity.adapter = AdapterKey(scomm::ReadAdapterIdentity(identity.device));
    return identity;
}

bool SamePort(const HistorySession& session, const PortIdentity& port) {
    // The same adapter wherever it is plugged in now.
    if (session.adapter && port.adapter) return *session.adapter == *port.adapter;
    if (!port.name.empty() && session.port == port.name) return true;
    return !port.device.empty() && session.device == port.device;
}

std::optional<HistorySession> LastHalfWritten(const History& history, const PortIdentity& port) {
    std::optional<HistorySession> found;
    for (const HistorySession& session : history.sessions) {
        if (!SamePort(session, port)) continue;
        if (session.ended && session.verdict == VerdictName(Verdict::Success)) {
            found.reset();
        } else if (session.imageStarted && (session.ended || !Alive(session))) {
            found = session;
        }
    }
    return found;
}

std::string DescribeHalfWritten(const HistorySession& s) {
    std::string image = FileNameOf(s.image);
    std::string text = "half-written panel on " + s.port;
    if (!s.device.empty() && s.device != s.port) text += " (" + s.device + ")";
    text += ": brand " + s.brand + ", language " + s.language + ", image " + image;
    if (!s.sha256.empty()) text += " (sha256 " + s.sha256.substr(0, 12) + ")";
    text += std::string(s.recovery ? ", recovery" : ", update") + " of " + s.time;
    if (!s.ended) {
        text +=
            " began to send the image and has no end (the process was killed or the "
            "machine lost power)";
    } else {
        text += " ended " + s.verdict + " after " + std::to_string(s.linesSent) + " of " +
                std::to_string(s.lines) + " lines";
        if (!s.why.empty()) text += " (" + s.why + ")";
    }
    return text;
}

HalfWrittenReport HalfWrittenOn(const PortRef& port, const std::string& folder) {
    HalfWrittenReport report;
    const std::string path = HistoryPath(folder);
    if (path.empty()) return report;
    const History history = ReadHistory(path);
    if (!history.unreadable.empty())
        report.notices.push_back("The update history cannot be read: " + history.unreadable);
    for (const std::string& skipped : history.skipped)
        report.notices.push_back(
            "The update history has a line that cannot be read, skipped: " + path + " " + skipped);
    report.session = LastHalfWritten(history, IdentifyPort(port));
    if (report.session) report.line = DescribeHalfWritten(*report.session);
    return report;
}

std::string AppendHistoryLine(const std::string& path, const std::string& line) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (std::string why = MakeStateFolder(path.substr(0, slash)); !why.empty()) return why;
    }
    AppendFile file;
    if (std::string why = file.Open(path); !why.empty()) return "open " + path + ": " + why;
    if (std::string why = file.Lock(); !why.empty()) return "lock " + path + ": " + why;
    std::size_t done = 0;
    std::string why = file.WriteWhole(line + "\n", done);
    if (!why.empty() && done > 0) {
        // A line cut short would glue the next writer's record to it.
        std::size_t ended = 0;
        (void)file.WriteWhole("\n", ended);
    }
    file.Close();
    return why.empty() ? std::string() : "write " + path + ": " + why;
}

UpdateHistoryFile::UpdateHistoryFile(std::string frontEnd, std::string folder,
                                     std::function<Clock::time_point()> clock)
    : m_clock(std::move(clock)), m_frontEnd(std::move(frontEnd)), m_path(HistoryPath(folder)) {}

UpdateHistoryFile::Clock::time_point UpdateHistoryFile::Now() const {
    return m_clock ? m_clock() : Clock::now();
}

void UpdateHistoryFile::Append(const std::string& line) {
    std::string why = m_path.empty() ? "no folder to write it to: " + NoStateFolderReason()
                                     : AppendHistoryLine(m_path, line);
    m_error = why;
    if (why.empty() || m_failureSaid) return;
    m_failureSaid = true;
    if (OnFailure) OnFailure(why);
}

void UpdateHistoryFile::Planned(const SessionPlan& plan) {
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
        {"boot_id", BootId()},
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
        {"lines", plan.lines},
        {"recovery", plan.recovery},
    };
    Append(Dump(record));
}

void UpdateHistoryFile::ImageStarting() {
    if (m_session.empty()) return;
    Append(Dump({{"kind", "image"}, {"session", m_session}, {"time", IsoTime(Now())}}));
}

void UpdateHistoryFile::Concluded(const SessionOutcome& outcome) {
    // A session that ended before the reset was asked for touched no
    // firmware: the day log has it, the history does not.
    if (m_session.empty()) return;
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

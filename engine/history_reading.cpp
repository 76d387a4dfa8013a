// Reading the update history: every field with its type checked, a line
// that cannot be read skipped and named, and the newest sessions found by
// reading from the end, so that a start or a press costs the same with a
// history of years as with an empty one.
#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "adapter_identity.h"
#include "file_paths.h"
#include "process_facts.h"
#include "state_files.h"
#include "update_history.h"

namespace vizor {
namespace {

using nlohmann::json;

// Reading from the end goes back at most over what the two files hold when
// rotated in time: an older file grown past that is not read further back.
constexpr int64_t kTailBudget = 2 * kHistoryRotateBytes + kHistoryLineLimit;
constexpr std::size_t kChunk = 64 * 1024;

// A record's fields as their types allow: a field that is missing or null
// is absent; one of another type makes the record unreadable, as a panel's
// recovery is decided from these values.
class Fields {
public:
    explicit Fields(const json& object) : m_object(object) {}
    const std::string& Problem() const { return m_problem; }

    std::string Text(const char* key) {
        const json* value = Find(key);
        if (value == nullptr) return {};
        if (!value->is_string()) return Wrong(key, "a text");
        return value->get<std::string>();
    }
    std::optional<std::string> MaybeText(const char* key) {
        const json* value = Find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) return Wrong(key, "a text"), std::nullopt;
        return value->get<std::string>();
    }
    // A count or an id: a whole number from 0 that an int64_t holds.
    int64_t Count(const char* key) {
        const json* value = Find(key);
        if (value == nullptr) return 0;
        if (value->is_number_unsigned()) {
            const auto n = value->get<uint64_t>();
            if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return static_cast<int64_t>(n);
        } else if (value->is_number_integer()) {
            const auto n = value->get<int64_t>();
            if (n >= 0) return n;
        }
        Wrong(key, "a whole number from 0");
        return 0;
    }
    double Seconds(const char* key) {
        const json* value = Find(key);
        if (value == nullptr) return 0;
        if (value->is_number()) {
            const double n = value->get<double>();
            if (std::isfinite(n) && n >= 0) return n;
        }
        Wrong(key, "a number of seconds");
        return 0;
    }
    bool Flag(const char* key) {
        const json* value = Find(key);
        if (value == nullptr) return false;
        if (!value->is_boolean()) return Wrong(key, "true or false"), false;
        return value->get<bool>();
    }

private:
    const json* Find(const char* key) {
        const auto it = m_object.find(key);
        return it == m_object.end() || it->is_null() ? nullptr : &*it;
    }
    std::string Wrong(const char* key, const char* what) {
        if (m_problem.empty()) m_problem = std::string("\"") + key + "\" is not " + what;
        return {};
    }
    const json& m_object;
    std::string m_problem;
};

// One line as a record: "" or why it cannot be read.
std::string ParseLine(std::string_view line, json& object, std::string& kind, std::string& id) {
    if (line.size() > kHistoryLineLimit)
        return "a line of " + std::to_string(line.size()) + " bytes, no record";
    // Not UTF-8, not JSON, or not an object: nlohmann refuses all three.
    object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return "not a JSON object";
    Fields fields(object);
    kind = fields.Text("kind");
    id = fields.Text("session");
    if (!fields.Problem().empty()) return fields.Problem();
    if (id.empty()) return "no session";
    if (kind != "start" && kind != "image" && kind != "end") return "unknown kind \"" + kind + "\"";
    return {};
}

std::string ReadStart(const json& object, const std::string& id, HistorySession& session) {
    Fields f(object);
    HistorySession s;
    s.id = id;
    s.time = f.Text("time");
    s.frontEnd = f.Text("front_end");
    s.version = f.Text("version");
    s.port = f.Text("port");
    s.device = f.Text("device");
    s.adapter = f.MaybeText("adapter");
    s.identification = f.Text("identification");
    s.brand = f.Text("brand");
    s.language = f.Text("language");
    s.image = f.Text("image");
    s.imageSize = f.Count("image_size");
    s.sha256 = f.Text("sha256");
    s.lines = f.Count("lines");
    s.recovery = f.Flag("recovery");
    s.pid = f.Count("pid");
    s.processStart = f.Count("process_start");
    s.bootId = f.Text("boot_id");
    s.host = f.Text("host");
    if (!f.Problem().empty()) return f.Problem();
    session = std::move(s);
    return {};
}

// An image or end record onto its session, whole or not at all.
std::string ApplyLater(const json& object, const std::string& kind, HistorySession& session) {
    if (kind == "image") {
        session.imageStarted = true;
        return {};
    }
    Fields f(object);
    const std::string time = f.Text("time");
    const std::string verdict = f.Text("verdict");
    const int64_t linesSent = f.Count("lines_sent");
    const double seconds = f.Seconds("seconds");
    const std::string why = f.Text("why");
    if (!f.Problem().empty()) return f.Problem();
    if (verdict.empty()) return "an end without a verdict";
    session.ended = true;
    session.endTime = time;
    session.verdict = verdict;
    session.linesSent = linesSent;
    session.seconds = seconds;
    session.why = why;
    // An end without the image record still says the image began.
    if (linesSent > 0) session.imageStarted = true;
    return {};
}

// The session a line names, found cheaply: lines of sessions nobody asked
// about are never parsed. Records are written compact, so the id follows
// "session":" directly; a line written otherwise is parsed.
std::string CheapSessionId(std::string_view line) {
    static constexpr std::string_view key = "\"session\":\"";
    static const std::boyer_moore_horspool_searcher searcher(key.begin(), key.end());
    const auto at = std::search(line.begin(), line.end(), searcher);
    if (at == line.end()) return {};
    const std::size_t from = static_cast<std::size_t>(at - line.begin()) + key.size();
    const std::size_t to = line.find('"', from);
    if (to == std::string::npos || line.find('\\', from) < to) return {};
    return std::string(line.substr(from, to - from));
}

bool CheapIsStart(std::string_view line) {
    return line.find("\"kind\":\"start\"") != std::string_view::npos;
}

// A line holds `needle`. Quotes are in every line by the dozen: the search
// runs on what follows the needle's first character, which is far rarer.
bool Contains(std::string_view line, std::string_view needle) {
    if (needle.size() < 2) return line.find(needle) != std::string_view::npos;
    const std::string_view rest = needle.substr(1);
    for (std::size_t at = line.find(rest, 1); at != std::string_view::npos;
         at = line.find(rest, at + 1))
        if (line[at - 1] == needle[0]) return true;
    return false;
}

}  // namespace

std::string RotatedHistoryPath(const std::string& path) { return path + ".1"; }

History ReadHistory(const std::string& path) {
    History history;
    auto find = [&](const std::string& id) -> HistorySession* {
        // The session's later records follow its start; search from the end.
        for (auto it = history.sessions.rbegin(); it != history.sessions.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    };
    for (const std::string& file : {RotatedHistoryPath(path), path}) {
        std::string content;
        bool missing = false;
        if (std::string why = ReadShared(file, content, missing); !why.empty()) {
            history = {};
            history.unreadable = why;
            return history;
        }
        if (missing) continue;
        int number = 0;
        for (std::size_t from = 0; from < content.size();) {
            std::size_t end = content.find('\n', from);
            if (end == std::string::npos) end = content.size();
            const std::string_view line(content.data() + from, end - from);
            from = end + 1;
            ++number;
            if (line.empty()) continue;
            const auto skip = [&](const std::string& why) {
                history.skipped.push_back(file + " line " + std::to_string(number) + ": " + why);
            };
            json object;
            std::string kind, id;
            if (std::string why = ParseLine(line, object, kind, id); !why.empty()) {
                skip(why);
                continue;
            }
            if (kind == "start") {
                HistorySession session;
                if (std::string why = ReadStart(object, id, session); !why.empty()) {
                    skip(why);
                    continue;
                }
                history.sessions.push_back(std::move(session));
                continue;
            }
            HistorySession* session = find(id);
            if (session == nullptr) {
                skip("a \"" + kind + "\" record of a session that never started");
                continue;
            }
            if (std::string why = ApplyLater(object, kind, *session); !why.empty()) skip(why);
        }
    }
    return history;
}

// --- reading from the end ---

// One file read backwards in chunks, line by line.
struct HistoryTail::Reader {
    struct Line {
        std::size_t start, size;
        bool overlong;
    };
    SharedFile file;
    std::string path;
    bool open = false;
    int64_t position = 0;  // bytes before this are not read yet
    std::string block;     // the piece read last, with `pending` of the one before
    int64_t blockOffset = 0;
    std::vector<Line> lines;  // whole lines in `block`, taken from the back
    // What the piece read last began with: the end of a line that began
    // before it.
    std::string pending;
    bool overlong = false;  // that line is longer than any record
};

HistoryTail::HistoryTail(std::string path)
    : m_path(std::move(path)), m_files{m_path, RotatedHistoryPath(m_path)}, m_budget(kTailBudget) {}

HistoryTail::~HistoryTail() = default;

// `line` stays valid until the next call.
bool HistoryTail::NextLine(std::string_view& line, int64_t& offset, bool& overlong) {
    for (;;) {
        if (!m_reader) {
            if (m_file >= m_files.size() || !m_unreadable.empty() || m_budget <= 0) return false;
            m_reader = std::make_unique<Reader>();
            m_reader->path = m_files[m_file];
            bool missing = false;
            if (std::string why = m_reader->file.Open(m_reader->path, missing); !why.empty()) {
                m_unreadable = why;
                return false;
            }
            m_reader->open = !missing;
            m_reader->position = m_reader->file.Size();
        }
        Reader& r = *m_reader;
        if (!r.lines.empty()) {
            const Reader::Line last = r.lines.back();
            r.lines.pop_back();
            line = std::string_view(r.block.data() + last.start, last.size);
            offset = r.blockOffset + static_cast<int64_t>(last.start);
            overlong = last.overlong;
            if (line.empty() && !overlong) continue;
            return true;
        }
        if (!r.open || r.position == 0 || m_budget <= 0) {
            m_reader.reset();
            ++m_file;
            continue;
        }
        // The next piece back, before the start of the line that the piece
        // read last began with.
        const int64_t size = std::min<int64_t>(static_cast<int64_t>(kChunk), r.position);
        if (std::string why = r.file.ReadAt(r.position - size, static_cast<std::size_t>(size), m_chunk);
            !why.empty()) {
            m_unreadable = why;
            return false;
        }
        r.position -= size;
        m_budget -= size;
        r.block = m_chunk + r.pending;
        r.blockOffset = r.position;
        r.pending.clear();
        const bool tailOverlong = r.overlong;
        r.overlong = false;
        const char* const data = r.block.data();
        const std::size_t total = r.block.size();
        const void* found = std::memchr(data, '\n', total);
        std::size_t from = 0;
        if (found != nullptr) {
            // Before the first line end: the end of a line that began earlier.
            from = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
            if (r.position == 0) r.lines.push_back({0, from - 1, false});
        } else if (r.position > 0 && m_budget > 0) {
            // One line over the whole piece: no record is this long.
            r.overlong = tailOverlong || total > kHistoryLineLimit;
            if (!r.overlong) r.pending = std::move(r.block);
            continue;
        } else {
            // The file's first line; a line the budget cut is no line.
            if (r.position == 0) r.lines.push_back({0, total, tailOverlong});
            continue;
        }
        while (from <= total) {
            const void* end = from < total ? std::memchr(data + from, '\n', total - from) : nullptr;
            const std::size_t stop =
                end == nullptr ? total : static_cast<std::size_t>(static_cast<const char*>(end) - data);
            r.lines.push_back({from, stop - from, false});
            from = stop + 1;
        }
        // The last piece is the line whose end the earlier piece began with.
        if (tailOverlong) r.lines.back().overlong = true;
        if (r.position > 0) r.pending.assign(data, static_cast<std::size_t>(
                                                       static_cast<const char*>(found) - data));
        if (r.pending.size() > kHistoryLineLimit) {
            r.pending.clear();
            r.overlong = true;
        }
    }
}

std::optional<HistorySession> HistoryTail::Previous(const std::vector<std::string>& needles) {
    std::string_view line;
    int64_t offset = 0;
    bool overlong = false;
    while (NextLine(line, offset, overlong)) {
        const auto where = [&] {
            return (m_reader ? m_reader->path : m_files.back()) + " at byte " +
                   std::to_string(offset);
        };
        if (overlong) {
            m_skipped.push_back(where() + ": a line longer than " +
                                std::to_string(kHistoryLineLimit) + " bytes, no record");
            continue;
        }
        const bool wanted = needles.empty() ||
                            std::any_of(needles.begin(), needles.end(), [&](const std::string& n) {
                                return Contains(line, n);
                            });
        std::string id = CheapSessionId(line);
        if (!wanted && !id.empty()) {
            // A later record waits for its start; a start nobody asked
            // about takes its records with it.
            if (CheapIsStart(line))
                m_later.erase(id);
            else
                m_later[id].emplace_back(line);
            continue;
        }
        json object;
        std::string kind;
        if (std::string why = ParseLine(line, object, kind, id); !why.empty()) {
            if (wanted) m_skipped.push_back(where() + ": " + why);
            continue;
        }
        if (kind != "start") {
            m_later[id].emplace_back(line);
            continue;
        }
        const auto later = m_later.find(id);
        std::vector<std::string> records;
        if (later != m_later.end()) {
            records = std::move(later->second);
            m_later.erase(later);
        }
        if (!wanted) continue;
        HistorySession session;
        if (std::string why = ReadStart(object, id, session); !why.empty()) {
            m_skipped.push_back(where() + ": " + why);
            continue;
        }
        // Gathered newest first: applied in the order written.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            json record;
            std::string recordKind, recordId;
            if (std::string why = ParseLine(*it, record, recordKind, recordId); !why.empty())
                continue;
            if (std::string why = ApplyLater(record, recordKind, session); !why.empty())
                m_skipped.push_back("a \"" + recordKind + "\" record of session " + id + ": " +
                                    why);
        }
        return session;
    }
    return std::nullopt;
}

// --- ports and processes ---

namespace {
// What tells this adapter from every other: its serial number, with the
// USB ids, as a serial number alone may repeat across makers.
std::optional<std::string> AdapterKey(const scomm::AdapterIdentity& adapter) {
    if (!adapter.usb || adapter.serial.empty()) return std::nullopt;
    return adapter.vendorId + ":" + adapter.productId + ":" + adapter.serial;
}

bool SameAdapterOrDevice(const std::optional<std::string>& adapterA, const std::string& deviceA,
                         const std::optional<std::string>& adapterB, const std::string& deviceB) {
    if (adapterA || adapterB) return adapterA && adapterB && *adapterA == *adapterB;
    return !deviceA.empty() && deviceA == deviceB;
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

bool OnAnotherHost(const HistorySession& session) {
    return !session.host.empty() && session.host != HostName();
}

bool SamePanelPort(const HistorySession& session, const PortIdentity& port) {
    return !OnAnotherHost(session) &&
           SameAdapterOrDevice(session.adapter, session.device, port.adapter, port.device);
}

bool SamePanelPort(const HistorySession& a, const HistorySession& b) {
    // Records of versions that wrote no host are this machine's.
    const bool sameHost = a.host.empty() || b.host.empty() || a.host == b.host;
    return sameHost && SameAdapterOrDevice(a.adapter, a.device, b.adapter, b.device);
}

std::vector<std::string> PortNeedles(const PortIdentity& port, bool withName) {
    std::vector<std::string> needles;
    // As the writer puts them: JSON strings, compact.
    const auto quoted = [](const std::string& text) {
        return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    if (!port.device.empty()) needles.push_back(quoted(port.device));
    if (port.adapter) needles.push_back(quoted(*port.adapter));
    if (withName && !port.name.empty()) needles.push_back(quoted(port.name));
    // A line written with escapes is looked at whatever it names.
    needles.push_back("\\u");
    return needles;
}

bool StillRunning(const HistorySession& session) {
    if (session.ended || OnAnotherHost(session)) return false;
    if (session.bootId.empty() || session.bootId != BootId()) return false;
    // Process ids are reused: only the process that began it, started at
    // the same moment, is still at it.
    if (session.processStart == 0 || !ProcessAlive(session.pid)) return false;
    return ProcessStartTime(session.pid) == session.processStart;
}

namespace {
bool Succeeded(const HistorySession& s) {
    return s.ended && s.verdict == VerdictName(Verdict::Success);
}
bool LeftHalfWritten(const HistorySession& s) {
    return s.imageStarted && !Succeeded(s) && (s.ended || !StillRunning(s));
}
}  // namespace

std::optional<HistorySession> LastHalfWritten(const History& history, const PortIdentity& port) {
    std::optional<HistorySession> found;
    for (const HistorySession& session : history.sessions) {
        if (!SamePanelPort(session, port)) continue;
        if (Succeeded(session)) {
            // Only a success through the same adapter (or device) reached
            // the panel that was left half-written.
            if (found && SamePanelPort(session, *found)) found.reset();
        } else if (LeftHalfWritten(session)) {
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

std::vector<HalfWrittenReport> HalfWrittenOn(const std::vector<PortRef>& ports,
                                             const std::string& folder) {
    std::vector<HalfWrittenReport> reports(ports.size());
    const std::string path = HistoryPath(folder);
    if (path.empty() || ports.empty()) return reports;
    // What decides a recovery is taken only from the user's own folder.
    if (const std::string problem = StateFolderProblem(path.substr(0, path.rfind('/')));
        !problem.empty()) {
        reports.front().notices.push_back("The update history is not read: " + problem);
        return reports;
    }
    std::vector<PortIdentity> identities;
    std::vector<std::string> needles;
    for (const PortRef& port : ports) {
        identities.push_back(IdentifyPort(port));
        for (std::string& needle : PortNeedles(identities.back(), false))
            if (std::find(needles.begin(), needles.end(), needle) == needles.end())
                needles.push_back(std::move(needle));
    }
    // Newest first: a port's last word is its newest session that either
    // succeeded or left the panel half-written.
    std::vector<bool> decided(ports.size(), false);
    HistoryTail tail(path);
    std::size_t open = ports.size();
    while (open > 0) {
        const std::optional<HistorySession> session = tail.Previous(needles);
        if (!session) break;
        const bool success = Succeeded(*session);
        const bool halfWritten = LeftHalfWritten(*session);
        if (!success && !halfWritten) continue;
        for (std::size_t n = 0; n < ports.size(); ++n) {
            if (decided[n] || !SamePanelPort(*session, identities[n])) continue;
            decided[n] = true;
            --open;
            if (halfWritten) reports[n].session = *session;
        }
    }
    HalfWrittenReport& first = reports.front();
    if (!tail.Unreadable().empty())
        first.notices.push_back("The update history cannot be read: " + tail.Unreadable());
    for (const std::string& skipped : tail.Skipped())
        first.notices.push_back("The update history has a line that cannot be read, skipped: " +
                                skipped);
    for (HalfWrittenReport& report : reports)
        if (report.session) report.line = DescribeHalfWritten(*report.session);
    return reports;
}

HalfWrittenReport HalfWrittenOn(const PortRef& port, const std::string& folder) {
    return std::move(HalfWrittenOn(std::vector<PortRef>{port}, folder).front());
}

}  // namespace vizor

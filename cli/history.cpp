// vizor history: the last updates of this user, from both front ends.
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json_event.h"
#include "platform.h"
#include "system_places.h"
#include "update_history.h"
#include "words.h"

namespace vizor::cli {
namespace {

// The history's "start" time as a table shows it: "2026-12-12 10:00:00".
std::string ShortTime(const std::string& iso) {
    // This expects text that starts as "YYYY-MM-DDTHH:MM:SS". Characters 0–9 give the date and
    // 11–18 the time, so the T, any fraction and the offset are dropped. Shorter text is shown as
    // it stands, and empty text as "-".
    if (iso.size() < 19) return iso.empty() ? "-" : iso;
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

// --port of history: a port that need not be there now.
std::optional<PortRef> HistoryPort(const std::string& text) {
    // Unlike a port that is opened, this port does not have to exist. A name SystemPort accepts is
    // kept with number 0, COM1 to COM8 (in any case, since the text is upper-cased) become numbers
    // 1 to 8 with no name, and any text containing a slash is kept as a path. Anything else is
    // refused.
    if (const std::optional<std::string> named = SystemPort(text)) return PortRef{0, *named};
    const std::string upper = Upper(text);
    if (upper.size() == 4 && upper.rfind("COM", 0) == 0 && upper[3] >= '1' && upper[3] <= '8')
        return PortRef{upper[3] - '0', {}};
    if (text.find('/') != std::string::npos) return PortRef{0, text};
    return std::nullopt;
}

Json HistoryObject(const HistorySession& s) {
    // JsonEvent stamps the current time. The next line overwrites it with the session's start, and
    // the key keeps its place because ordered_json updates an existing key in place.
    Json object = JsonEvent("history", s.port);
    object["time"] = s.time;  // the session's start
    object["session"] = s.id;
    object["front_end"] = s.frontEnd;
    object["version"] = s.version;
    object["host"] = TextOrNull(s.host);
    object["device"] = TextOrNull(s.device);
    object["adapter"] = s.adapter ? Json(*s.adapter) : Json();
    // A recovery's identification is null. The end fields below stay null until the session has
    // ended.
    object["identification"] = s.recovery ? Json() : Json(s.identification);
    object["brand"] = s.brand;
    object["language_key"] = s.language;
    object["image"] = s.image;
    object["image_size"] = s.imageSize;
    object["sha256"] = s.sha256;
    object["lines"] = s.lines;
    object["recovery"] = s.recovery;
    object["image_started"] = s.imageStarted;
    object["ended"] = s.ended;
    object["end_time"] = s.ended ? Json(s.endTime) : Json();
    object["verdict"] = s.ended ? Json(s.verdict) : Json();
    object["lines_sent"] = s.ended ? Json(s.linesSent) : Json();
    object["seconds"] = s.ended ? Json(Tenths(s.seconds)) : Json();
    object["why"] = s.ended ? TextOrNull(s.why) : Json();
    return object;
}

}  // namespace

int ShowHistory(const Options& options) {
    std::optional<PortIdentity> only;
    // A --port that HistoryPort cannot read is a usage error, returned before the history is
    // opened.
    if (options.historyPort) {
        const std::optional<PortRef> port = HistoryPort(*options.historyPort);
        if (!port) {
            Complain("--port: not a port: " + *options.historyPort + " (" + PortForms() + ")");
            return kExitUsage;
        }
        only = IdentifyPort(*port);
    }
    // From the end: the last N cost the same however long the history.
    const std::string path = HistoryPath();
    std::vector<HistorySession> shown;
    std::vector<std::string> skipped;
    std::string unreadable;
    // An empty path means there is no state folder. The history then counts as empty, and the
    // message names NoStateFolderReason instead of a path.
    if (!path.empty()) {
        HistoryTail tail(path);
        const std::vector<std::string> needles =
            only ? PortNeedles(*only, true) : std::vector<std::string>{};
        // Sessions are read backwards from the end. SamePort decides each candidate, so only
        // matching sessions count towards options.last. Reversing afterwards lists them oldest
        // first.
        while (shown.size() < static_cast<std::size_t>(options.last)) {
            std::optional<HistorySession> session = tail.Previous(needles);
            if (!session) break;
            if (!only || SamePort(*session, *only)) shown.push_back(std::move(*session));
        }
        std::reverse(shown.begin(), shown.end());
        skipped = tail.Skipped();
        unreadable = tail.Unreadable();
    }
    // A skipped line only warns. A history that cannot be read at all fails with kExitFailed, even
    // when some sessions were already collected.
    for (const std::string& line : skipped)
        Complain("the update history has a line that cannot be read, skipped: " + line);
    if (!unreadable.empty()) {
        Complain("the update history cannot be read: " + unreadable);
        return kExitFailed;
    }
    // An empty result is not a failure. The command still exits with kExitOk.
    if (shown.empty()) {
        // In JSON, standard output holds objects only.
        std::FILE* to = options.json ? stderr : stdout;
        std::fprintf(to, "no updates in the history%s (%s)\n",
                     only ? (" on " + *options.historyPort).c_str() : "",
                     path.empty() ? NoStateFolderReason().c_str() : path.c_str());
        return kExitOk;
    }
    if (options.json) {
        for (const HistorySession& s : shown) Say(JsonLine(HistoryObject(s)));
        return kExitOk;
    }
    // Another machine's port of the same name is not one of this one's.
    const auto portText = [](const HistorySession& s) {
        return OnAnotherHost(s) ? s.port + " on " + s.host : s.port;
    };
    // The port column is at least 4 wide, enough for its heading, and widens to the longest port
    // text shown.
    std::size_t portWidth = 4;
    for (const HistorySession& s : shown) portWidth = std::max(portWidth, portText(s).size());
    const char* const row = "%-19s  %-*s  %-12s %-9s %-11s %-28s %-12s %13s %7s  %s\n";
    std::printf(row, "time", static_cast<int>(portWidth), "port", "adapter", "brand", "language",
                "image", "sha256", "lines", "time", "verdict");
    for (const HistorySession& s : shown) {
        // This is lines sent over lines in the image, for example "-/5000" while a session has no
        // end.
        const std::string lines = (s.ended ? std::to_string(s.linesSent) : std::string("-")) +
                                  "/" + std::to_string(s.lines);
        // A session with no end shows "under way" while StillRunning says so. Otherwise it is
        // marked half-written only when it had started its image and ran on this host; one from
        // another host shows just "no end".
        std::string verdict = s.ended                           ? s.verdict
                              : StillRunning(s)                 ? "under way"
                              : s.imageStarted && OnAnotherHost(s) ? "no end"
                              : s.imageStarted                  ? "no end (half-written)"
                                                                : "no end";
        if (s.recovery) verdict += " (recovery)";
        // The image is shown by file name only and the sha256 by its first 12 characters.
        std::printf(row, ShortTime(s.time).c_str(), static_cast<int>(portWidth),
                    portText(s).c_str(), s.adapter ? s.adapter->c_str() : "-", s.brand.c_str(),
                    s.language.c_str(), FileName(s.image).c_str(), s.sha256.substr(0, 12).c_str(),
                    lines.c_str(), s.ended ? Duration(s.seconds).c_str() : "-", verdict.c_str());
    }
    return kExitOk;
}

}  // namespace vizor::cli

/*
 * Reads the update history for a list of ports. For each port where it shows a panel left
 * half-written, it writes the report line, with the recover commands when asked, and in JSON mode
 * an object as well. These go either straight to the standard streams or through the sessions'
 * output queue. The history's notices for a port come before its line. The result holds one
 * optional session per port in the caller's order, for update, identify or recover to use.
 */
#include "half_written.h"

#include <cstdio>
#include <string>

#include "json_event.h"
#include "words.h"

namespace vizor::cli {
namespace {

// lines_sent and verdict are null when the session never ended; text carries the history's line
// without the advice.
Json HalfWrittenObject(const PortRef& port, const HistorySession& found, const std::string& line) {
    Json object = JsonEvent("half-written", port.Name());
    object["device"] = TextOrNull(found.device);
    object["brand"] = found.brand;
    object["language_key"] = found.language;
    object["image"] = found.image;
    object["sha256"] = TextOrNull(found.sha256);
    object["started"] = found.time;
    object["recovery"] = found.recovery;
    object["lines_sent"] = found.ended ? Json(found.linesSent) : Json();
    object["lines"] = found.lines;
    object["verdict"] = found.ended ? Json(found.verdict) : Json();
    object["text"] = line;
    return object;
}

}  // namespace

std::vector<std::optional<HistorySession>> SayHalfWritten(const std::vector<PortRef>& ports,
                                                          const Options& options, bool withAdvice,
                                                          OutputQueue* output) {
    // With a queue, text goes to its Error or Line, and the direct call below the return is
    // skipped.
    const auto complain = [output](const std::string& text) {
        if (output != nullptr) return output->Error("vizor: " + text);
        Complain(text);
    };
    const auto say = [output](const std::string& text) {
        if (output != nullptr) return output->Line(text);
        Say(text);
    };
    std::vector<std::optional<HistorySession>> found;
    std::vector<HalfWrittenReport> reports = HalfWrittenOn(ports);
    // reports is indexed like ports, so HalfWrittenOn must return one report per port in the same
    // order.
    for (std::size_t n = 0; n < ports.size(); ++n) {
        const PortRef& port = ports[n];
        HalfWrittenReport& report = reports[n];
        for (const std::string& notice : report.notices) complain(notice);
        if (report.session) {
            const std::string name = port.Name();
            std::string line = report.line;
            if (withAdvice)
                line += "; to bring it back: `vizor recover " + name +
                        "` (reset the panel when asked), or `vizor recover " + name +
                        " --brand B --language L` to name another panel";
            complain(line);
            if (options.json) say(JsonLine(HalfWrittenObject(port, *report.session, report.line)));
        }
        found.push_back(std::move(report.session));
    }
    // The sessions' own output goes through a writer of its own.
    std::fflush(stdout);
    std::fflush(stderr);
    return found;
}

}  // namespace vizor::cli

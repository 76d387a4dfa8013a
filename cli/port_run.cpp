#include "port_run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands.h"
#include "file_paths.h"
#include "identity_fields.h"
#include "live_block.h"
#include "log_text.h"
#include "my_messages.h"
#include "stop_signals.h"
#include "words.h"

namespace vizor::cli {
namespace {

constexpr auto kTick = std::chrono::milliseconds(50);
// The live lines change at most this often: enough to see them move,
// little enough that a typescript or a slow link is not flooded.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Piped output has no live line: a reminder this often tells a reader of
// the log that the panel still waits for its reset.
constexpr auto kResetReminderEvery = std::chrono::seconds(30);
// How long the last lines may take to reach a reader at exit: a reader that
// stopped reading must not hold the end for ever.
constexpr auto kOutputFlushLimit = std::chrono::seconds(3);
// Without --wait-loader: long enough for an installer to reach the panel's
// reset, short enough that a production line hears of a panel never reset.
constexpr int kDefaultWaitLoaderSeconds = 300;

// printf into a string of any length.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(text.size() - 1);
    return text;
}

std::string Render(const LogLine& line, uint8_t language) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            return {};
        case LogLine::Kind::Message:
            return MessageLine(language, line.message);
        case LogLine::Kind::Text:
            return line.text;
    }
    return {};
}

// The wire trace of the loader's side: "." a tick without the burst, "#" a
// byte of it that was not the sync byte. Shown with -v only.
bool IsTrace(const LogLine& line) {
    return line.kind == LogLine::Kind::Text && (line.text == "." || line.text == "#");
}

}  // namespace

PortRun::PortRun(PortRef port, const Options& options, const Terminal& terminal,
                 OutputQueue& output)
    : m_port(std::move(port)), m_options(options), m_terminal(terminal), m_output(output) {
    SessionSettings settings;
    settings.imageFolder = options.data.value_or("");
    settings.loaderWaitLimit =
        std::chrono::seconds(options.waitLoaderSeconds.value_or(kDefaultWaitLoaderSeconds));
    session.Configure(std::move(settings));
    // The day log first: whatever drawing does, the log has the line.
    session.AddObserver(&m_file);
    session.AddObserver(&m_history);
    session.AddObserver(this);
    m_file.OnFailure = [this](const std::string& why) { LogFailed(why); };
    m_history.OnFailure = [this](const std::string& why) {
        m_output.Error("vizor: " + m_port.Name() +
                       ": the update history cannot be written: " + why);
    };
}

PortRun::~PortRun() {
    session.Shutdown();
    session.RemoveObserver(&m_file);
    session.RemoveObserver(&m_history);
    session.RemoveObserver(this);
}

bool PortRun::Over() const {
    return session.LastVerdict().has_value() && !session.IdentificationRunning() &&
           !session.StreamingNow();
}

// Plain output (a pipe, a file, TERM=dumb) shows no live line: while the
// panel waits for its reset, a line says so now and then.
void PortRun::Remind(Clock::time_point now) {
    if (m_phase != Phase::AwaitReset || m_terminal.live || m_options.json || m_options.quiet)
        return;
    if (now - m_lastReminder < kResetReminderEvery) return;
    m_lastReminder = now;
    PrintDetail("still waiting for the boot loader: reset the panel (" +
          Duration(std::chrono::duration<double>(now - m_resetAsked).count()) + ")");
}

void PortRun::Logged(const LogLine& line) {
    if (line.kind == LogLine::Kind::Empty) return;
    if (line.kind == LogLine::Kind::Message) Follow(line.message);
    const bool trace = IsTrace(line);
    if (trace && !m_options.verbose) return;
    const std::string text = Render(line, MessageLanguage(m_options));
    if (m_options.json) {
        if (m_options.quiet) return;
        Json object = Event("log");
        object["message"] = line.kind == LogLine::Kind::Message ? Json(line.message) : Json();
        object["text"] = text;
        object["trace"] = trace;
        if (trace)
            EmitDetail(object);
        else
            Emit(object);
        return;
    }
    if (m_options.quiet) return;
    if (trace)
        PrintDetail(text);
    else
        Print(text);
}

void PortRun::Identified(const Identification& identification) {
    found = identification;
    identified = true;
    if (m_options.json) {
        if (m_options.quiet) return;
        Json object = Event("identified");
        PutIdentity(object, found, m_options);
        Emit(object);
        return;
    }
    if (const std::string note = LanguageOverride(found, m_options);
        !note.empty() && !m_options.quiet)
        Print(note);
}

void PortRun::ImageChosen(const std::string& path, int64_t lines) {
    image = path;
    progress.total = lines;
    if (m_options.json && !m_options.quiet) {
        Json object = Event("image");
        object["image"] = path;
        object["lines"] = lines;
        Emit(object);
    }
}

// The image is named before the reset is asked for; an update names it
// again once the loader answers.
void PortRun::Planned(const SessionPlan& plan) {
    imageLines = plan.lines;
    if (image.empty()) image = plan.imagePath;
}

void PortRun::Progressed(const Progress& p) {
    progress = p;
    if (m_options.quiet) return;
    if (m_options.json) {
        // At most a line a second, and the last one.
        const auto now = Clock::now();
        if (p.sent != p.total && now - m_lastJsonProgress < std::chrono::seconds(1)) return;
        m_lastJsonProgress = now;
        Json object = Event("progress");
        object["sent"] = p.sent;
        object["total"] = p.total;
        object["seconds_left"] = TimeLeftKnown() ? Json(Tenths(p.secondsLeft)) : Json();
        EmitDetail(object);
    } else if (!m_terminal.live && p.total > 0 && p.sent * 10 / p.total != m_lastTenth) {
        // No live line: a plain line every tenth of the image.
        m_lastTenth = p.sent * 10 / p.total;
        std::string line = std::to_string(m_lastTenth * 10) + "% (" + std::to_string(p.sent) +
                           " of " + std::to_string(p.total) + " lines";
        if (TimeLeftKnown() && p.sent < p.total)
            line += ", " + Duration(p.secondsLeft) + " left";
        PrintDetail(line + ")");
    }
}

void PortRun::Ended(vizor::Verdict verdict) {
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    m_phase = Phase::Over;
    if (m_options.json) {
        Json object = Event("verdict");
        object["verdict"] = VerdictName(verdict);
        object["sent"] = session.LinesSent();
        object["total"] = imageLines;
        object["seconds"] = Tenths(seconds);
        Emit(object);
    } else if (m_options.quiet) {
        Print(Verdict(verdict));
    }
}

// The live line, at most `columns` wide.
std::string PortRun::StatusLine(int columns, Clock::time_point now) const {
    std::string line;
    switch (m_phase) {
        case Phase::Identifying:
            line += session.Recovery() ? "checking the image" : "identifying the panel";
            break;
        case Phase::Preparing:
            line += "identified";
            break;
        case Phase::AwaitReset:
            line += "reset the panel: waiting for the boot loader (" +
                    Duration(std::chrono::duration<double>(now - m_resetAsked).count()) + ")";
            break;
        case Phase::Synchronised:
            line += "boot loader found: waiting for its START";
            break;
        case Phase::Streaming:
            if (progress.total > 0) {
                line += std::to_string(progress.sent * 100 / progress.total) + "%  (" +
                        std::to_string(progress.sent) + " of " +
                        std::to_string(progress.total) + " lines)";
                if (progress.sent == progress.total)
                    line += "  waiting for the loader's answer";
                else if (TimeLeftKnown())
                    line += "  " + Duration(progress.secondsLeft) + " left";
            } else {
                line += "sending the image";
            }
            break;
        case Phase::Over:
            line += session.LastVerdict() ? VerdictName(*session.LastVerdict()) : "";
            break;
    }
    // What goes on matters more than the whole of a long device name.
    const int forName = std::max(12, columns - 2 - Columns(line));
    return FitToWidth(TailToWidth(m_port.Name(), forName) + "  " + line, columns);
}

// The verdict's word, coloured on a terminal.
std::string PortRun::Verdict(vizor::Verdict verdict) const {
    const std::string word = VerdictName(verdict);
    return verdict == vizor::Verdict::Success ? Green(word, m_terminal.colour)
                                              : Red(word, m_terminal.colour);
}

// Where the session is, from the catalogue messages it logs: 12 asks
// for the reset, 6 says the loader's burst came, 7 that START did.
void PortRun::Follow(int message) {
    if (message == 12 && m_phase != Phase::AwaitReset) {
        m_phase = Phase::AwaitReset;
        m_resetAsked = m_lastReminder = Clock::now();
    } else if (message == 6) {
        m_phase = Phase::Synchronised;
    } else if (message == 7) {
        m_phase = Phase::Streaming;
    }
}

// The estimate means something once lines have gone out at the line's pace.
bool PortRun::TimeLeftKnown() const { return progress.sent > 0 && progress.secondsLeft > 0; }

Json PortRun::Event(std::string_view kind) const { return JsonEvent(kind, m_port.Name()); }

void PortRun::Emit(const Json& object) { m_output.Line(JsonLine(object)); }

void PortRun::Print(const std::string& text) { m_output.Line(m_port.Name() + ": " + text); }

// Trace, progress and reminders: left out while the reader lags.
void PortRun::EmitDetail(const Json& object) { m_output.Detail(JsonLine(object)); }

void PortRun::PrintDetail(const std::string& text) { m_output.Detail(m_port.Name() + ": " + text); }

// The day log cannot be written: said once, on standard error; the
// update goes on.
void PortRun::LogFailed(const std::string& why) {
    m_output.Error("vizor: " + m_port.Name() + ": the update log cannot be written: " + why);
}

namespace {

// Where trace and progress lines were left out while the reader lagged.
std::string DroppedObject(int64_t count) {
    Json object = JsonEvent("dropped", std::nullopt);
    object["lines"] = count;
    return JsonLine(object);
}

Json SummaryObject(const PortRun& run, const Options& options) {
    Json object = JsonEvent("summary", run.Port().Name());
    const bool known = run.identified && run.found.updatable;
    object["brand"] = known ? Json(run.found.brandKey) : Json();
    object["language_key"] = known ? Json(run.found.languageKey) : Json();
    object["language"] = known ? Json(std::string(my_messages::LanguageName(
                                     run.found.languageKey, MessageLanguage(options))))
                               : Json();
    object["image"] = TextOrNull(run.image);
    object["sent"] = run.session.LinesSent();
    object["total"] = run.imageLines;
    object["seconds"] = Tenths(run.seconds);
    object["verdict"] = VerdictName(*run.session.LastVerdict());
    return object;
}

void PrintTable(const std::vector<std::unique_ptr<PortRun>>& runs, const Options& options,
                OutputQueue& output) {
    std::size_t width = 4;
    for (const auto& run : runs) width = std::max(width, run->Port().Name().size());
    output.Line("");
    output.Line(Format("%-*s  %-9s %-11s %-28s %13s %7s  %s", static_cast<int>(width), "port",
                       "brand", "language", "image", "lines", "time", "verdict"));
    int updated = 0;
    for (const auto& run : runs) {
        const bool known = run->identified && run->found.updatable;
        const std::string language = known ? std::string(my_messages::LanguageName(
                                                 run->found.languageKey, MessageLanguage(options)))
                                           : "-";
        const std::string image =
            run->image.empty() ? "-" : FileNameOf(run->image);
        const std::string lines =
            std::to_string(run->session.LinesSent()) + "/" + std::to_string(run->imageLines);
        const Verdict verdict = *run->session.LastVerdict();
        if (verdict == Verdict::Success) ++updated;
        output.Line(Format("%-*s  %-9s %-11s %-28s %13s %7s  %s", static_cast<int>(width),
                           run->Port().Name().c_str(), known ? run->found.brandKey.c_str() : "-",
                           language.c_str(), image.c_str(), lines.c_str(),
                           Duration(run->seconds).c_str(), run->Verdict(verdict).c_str()));
    }
    output.Line(std::to_string(updated) + " of " + std::to_string(runs.size()) +
                (runs.size() == 1 ? " panel" : " panels") + " updated");
}

}  // namespace

// The sessions of `ports`, each begun by `start` ("" or why it could not
// begin), ticked until every one has its verdict: update and recover alike.
int RunSessions(const Options& options, const std::vector<PortRef>& ports,
                const std::function<std::string(PortRun&)>& start,
                const std::function<void(OutputQueue&)>& before) {
    // Finished lines scroll, and on a terminal one live status line per port
    // stays below them.
    Terminal terminal = LookAtTerminal();
    if (options.json || options.quiet) terminal.live = false;
    OutputQueue output(terminal.live, options.json ? DroppedObject : OutputQueue::PlainDroppedNote);
    if (before) before(output);
    std::vector<std::unique_ptr<PortRun>> runs;
    for (const PortRef& port : ports)
        runs.push_back(std::make_unique<PortRun>(port, options, terminal, output));
    CatchTerminationSignals();
    HoldSessionEnd();
    if (terminal.live) WatchTerminalSize();
    for (auto& run : runs) {
        if (const std::string why = start(*run); !why.empty()) {
            output.Status({});
            output.Error("vizor: " + run->Port().Name() + ": " + why);
            runs.clear();
            output.Finish(kOutputFlushLimit);
            return kExitUsage;
        }
    }

    int stopSignal = 0;                         // the first signal that stopped something
    std::vector<int> stoppedBy(runs.size(), 0);  // and the one that stopped each run
    auto next = std::chrono::steady_clock::now();
    auto drawn = next - kRedrawEvery;
    for (;;) {
        for (const int signal : TakeSignals()) {
            // A hang-up is no order to leave a panel half-written: an image
            // that is going out finishes; SIGINT and SIGTERM stop it.
            const StopMode mode = signal == kStopHangUp ? StopMode::SpareStream : StopMode::Now;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (!runs[i]->session.RequestStop(std::string("by ") + SignalName(signal), mode))
                    continue;
                if (stopSignal == 0) stopSignal = signal;
                if (stoppedBy[i] == 0) stoppedBy[i] = signal;
            }
        }
        for (auto& run : runs) run->session.Tick();
        const bool allOver =
            std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->Over(); });
        if (allOver) break;
        const auto now = std::chrono::steady_clock::now();
        for (auto& run : runs) run->Remind(now);
        if (terminal.live) {
            const bool resized = TerminalResized();
            if (resized) {
                terminal.width = TerminalWidth();
                terminal.height = TerminalHeight();
            }
            if (resized || now - drawn >= kRedrawEvery) {
                // One column spare: a line that fills the last column leaves
                // some terminals' cursor in it, and the next move is a row off.
                std::vector<LiveLine> lines;
                for (const auto& run : runs)
                    lines.push_back({run->StatusLine(terminal.width - 1, now), run->Over()});
                // drawn only when it changed
                output.Status(FitLiveBlock(lines, terminal.height, terminal.width - 1));
                drawn = now;
            }
        }
        next += kTick;
        std::this_thread::sleep_until(next);
    }
    output.Status({});

    int failed = 0;
    bool stopped = false;
    int cutSignal = 0;  // the first signal that cut an image short
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const PortRun& run = *runs[i];
        if (run.session.LastVerdict() != Verdict::Success) ++failed;
        if (run.session.LastVerdict() != Verdict::Stopped) continue;
        stopped = true;
        if (cutSignal == 0 && run.session.LinesSent() > 0) cutSignal = stoppedBy[i];
    }
    if (options.json) {
        for (const auto& run : runs) output.Line(JsonLine(SummaryObject(*run, options)));
    } else {
        PrintTable(runs, options, output);
    }
    // The sessions are over: their ports are closed and their logs written,
    // so a reader that does not take the last lines holds nothing up but
    // this bounded wait.
    runs.clear();
    output.Finish(kOutputFlushLimit);
    // 128 + signal says an update was cut short, by the signal that cut an
    // image when one did (a hang-up that stopped a waiting port spares the
    // images, a later Ctrl-C does not); a stop that came after the last
    // line cut nothing, and the verdicts speak.
    if (stopped && cutSignal != 0) return 128 + cutSignal;
    if (stopped && stopSignal != 0) return 128 + stopSignal;
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace vizor::cli

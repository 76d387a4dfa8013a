// One port's session and what the command line shows of it (its log
// lines, JSON objects, live status line and verdict), and the loop that
// runs the sessions of every port to their verdicts with the summary at
// the end: update and recover alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "identification.h"
#include "json_event.h"
#include "options.h"
#include "output_queue.h"
#include "terminal.h"
#include "update_history.h"
#include "update_log.h"
#include "update_session.h"

namespace vizor::cli {

// One port's session and what the command line shows of it.
class PortRun : public SessionObserver {
public:
    using Clock = std::chrono::steady_clock;

    PortRun(PortRef port, const Options& options, const Terminal& terminal, OutputQueue& output);
    ~PortRun() override;

    UpdateSession session;
    Clock::time_point started = Clock::now();
    double seconds = 0;
    Progress progress;
    Identification found;
    bool identified = false;
    std::string image;
    int64_t imageLines = 0;  // of the image, once planned

    const PortRef& Port() const { return m_port; }
    bool Over() const;
    void Remind(Clock::time_point now);

    void Logged(const LogLine& line) override;
    void Identified(const Identification& identification) override;
    void ImageChosen(const std::string& path, int64_t lines) override;
    void Planned(const SessionPlan& plan) override;
    void Progressed(const Progress& p) override;
    void Ended(Verdict verdict) override;

    std::string StatusLine(int columns, Clock::time_point now) const;
    std::string Verdict(vizor::Verdict verdict) const;

private:
    enum class Phase : uint8_t {
        Identifying,
        Preparing,
        AwaitReset,
        Synchronised,
        Streaming,
        Over
    };

    void Follow(int message);
    bool TimeLeftKnown() const;
    Json Event(std::string_view kind) const;
    void Emit(const Json& object);
    void Print(const std::string& text);
    void EmitDetail(const Json& object);
    void PrintDetail(const std::string& text);
    void LogFailed(const std::string& why);

    PortRef m_port;
    const Options& m_options;
    const Terminal& m_terminal;
    OutputQueue& m_output;
    UpdateLogFile m_file;
    UpdateHistoryFile m_history{"command line"};
    Phase m_phase = Phase::Identifying;
    Clock::time_point m_resetAsked{};
    Clock::time_point m_lastReminder{};
    int64_t m_lastTenth = 0;
    Clock::time_point m_lastJsonProgress{};
};

// The sessions of `ports`, each begun by `start` ("" or why it could not
// begin), ticked until every one has its verdict: update and recover alike.
// `before`, when given, says what comes before the sessions through their
// output queue.
int RunSessions(const Options& options, const std::vector<PortRef>& ports,
                const std::function<std::string(PortRun&)>& start,
                const std::function<void(OutputQueue&)>& before = {});

}  // namespace vizor::cli

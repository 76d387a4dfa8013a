#include "update_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "adapter_identity.h"
#include "file_paths.h"
#include "log_text.h"
#include "my_messages.h"
#include "process_facts.h"
#include "state_files.h"
#include "system_places.h"
#include "update_history.h"

namespace vizor {
namespace {

constexpr int kLogLanguage = 2;  // English: the log is read by field support

std::string LocalTime(UpdateLogFile::Clock::time_point when, const char* format, bool millis) {
    const std::time_t seconds = UpdateLogFile::Clock::to_time_t(when);
    const std::tm local = vizor::LocalTime(seconds);
    char text[64] = {};
    std::strftime(text, sizeof text, format, &local);
    std::string out = text;
    if (millis) {
        // Counted from the second the stamp shows, whichever way to_time_t rounds.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            when - UpdateLogFile::Clock::from_time_t(seconds))
                            .count();
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
        out += frac;
        // The offset too: field support compares logs across time zones
        // and daylight-saving changes.
        const std::string zone = UtcOffset(seconds);
        out += zone.substr(0, 3) + ":" + zone.substr(3, 2);
    }
    return out;
}

// Control characters are shown with the identification line's own marks,
// "·" for a zero and "¤" for any other (C0, DEL, the C1 block and the
// invisible soft hyphen as UTF-8 encodes them), rather than as \xNN: the
// file then has one notation, the one its reader already meets in the
// identification line, and a "\x0a" typed into a path cannot pass for an
// escaped newline. Which control it was is lost; a forged line is not.
std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b == 0x00) {
            out += "\u00B7";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\u00A4";
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   ((static_cast<uint8_t>(text[i + 1]) >= 0x80 &&
                     static_cast<uint8_t>(text[i + 1]) <= 0x9F) ||
                    static_cast<uint8_t>(text[i + 1]) == 0xAD)) {
            out += "\u00A4";
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// The session's words for a lost line are exact but terse; field support
// reads the log to tell a cable or adapter pulled out from one that hangs.
std::string PlainLineLoss(const std::string& text) {
    if (text.rfind("The serial line was lost", 0) != 0) return {};
    if (text.find("(device hung up)") != std::string::npos)
        return ": the adapter went away (unplugged, or its driver dropped it)";
    if (text.find("(nothing moved for") != std::string::npos)
        return ": the line stalled (the adapter is there but took no byte)";
    return {};
}

}  // namespace

UpdateLogFile::UpdateLogFile(std::string folder, std::function<Clock::time_point()> clock)
    : m_clock(std::move(clock)), m_folder(folder.empty() ? DefaultFolder() : std::move(folder)) {}

UpdateLogFile::Clock::time_point UpdateLogFile::Now() const {
    return m_clock ? m_clock() : Clock::now();
}

void UpdateLogFile::Started(const PortRef& port) {
    m_port = port;
    m_day = LocalTime(Now(), "%Y-%m-%d", false);
    m_failureSaid = false;
    std::string device = port.device;
    if (device.empty()) device = scomm::PortDevicePath(port.number);
    // Which adapter it was, for field support: "FTDI FT232R USB UART, serial A50285BI".
    const std::string adapter = scomm::ReadAdapterIdentity(device).Describe();
    std::string where;
    if (device != port.Name()) where = device;
    if (!adapter.empty()) where += (where.empty() ? "" : ", ") + adapter;
    Write("--- update on " + port.Name() + (where.empty() ? "" : " (" + where + ")") +
          " by vizor " + ToolVersion());
}

std::string UpdateLogFile::DefaultFolder() { return DefaultStateFolder(); }

std::string UpdateLogFile::Path() const {
    if (m_folder.empty()) return {};
    const std::string day = m_day.empty() ? LocalTime(Now(), "%Y-%m-%d", false) : m_day;
    return m_folder + "/update-" + day + ".log";
}

void UpdateLogFile::Fail(const std::string& why) {
    m_error = Escaped(why);
    if (m_failureSaid) return;
    m_failureSaid = true;
    if (OnFailure) OnFailure(m_error);
}

void UpdateLogFile::Write(const std::string& text) {
    const std::string path = Path();
    if (path.empty()) return Fail("no folder to write it to: " + NoStateFolderReason());
    if (std::string why = MakeStateFolder(m_folder); !why.empty()) return Fail(why);

    std::string line =
        Escaped(LocalTime(Now(), "%Y-%m-%d %H:%M:%S", true) + " " + m_port.Name() + " | " + text) +
        "\n";
    if (m_torn) line.insert(0, "\n");  // end what is left of the torn line first
    AppendFile file;
    if (const std::string why = file.Open(path); !why.empty())
        return Fail("open " + path + ": " + why);
    std::size_t done = 0;
    const std::string why = file.WriteWhole(line, done);
    if (!why.empty() && done > 0 && line[done - 1] != '\n') {
        // Part of the line went out: end it, so the next line does not stick
        // to it; failing that, the next line ends it.
        std::size_t newline = 0;
        m_torn = !file.WriteWhole("\n", newline).empty();
    } else if (why.empty() || done > 0) {
        m_torn = false;
    }
    file.Close();
    if (!why.empty()) return Fail("write " + path + ": " + why);
    m_error.clear();
}

void UpdateLogFile::Logged(const LogLine& line) {
    switch (line.kind) {
        case LogLine::Kind::Empty:
            return;  // the window's spacing; no news here
        case LogLine::Kind::Message:
            return Write("[" + std::to_string(line.message) + "] " +
                         MessageLine(kLogLanguage, line.message));
        case LogLine::Kind::Text:
            if (line.text == ".") return;  // the sync wait's dots
            return Write(line.text + PlainLineLoss(line.text));
    }
}

void UpdateLogFile::Identified(const Identification& found) {
    Write("identified: brand " + found.brandKey + ", language " + found.languageKey +
          (found.updatable  ? ""
           : found.answered ? ", release not updatable"
                            : ", no answer"));
}

void UpdateLogFile::Planned(const SessionPlan& plan) {
    m_sha256 = plan.imageSha256;
    m_authenticity.clear();
    if (plan.authenticity.status != ListStatus::NoList) {
        m_authenticity = plan.authenticity.Describe();
        if (!plan.authenticity.trustedComment.empty())
            m_authenticity += " (key " + plan.authenticity.keyFile +
                              "; trusted comment: " + plan.authenticity.trustedComment + ")";
    }
}

void UpdateLogFile::ImageChosen(const std::string& path, int64_t lines) {
    std::error_code error;
    const std::string absolute = TextOf(std::filesystem::absolute(PathOf(path), error));
    Write("image: " + (absolute.empty() ? path : absolute) + ", " + std::to_string(lines) +
          " lines" + (m_sha256.empty() ? "" : ", sha256 " + m_sha256) +
          (m_authenticity.empty() ? "" : ", " + m_authenticity));
}

void UpdateLogFile::Concluded(const SessionOutcome& outcome) {
    std::string text = std::string("verdict: ") + VerdictName(outcome.verdict);
    if (outcome.lines > 0)
        text += ", " + std::to_string(outcome.linesSent) + " of " + std::to_string(outcome.lines) +
                " lines";
    if (outcome.recovery) text += ", recovery";
    Write(text);
    m_sha256.clear();
    m_authenticity.clear();
}

}  // namespace vizor

#include "update_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "log_text.h"
#include "my_messages.h"

namespace vizor {
namespace {

constexpr int kLogLanguage = 2;  // English: the log is read by field support

std::string LocalTime(const char* format, bool millis) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, format, &local);
    std::string out = text;
    if (millis) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
        out += frac;
    }
    return out;
}

}  // namespace

UpdateLogFile::UpdateLogFile(std::string folder)
    : m_folder(folder.empty() ? DefaultFolder() : std::move(folder)) {}

void UpdateLogFile::Started(const PortRef& port) {
    m_port = port;
    std::string device = port.device;
    if (device.empty()) device = scomm::PortDevicePath(port.number);
    Write("--- update on " + port.Name() + (device != port.Name() ? " (" + device + ")" : ""));
}

std::string UpdateLogFile::DefaultFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
        return std::string(state) + "/vizor";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.local/state/vizor";
    return {};
}

std::string UpdateLogFile::Path() const {
    if (m_folder.empty()) return {};
    return m_folder + "/update-" + LocalTime("%Y-%m-%d", false) + ".log";
}

void UpdateLogFile::Write(const std::string& text) {
    const std::string path = Path();
    if (path.empty()) {
        m_error = "no folder for the update log (HOME is not set)";
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    const std::string line =
        LocalTime("%Y-%m-%d %H:%M:%S", true) + " " + m_port.Name() + " | " + text + "\n";
    // One write per line: sessions on several ports share the day's file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        m_error = "open " + path + ": " + std::strerror(errno);
        return;
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        m_error = "write " + path + ": " + std::strerror(errno);
    else
        m_error.clear();
    ::close(fd);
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
            return Write(line.text);
    }
}

void UpdateLogFile::Identified(const Identification& found) {
    Write("identified: brand " + found.brandKey + ", language " + found.languageKey +
          (found.updatable ? "" : found.answered ? ", release not updatable" : ", no answer"));
}

void UpdateLogFile::ImageChosen(const std::string& path, int64_t lines) {
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(path, error).string();
    Write("image: " + (absolute.empty() ? path : absolute) + ", " + std::to_string(lines) + " lines");
}

void UpdateLogFile::Ended(Verdict verdict) { Write(std::string("verdict: ") + VerdictName(verdict)); }

}  // namespace vizor

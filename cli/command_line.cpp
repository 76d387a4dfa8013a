#include "command_line.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_check.h"
#include "image_stream.h"
#include "log_text.h"
#include "my_messages.h"
#include "output_queue.h"
#include "scomm.h"
#include "update_log.h"
#include "update_session.h"

namespace vizor::cli {
namespace {

constexpr const char* kVersion = "2.0.15";
constexpr auto kTick = std::chrono::milliseconds(50);
// How long the last lines may take to reach a reader at exit: a reader that
// stopped reading must not hold the end for ever.
constexpr auto kOutputFlushLimit = std::chrono::seconds(3);
// Without --wait-loader: long enough for an installer to reach the panel's
// reset, short enough that a production line hears of a panel never reset.
constexpr int kDefaultWaitLoaderSeconds = 300;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: vizor                       open the window\n"
    "       vizor update PORT [PORT...] [--language L] [--data DIR] [--json]\n"
    "                    [--wait-loader SECONDS]\n"
    "       vizor identify PORT [--language L] [--data DIR] [--json]\n"
    "       vizor check IMAGE [IMAGE...] [--json]\n"
    "       vizor ports\n"
    "       vizor --help | --version\n";

const char* const kHelp =
    "Updates the firmware of alarm control panels over a serial line.\n"
    "\n"
    "Commands:\n"
    "  update PORT...   the whole update on each port, all at once: identify the\n"
    "                   panel, wait for its boot loader (reset the panel when\n"
    "                   asked), send the image, report the verdict. Exit status 0\n"
    "                   only when every panel took its image.\n"
    "  identify PORT    read the panel's identification: brand, language, the\n"
    "                   image an update would send and whether it is there. Exit\n"
    "                   status 0 only when the panel can be updated.\n"
    "  check IMAGE...   what an update would send of each image file: lines,\n"
    "                   record types, checksum errors, data bytes and the time it\n"
    "                   takes. Exit status 1 when an image would not reach the\n"
    "                   loader intact.\n"
    "  ports            the ports COM1 to COM8, their devices and whether they open.\n"
    "\n"
    "PORT is a device path (/dev/ttyUSB0) or COM1 to COM8 of the port table\n"
    "(VIZOR_PORTS, or the serial devices found).\n"
    "\n"
    "Options:\n"
    "  --language L   the window's language menu: a number 1 to 24 or a menu\n"
    "                 entry (ITALIANO, ENGLISH, GERMAN ...). It chooses the image's\n"
    "                 language whatever the panel says, and the messages' language\n"
    "                 (Italian or English). Without it the panel's language decides\n"
    "                 and messages are in English.\n"
    "  --data DIR     the folder of the firmware images. Without it: VIZOR_DATA,\n"
    "                 else Data/ in the working folder when there is one, else\n"
    "                 ~/.local/share/vizor/Data, then vizor/Data under each of\n"
    "                 $XDG_DATA_DIRS (/usr/local/share, /usr/share).\n"
    "  --json         one JSON object a line per event, for other programs.\n"
    "  --wait-loader SECONDS\n"
    "                 update: how long a panel may take, from the request to\n"
    "                 reset it, to start its boot loader; after that nothing is\n"
    "                 sent to it and its verdict is no-loader (exit status 1).\n"
    "                 300 by default; 0 waits for ever.\n"
    "\n"
    "Ctrl-C (SIGINT) or SIGTERM stops every update after the line being sent;\n"
    "the exit status is then 128 + the signal (130, 143) when an update was\n"
    "stopped. SIGHUP (the terminal closed) lets an image that is going out\n"
    "finish and stops the rest. The same panel named twice (COM1 and its\n"
    "device) is refused (exit status 2).\n"
    "Every update's log is also appended to a file a day under\n"
    "$XDG_STATE_HOME/vizor/ (~/.local/state/vizor/).\n";

// Termination signals not yet acted on, one bit each: a second signal of
// another kind (SIGTERM after SIGHUP) is not lost behind the first.
std::atomic<unsigned> g_signals{0};

void OnSignal(int signal) { g_signals.fetch_or(1u << signal); }

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

void CatchTerminationSignals() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kTerminationSignals) ::sigaction(signal, &action, nullptr);
}

// The signals that came since the last call, in the order of the table.
std::vector<int> TakeSignals() {
    const unsigned bits = g_signals.exchange(0);
    std::vector<int> taken;
    for (int signal : kTerminationSignals)
        if ((bits & (1u << signal)) != 0) taken.push_back(signal);
    return taken;
}

const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// What the output must never do to an update: a reader that went away
// (`| head -3`) raises SIGPIPE, which would end the process half-way
// through an image; a write then fails with EPIPE instead, and that stream
// is given up. A terminal that holds background writers (stty tostop)
// would stop the whole process, worker included; ignored, the write goes
// through.
void ShieldFromOutput() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// JSON string literal of a UTF-8 text.
std::string Json(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string IsoTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms));
    return full;
}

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

std::string Duration(double seconds) {
    const int total = static_cast<int>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", total / 60, total % 60);
    return text;
}

struct Options {
    std::vector<std::string> arguments;
    std::optional<uint8_t> language;
    std::string data;  // "" for the usual places
    bool json = false;
    std::optional<int> waitLoaderSeconds;  // --wait-loader; 0 waits for ever
};

// Parses the options after the command; false with a message on error.
bool ParseOptions(int argc, char** argv, int first, Options& options, std::string& error) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--data") {
            if (!hasValue) return error = "--data needs a folder", false;
            options.data = argv[++i];
        } else if (arg == "--wait-loader") {
            if (!hasValue) return error = "--wait-loader needs a number of seconds", false;
            const std::string value = argv[++i];
            char* end = nullptr;
            errno = 0;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // A day is far past any panel's reset; more is a typing slip.
            if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) ||
                *end != '\0' || errno != 0 || seconds > 86400)
                return error = "--wait-loader: not a number of seconds from 0 to 86400: " + value,
                       false;
            options.waitLoaderSeconds = static_cast<int>(seconds);
        } else if (arg == "--language") {
            if (!hasValue) return error = "--language needs a language", false;
            const std::string value = argv[++i];
            std::optional<uint8_t> index;
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (end != value.c_str() && *end == '\0' && number >= 1 &&
                number <= my_messages::kLanguageCount) {
                index = static_cast<uint8_t>(number);
            }
            for (int n = 1; !index && n <= my_messages::kLanguageCount; ++n) {
                if (Upper(value) == my_messages::LanguageMenuEntry(n).caption)
                    index = static_cast<uint8_t>(n);
            }
            if (!index)
                return error = "unknown language: " + value + " (1 to 24, or a menu entry)", false;
            options.language = index;
        } else if (arg.rfind("--", 0) == 0) {
            return error = "unknown option: " + arg, false;
        } else {
            options.arguments.push_back(arg);
        }
    }
    return true;
}

// COM1..COM8 or a device path.
bool ParsePort(const std::string& text, PortRef& port, std::string& error) {
    const std::string upper = Upper(text);
    if (upper.size() == 4 && upper.rfind("COM", 0) == 0 && upper[3] >= '1' && upper[3] <= '8') {
        port = PortRef{upper[3] - '0', {}};
        if (scomm::PortDevicePath(port.number).empty()) {
            error = upper + " has no device (see vizor ports)";
            return false;
        }
        return true;
    }
    if (text.find('/') != std::string::npos) {
        port = PortRef{0, text};
        return true;
    }
    error = "not a port: " + text + " (a device path, or COM1 to COM8)";
    return false;
}

// Two arguments that reach one device (COM1 and the path it stands for, a
// link and its target) would run two sessions on one panel, each reading
// the other's answers: found before any port opens. A path that does not
// exist is left to the session, which reports it as for one port.
bool NoDeviceTwice(const std::vector<std::string>& arguments, const std::vector<PortRef>& ports,
                   std::string& error) {
    std::vector<std::optional<dev_t>> devices;
    for (const PortRef& port : ports) {
        const std::string path =
            port.device.empty() ? scomm::PortDevicePath(port.number) : port.device;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode))
            devices.emplace_back(info.st_rdev);
        else
            devices.emplace_back();
    }
    for (std::size_t later = 1; later < ports.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (!devices[later] || devices[later] != devices[earlier]) continue;
            const std::string path = ports[later].device.empty()
                                         ? scomm::PortDevicePath(ports[later].number)
                                         : ports[later].device;
            std::string device = path;
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                device = real;
                std::free(real);
            }
            error = arguments[earlier] + " and " + arguments[later] + " are the same device (" +
                    device + "); name each panel's port once";
            return false;
        }
    }
    return true;
}

// The language messages are shown in: the chosen one, else English.
uint8_t MessageLanguage(const Options& options) { return options.language.value_or(2); }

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

// --- ports ---

int Ports() {
    std::printf("%-5s %-40s %s\n", "port", "device", "state");
    for (int n = 1; n <= 8; ++n) {
        const std::string device = scomm::PortDevicePath(n);
        std::string state;
        if (device.empty()) {
            state = "no device";
        } else {
            scomm::TComm comm;
            scomm::CommSetDefaults(comm, n);
            state = scomm::CommProbe(comm) ? "available" : scomm::DescribeOpenFailure(comm);
        }
        std::printf("COM%-2d %-40s %s\n", n, device.empty() ? "-" : device.c_str(), state.c_str());
    }
    for (const std::string& console : scomm::ConsolesLeftOut())
        std::printf("%s is the system console: left out of the ports (VIZOR_PORTS can name it)\n",
                    console.c_str());
    for (const std::string& extra : scomm::PortEntriesIgnored())
        std::printf("%s: VIZOR_PORTS names more than eight devices; this one has no port number\n",
                    extra.c_str());
    return kExitOk;
}

// --- check ---

int Check(const Options& options) {
    if (options.arguments.empty()) {
        std::fprintf(stderr, "vizor check: no image named\n%s", kUsage);
        return kExitUsage;
    }
    scomm::TComm standard;
    scomm::CommSetDefaults(standard, 1);
    const auto characterTime = scomm::CommCharacterTime(standard);
    bool allOk = true;
    for (const std::string& path : options.arguments) {
        const ImageCheck check = CheckImage(path, characterTime, kLinePause);
        const bool ok = check.Ok();
        allOk = allOk && ok;
        if (options.json) {
            std::string types;
            for (std::size_t t = 0; t < check.recordTypes.size(); ++t) {
                if (check.recordTypes[t] == 0) continue;
                types += std::string(types.empty() ? "" : ",") + "\"S" + std::to_string(t) +
                         "\":" + std::to_string(check.recordTypes[t]);
            }
            std::string problems;
            for (const std::string& p : check.problems)
                problems += std::string(problems.empty() ? "" : ",") + Json(p);
            std::printf("{\"image\":%s,\"ok\":%s,\"error\":%s,\"lines\":%" PRId64
                        ",\"empty_lines\":%" PRId64
                        ","
                        "\"records\":{%s},\"not_srecords\":%" PRId64 ",\"bad_checksums\":%" PRId64
                        ","
                        "\"data_bytes\":%lld,\"seconds\":%.1f,\"problems\":[%s]}\n",
                        Json(path).c_str(), ok ? "true" : "false", Json(check.error).c_str(),
                        check.lines, check.emptyLines, types.c_str(), check.notSRecords,
                        check.badChecksums, static_cast<long long>(check.dataBytes), check.seconds,
                        problems.c_str());
            continue;
        }
        std::printf("%s\n", path.c_str());
        if (!check.error.empty()) {
            std::printf("  cannot be read: %s\n  NOT OK\n", check.error.c_str());
            continue;
        }
        std::printf("  lines: %" PRId64, check.lines);
        if (check.emptyLines > 0) std::printf(" (%" PRId64 " empty)", check.emptyLines);
        std::printf("\n  records:");
        for (std::size_t t = 0; t < check.recordTypes.size(); ++t)
            if (check.recordTypes[t] > 0) std::printf(" S%zu %" PRId64, t, check.recordTypes[t]);
        std::printf("\n  data bytes: %lld\n", static_cast<long long>(check.dataBytes));
        std::printf("  not S-records: %" PRId64 ", bad checksums: %" PRId64 "\n", check.notSRecords,
                    check.badChecksums);
        for (const std::string& p : check.problems) std::printf("  %s\n", p.c_str());
        std::printf("  time at 115200 8E1 with 3 ms after each line: %s (%.1f s)\n",
                    Duration(check.seconds).c_str(), check.seconds);
        std::printf("  %s\n", ok ? "OK" : check.lines == 0 ? "NOT OK: empty" : "NOT OK");
    }
    return allOk ? kExitOk : kExitFailed;
}

// --- identify ---

int Identify(const Options& options) {
    if (options.arguments.size() != 1) {
        std::fprintf(stderr, "vizor identify: name one port\n%s", kUsage);
        return kExitUsage;
    }
    PortRef port;
    std::string error;
    if (!ParsePort(options.arguments[0], port, error)) {
        std::fprintf(stderr, "vizor: %s\n", error.c_str());
        return kExitUsage;
    }
    // A signal during the read lets it run out its window (a little over
    // 2 s), so the port is closed with its settings put back.
    CatchTerminationSignals();
    const Identification found = IdentifyPanel(port, options.language);
    if (const std::vector<int> signals = TakeSignals(); !signals.empty()) {
        std::fprintf(stderr, "vizor: %s: identification stopped by %s; the port is closed\n",
                     port.Name().c_str(), SignalName(signals.front()));
        return 128 + signals.front();
    }
    std::string image;
    bool present = false;
    int64_t lines = -1;
    std::string imageError;
    if (found.updatable) {
        const ImageLookup lookup = LookUpImage(options.data, found.brandKey, found.languageKey);
        image = lookup.path;
        if (!image.empty()) {
            imageError = ImageProblem(lookup);
            ImageFile file;
            file.Bind(image);
            if (imageError.empty() && file.Open()) {
                lines = CountLines(file);
                present = lines >= 0;
                if (!present) imageError = file.Error();
            }
        }
    }
    const bool canUpdate = found.updatable && present;
    if (options.json) {
        std::printf(
            "{\"time\":%s,\"port\":%s,\"identification\":%s,\"answered\":%s,"
            "\"updatable\":%s,\"brand\":%s,\"language\":%s,\"image\":%s,\"present\":%s,"
            "\"lines\":%lld,\"error\":%s,\"can_update\":%s}\n",
            Json(IsoTime()).c_str(), Json(port.Name()).c_str(), Json(found.text).c_str(),
            found.answered ? "true" : "false", found.updatable ? "true" : "false",
            Json(found.brandKey).c_str(), Json(found.languageKey).c_str(), Json(image).c_str(),
            present ? "true" : "false", static_cast<long long>(lines),
            Json(!found.portFailure.empty() ? found.portFailure : imageError).c_str(),
            canUpdate ? "true" : "false");
        return canUpdate ? kExitOk : kExitFailed;
    }
    const uint8_t language = MessageLanguage(options);
    std::printf("%s: %s\n", port.Name().c_str(), found.text.c_str());
    if (!found.answered) {
        for (int m : {17, 18, 19})
            std::printf("%s: %s\n", port.Name().c_str(),
                        Render(LogLine::Message(m), language).c_str());
        if (!found.portFailure.empty())
            std::printf("%s: %s\n", port.Name().c_str(), found.portFailure.c_str());
        return kExitFailed;
    }
    if (!found.updatable) {
        std::printf("%s: %s\n", port.Name().c_str(), Render(LogLine::Message(3), language).c_str());
        return kExitFailed;
    }
    std::printf("brand:    %s\nlanguage: %s%s\n", found.brandKey.c_str(), found.languageKey.c_str(),
                options.language ? " (chosen with --language)" : "");
    if (image.empty()) {
        std::printf(
            "image:    none for this brand and language (REQUESTED VERSION NOT AVAILABLE)\n");
    } else if (present) {
        std::printf("image:    %s (%lld lines)\n", image.c_str(), static_cast<long long>(lines));
    } else {
        std::printf("image:    cannot be read: %s\n", imageError.c_str());
    }
    std::printf("%s\n", canUpdate ? "can be updated" : "cannot be updated");
    return canUpdate ? kExitOk : kExitFailed;
}

// --- update ---

// One port's session and what the command line shows of it.
class PortRun : public SessionObserver {
public:
    PortRun(PortRef port, const Options& options, bool live, OutputQueue& output)
        : m_port(std::move(port)), m_options(options), m_live(live), m_output(output) {
        session.ImageFolder = options.data;
        session.LoaderWaitLimit =
            std::chrono::seconds(options.waitLoaderSeconds.value_or(kDefaultWaitLoaderSeconds));
        // The day log first: whatever drawing does, the log has the line.
        session.AddObserver(&m_file);
        session.AddObserver(this);
        m_file.OnFailure = [this](const std::string& why) { LogFailed(why); };
    }
    ~PortRun() override {
        session.Shutdown();
        session.RemoveObserver(&m_file);
        session.RemoveObserver(this);
    }

    UpdateSession session;
    std::string status = "identifying";
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    double seconds = 0;
    Progress progress;
    std::string brand, language, image;

    const PortRef& Port() const { return m_port; }
    bool Over() const {
        return session.LastVerdict().has_value() && !session.IdentificationRunning() &&
               !session.StreamingNow();
    }
    void print(std::string line) { m_output.Line(std::move(line)); }
    // The day log cannot be written: said once, on standard error; the
    // update goes on.
    void LogFailed(const std::string& why) {
        m_output.Error("vizor: " + m_port.Name() + ": the update log cannot be written: " + why);
    }

    void Logged(const LogLine& line) override {
        if (line.kind == LogLine::Kind::Empty) return;
        if (line.kind == LogLine::Kind::Text && line.text == ".") {
            status = "waiting for the sync burst";
            return;
        }
        const std::string text = Render(line, MessageLanguage(m_options));
        if (m_options.json) {
            std::string out = "{\"time\":" + Json(IsoTime()) + ",\"port\":" + Json(m_port.Name()) +
                              ",\"kind\":\"log\"";
            if (line.kind == LogLine::Kind::Message)
                out += ",\"message\":" + std::to_string(line.message);
            print(out + ",\"text\":" + Json(text) + "}");
            return;
        }
        print(m_port.Name() + ": " + text);
        if (line.kind == LogLine::Kind::Message && line.message == 12)
            status = "waiting for the boot loader: reset the panel";
        if (line.kind == LogLine::Kind::Message && line.message == 7) status = "streaming";
    }
    void Identified(const Identification& found) override {
        brand = found.updatable ? found.brandKey : "-";
        language = found.updatable ? found.languageKey : "-";
        if (m_options.json)
            print("{\"time\":" + Json(IsoTime()) + ",\"port\":" + Json(m_port.Name()) +
                  ",\"kind\":\"identified\",\"identification\":" + Json(found.text) +
                  ",\"brand\":" + Json(found.brandKey) +
                  ",\"language\":" + Json(found.languageKey) +
                  ",\"updatable\":" + (found.updatable ? "true" : "false") + "}");
    }
    void ImageChosen(const std::string& path, int64_t lines) override {
        image = path;
        progress.total = lines;
        if (m_options.json)
            print("{\"time\":" + Json(IsoTime()) + ",\"port\":" + Json(m_port.Name()) +
                  ",\"kind\":\"image\",\"image\":" + Json(path) +
                  ",\"lines\":" + std::to_string(lines) + "}");
    }
    void Progressed(const Progress& p) override {
        progress = p;
        if (m_options.json) {
            // At most a line a second, and the last one.
            const auto now = std::chrono::steady_clock::now();
            if (p.sent != p.total && now - m_lastJsonProgress < std::chrono::seconds(1)) return;
            m_lastJsonProgress = now;
            print("{\"time\":" + Json(IsoTime()) + ",\"port\":" + Json(m_port.Name()) +
                  ",\"kind\":\"progress\",\"sent\":" + std::to_string(p.sent) +
                  ",\"total\":" + std::to_string(p.total) + ",\"seconds_left\":" +
                  std::to_string(static_cast<int>(p.secondsLeft + 0.5)) + "}");
        } else if (!m_live && p.total > 0 && p.sent * 10 / p.total != m_lastTenth) {
            // Not on a terminal: a plain line every tenth of the image.
            m_lastTenth = p.sent * 10 / p.total;
            print(m_port.Name() + ": " + std::to_string(m_lastTenth * 10) + "% (" +
                  std::to_string(p.sent) + " of " + std::to_string(p.total) + " lines, " +
                  Duration(p.secondsLeft) + " left)");
        }
    }
    void Ended(Verdict verdict) override {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        status = VerdictName(verdict);
        if (m_options.json)
            print("{\"time\":" + Json(IsoTime()) + ",\"port\":" + Json(m_port.Name()) +
                  ",\"kind\":\"verdict\",\"verdict\":" + Json(VerdictName(verdict)) +
                  ",\"sent\":" + std::to_string(session.LinesSent()) +
                  ",\"total\":" + std::to_string(session.ImageLineCount) +
                  ",\"seconds\":" + std::to_string(static_cast<int>(seconds + 0.5)) + "}");
    }

    std::string StatusLine() const {
        std::string line = m_port.Name() + "  ";
        if (session.StreamingNow() && progress.total > 0) {
            line += std::to_string(int64_t{progress.sent} * 100 / progress.total) + "%  " +
                    Duration(progress.secondsLeft) + " left  (" + std::to_string(progress.sent) +
                    " of " + std::to_string(progress.total) + " lines)";
        } else {
            line += status;
        }
        return line;
    }

private:
    PortRef m_port;
    const Options& m_options;
    bool m_live;
    OutputQueue& m_output;
    UpdateLogFile m_file;
    int64_t m_lastTenth = 0;
    std::chrono::steady_clock::time_point m_lastJsonProgress{};
};

int Update(const Options& options) {
    if (options.arguments.empty()) {
        std::fprintf(stderr, "vizor update: name at least one port\n%s", kUsage);
        return kExitUsage;
    }
    std::vector<PortRef> ports;
    for (const std::string& text : options.arguments) {
        PortRef port;
        std::string error;
        if (!ParsePort(text, port, error)) {
            std::fprintf(stderr, "vizor: %s\n", error.c_str());
            return kExitUsage;
        }
        ports.push_back(port);
    }
    if (std::string error; !NoDeviceTwice(options.arguments, ports, error)) {
        std::fprintf(stderr, "vizor: %s\n", error.c_str());
        return kExitUsage;
    }
    // Finished lines scroll, and on a terminal one live status line per port
    // stays below them.
    const bool live = !options.json && ::isatty(STDOUT_FILENO) == 1;
    OutputQueue output(live);
    std::vector<std::unique_ptr<PortRun>> runs;
    for (const PortRef& port : ports)
        runs.push_back(std::make_unique<PortRun>(port, options, live, output));
    CatchTerminationSignals();
    for (auto& run : runs) run->session.Press(run->Port(), options.language);

    int stopSignal = 0;  // the first signal that stopped something
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        for (const int signal : TakeSignals()) {
            // A hang-up is no order to leave a panel half-written: an image
            // that is going out finishes; SIGINT and SIGTERM stop it.
            const StopMode mode = signal == SIGHUP ? StopMode::SpareStream : StopMode::Now;
            for (auto& run : runs)
                if (run->session.RequestStop(std::string("by ") + SignalName(signal), mode) &&
                    stopSignal == 0)
                    stopSignal = signal;
        }
        for (auto& run : runs) run->session.Tick();
        const bool allOver =
            std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->Over(); });
        if (allOver) break;
        std::vector<std::string> status;
        for (const auto& run : runs) status.push_back(run->StatusLine());
        output.Status(std::move(status));
        next += kTick;
        std::this_thread::sleep_until(next);
    }
    output.Status({});

    int failed = 0;
    bool stopped = false;
    for (const auto& run : runs) {
        if (run->session.LastVerdict() != Verdict::Success) ++failed;
        if (run->session.LastVerdict() == Verdict::Stopped) stopped = true;
    }
    if (options.json) {
        for (const auto& run : runs) {
            output.Line(
                Format("{\"kind\":\"summary\",\"port\":%s,\"brand\":%s,\"language\":%s,"
                       "\"image\":%s,\"sent\":%lld,\"total\":%lld,\"seconds\":%.1f,"
                       "\"verdict\":%s}",
                       Json(run->Port().Name()).c_str(), Json(run->brand).c_str(),
                       Json(run->language).c_str(), Json(run->image).c_str(),
                       static_cast<long long>(run->session.LinesSent()),
                       static_cast<long long>(run->session.ImageLineCount), run->seconds,
                       Json(VerdictName(*run->session.LastVerdict())).c_str()));
        }
    } else {
        std::size_t width = 4;
        for (const auto& run : runs) width = std::max(width, run->Port().Name().size());
        output.Line("");
        output.Line(Format("%-*s  %-9s %-11s %-28s %13s %7s  %s", static_cast<int>(width), "port",
                           "brand", "language", "image", "lines", "time", "verdict"));
        for (const auto& run : runs) {
            const std::string image =
                run->image.empty() ? "-" : run->image.substr(run->image.rfind('/') + 1);
            const std::string lines = std::to_string(run->session.LinesSent()) + "/" +
                                      std::to_string(run->session.ImageLineCount);
            output.Line(Format(
                "%-*s  %-9s %-11s %-28s %13s %7s  %s", static_cast<int>(width),
                run->Port().Name().c_str(), run->brand.empty() ? "-" : run->brand.c_str(),
                run->language.empty() ? "-" : run->language.c_str(), image.c_str(), lines.c_str(),
                Duration(run->seconds).c_str(), VerdictName(*run->session.LastVerdict())));
        }
        output.Line(std::to_string(runs.size() - static_cast<std::size_t>(failed)) + " of " +
                    std::to_string(runs.size()) + " panels updated");
    }
    // The sessions are over: their ports are closed and their logs written,
    // so a reader that does not take the last lines holds nothing up but
    // this bounded wait.
    runs.clear();
    output.Finish(kOutputFlushLimit);
    // 128 + signal says an update was cut short; a stop that came after the
    // last line cut nothing, and the verdicts speak.
    if (stopped && stopSignal != 0) return 128 + stopSignal;
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace

bool IsCommandLine(int argc, char** argv) {
    if (argc < 2) return false;
    const std::string first = argv[1];
    // Other options (-platform, -display ...) are the window's, for Qt.
    return first == "update" || first == "identify" || first == "check" || first == "ports" ||
           first == "--help" || first == "-h" || first == "help" || first == "--version";
}

int Run(int argc, char** argv) {
    ShieldFromOutput();
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s\n%s", kUsage, kHelp);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("vizor %s\n", kVersion);
        return kExitOk;
    }
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, 2, options, error)) {
        std::fprintf(stderr, "vizor: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options.waitLoaderSeconds && command != "update") {
        std::fprintf(stderr, "vizor: --wait-loader is for vizor update only\n%s", kUsage);
        return kExitUsage;
    }
    if (command == "ports") return Ports();
    if (command == "check") return Check(options);
    if (command == "identify") return Identify(options);
    return Update(options);
}

}  // namespace vizor::cli

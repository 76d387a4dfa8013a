// vizor: updates the firmware of an alarm control panel over a serial line.
// With a command (vizor update, identify, check, ports) it runs on the
// command line without any display; without one it opens the window.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "main_window.h"
#include "scomm.h"
#include "termination_signals.h"
#include "vizor_application.h"

namespace {

bool HaveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    vizor::cli::OpenClosedStandardDescriptors();
    if (vizor::cli::IsCommandLine(argc, argv)) return vizor::cli::Run(argc, argv);
    if (argc > 1 && argv[1][0] != '-') {
        std::fprintf(stderr, "vizor: unknown command: %s (see vizor --help)\n", argv[1]);
        return 2;
    }
    if (!HaveDisplay()) {
        std::fprintf(stderr,
                     "vizor: no display to open the window on (DISPLAY is not set); "
                     "for the command line see vizor --help\n");
        return 2;
    }

    vizor::VizorApplication app(argc, argv);
    // Before the window, so it goes after it: the handlers stay while the
    // window's destructor waits for its worker, and a second Ctrl-C then
    // cannot end the process half-way.
    vizor::TerminationSignals termination;
    vizor::TForm1 window;

    // Which device stands behind each port, and why a port is not offered:
    // one line per port that has a device, one for the numbers without one.
    std::string without;
    for (const auto& probe : window.ProbeResults()) {
        if (probe.device.empty()) {
            without += (without.empty() ? "COM" : ", COM") + std::to_string(probe.port);
            continue;
        }
        const std::string identity = probe.identity.empty() ? "" : " (" + probe.identity + ")";
        std::fprintf(stderr, "vizor: COM%d %s%s: %s\n", probe.port, probe.device.c_str(),
                     identity.c_str(), probe.opened ? "available" : probe.reason.c_str());
    }
    if (!without.empty())
        std::fprintf(stderr, "vizor: %s: no device (VIZOR_PORTS names the devices)\n",
                     without.c_str());
    for (const std::string& extra : scomm::PortEntriesIgnored())
        std::fprintf(stderr,
                     "vizor: VIZOR_PORTS names more than eight devices: %s has no port "
                     "number and is not used\n",
                     extra.c_str());
    for (const std::string& console : scomm::ConsolesLeftOut())
        std::fprintf(stderr,
                     "vizor: %s is the system console: left out of the ports "
                     "(VIZOR_PORTS can name it)\n",
                     console.c_str());

    // The list follows devices plugged in and out; say when it cannot.
    if (const std::string problem = window.PortWatchProblem(); !problem.empty())
        std::fprintf(stderr, "vizor: port list: %s\n", problem.c_str());

    // A termination signal during an update stops it (see
    // TForm1::TerminationRequested); the exit status says whether the
    // update was cut short.
    QObject::connect(&termination, &vizor::TerminationSignals::Received, &window,
                     &vizor::TForm1::TerminationRequested);
    QObject::connect(&window, &vizor::TForm1::QuitRequested, &app,
                     [&app](int exitCode) { app.exit(exitCode); });

    window.show();
    return app.exec();
}

// vizor: updates the firmware of an alarm control panel over a serial line.
#include <cstdio>

#include "main_window.h"
#include "termination_signals.h"
#include "vizor_application.h"

int main(int argc, char** argv) {
    vizor::VizorApplication app(argc, argv);
    vizor::TForm1 window;

    // Which device stands behind each port, and why a port is not offered:
    // the window keeps silent about it, the installer's terminal does not.
    for (const auto& probe : window.ProbeResults) {
        std::fprintf(stderr, "vizor: COM%d %s: %s\n", probe.port,
                     probe.device.empty() ? "(no device)" : probe.device.c_str(),
                     probe.opened ? "available" : probe.reason.c_str());
    }

    // A termination signal during an update stops it after the line being
    // sent; the exit status then says the update did not finish.
    vizor::TerminationSignals termination;
    QObject::connect(&termination, &vizor::TerminationSignals::Received, &window,
                     &vizor::TForm1::TerminationRequested);
    QObject::connect(&window, &vizor::TForm1::QuitRequested, &app,
                     [&app](int exitCode) { app.exit(exitCode); });

    window.show();
    return app.exec();
}

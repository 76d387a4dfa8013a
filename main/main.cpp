// vizor: updates the firmware of an alarm control panel over a serial line.
#include <cstdio>

#include "main_window.h"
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
    window.show();
    return app.exec();
}

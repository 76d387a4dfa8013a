// vizor-panel-sim: a simulated panel on a pseudo-terminal, for trying the
// update tool without hardware. See --help.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "panel_sim.h"

int main(int argc, char** argv) {
    sim::SimOptions options;
    std::string error;
    if (!sim::ParseSimOptions(argc, argv, options, &error)) {
        std::fprintf(stderr, "vizor-panel-sim: %s\n(--help lists the options)\n", error.c_str());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(sim::SimUsage().c_str(), stdout);
        return 0;
    }

    // Blocked before the worker starts so that it inherits the mask and the
    // signals are taken here, synchronously.
    // SIGTERM, SIGINT and SIGHUP stop the panel; SIGUSR1 is its reset button.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGHUP);
    sigaddset(&waited, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);

    sim::PanelSim panel(options);
    if (!panel.Start(&error)) {
        std::fprintf(stderr, "vizor-panel-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", panel.DevicePath().c_str());
    std::fflush(stdout);

    const timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
        const int sig = sigtimedwait(&waited, nullptr, &tick);
        if (sig == SIGUSR1) {
            panel.PressReset();
            continue;
        }
        if (sig > 0) break;
        if (sig < 0 && errno != EAGAIN && errno != EINTR) break;
        if (options.exitAfterUpdate && panel.Report().script_done) break;
    }
    panel.Stop();
    return 0;
}

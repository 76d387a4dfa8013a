// vizor update: the whole update on each port named, all at once.
#include "commands.h"

#include <string>

#include "half_written.h"
#include "port_checks.h"
#include "port_run.h"

namespace vizor::cli {

int Update(const Options& options) {
    const auto ports = PortsToUse(options);
    if (!ports) return kExitUsage;
    return RunSessions(
        options, *ports,
        [&](PortRun& run) {
            run.session.Press(run.Port(), options.language);
            return std::string();
        },
        [&](OutputQueue& output) { SayHalfWritten(*ports, options, true, &output); });
}

}  // namespace vizor::cli

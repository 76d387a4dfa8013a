// The ports and the image folder of a command, looked at before anything
// opens: a wrong name, one device named twice, a missing folder or a port
// that does not open is said before a panel is asked anything.
#pragma once

#include <optional>
#include <vector>

#include "options.h"
#include "update_session.h"

namespace vizor::cli {

// The ports of the command line, each checked; nothing when one is wrong
// (said on standard error).
std::optional<std::vector<PortRef>> PortsToUse(const Options& options);

}  // namespace vizor::cli

// What the update history says of a panel left half-written on a port,
// before update, identify or recover uses it.
#pragma once

#include <optional>
#include <vector>

#include "options.h"
#include "output_queue.h"
#include "update_history.h"
#include "update_session.h"

namespace vizor::cli {

// Before a port is used: a panel the history shows half-written on it is
// said on standard error with the way back (and in JSON as an object of
// its own); the history's own troubles are said once however many ports.
// What the history says changes nothing of what follows. The found
// session of each port, in order. With `output`, the lines go through the
// sessions' output queue instead: a reader that lags (a full pipe) then
// holds up nothing, not even the sessions' start.
std::vector<std::optional<HistorySession>> SayHalfWritten(const std::vector<PortRef>& ports,
                                                          const Options& options, bool withAdvice,
                                                          OutputQueue* output = nullptr);

}  // namespace vizor::cli

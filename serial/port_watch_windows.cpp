// Ports that come and go are not followed on Windows yet: `vizor ports
// --watch` says so, and the list stays as it was at start.
#include "port_watch.h"

namespace scomm {

struct PortWatcher::Impl {
    std::string problem =
        "following ports as devices come and go is not part of the Windows build yet";
};

PortWatcher::PortWatcher(PortWatchOptions) : m_impl(std::make_unique<Impl>()) {}
PortWatcher::~PortWatcher() = default;
int PortWatcher::Fd() const { return -1; }
std::vector<PortChange> PortWatcher::Changes() { return {}; }
const std::string& PortWatcher::Problem() const { return m_impl->problem; }

std::vector<std::string> FindSerialDevices(const std::string&, const std::string&,
                                           const std::vector<std::string>&) {
    return {};
}

}  // namespace scomm

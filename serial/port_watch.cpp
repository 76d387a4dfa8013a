#include "port_watch.h"

#include <libudev.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "adapter_identity.h"

namespace scomm {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The device number a path leads to ("136:3"), or "" when it leads to no
// character device.
std::string DeviceNumber(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return {};
    return std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
}

// udev has run its rules for the tty `name` (its links are made, its
// permissions set): its database entry exists. A device whose number
// cannot be read is taken as initialised rather than hidden.
bool UdevInitialised(const PortWatchOptions& options, const std::string& name) {
    std::ifstream file(fs::path(options.sysClassTty) / name / "dev");
    std::string number;
    if (!std::getline(file, number) || number.empty()) return true;
    std::error_code error;
    return fs::exists(fs::path(options.udevData) / ("c" + number), error);
}

// The folder itself, or the nearest one above it that exists: a folder
// made later (/dev/serial/by-id appears with the first USB adapter) is
// seen being made there, and then watched in turn.
fs::path NearestFolder(fs::path folder) {
    std::error_code error;
    while (!folder.empty() && !fs::is_directory(folder, error)) {
        if (folder == folder.parent_path()) return {};
        folder = folder.parent_path();
    }
    return folder;
}

}  // namespace

struct PortWatcher::Impl {
    PortWatchOptions options;
    int epoll = -1;
    int inotify = -1;
    // Without udev: a second look a little after a node went, since the
    // kernel takes the /sys/class/tty entry away only after the node.
    int relook = -1;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    // What a look found of one device.
    struct Seen {
        std::string device;
        std::string key;     // its by-id link, or the name itself; "" unread
        std::string number;  // with fixed names: the device the name leads to
    };

    // udev runs: a device counts once udev has initialised it, so that its
    // by-id link, which is its key, is already made.
    bool udevRuns = false;
    std::set<std::string> watched;        // folders given to inotify so far
    std::map<std::string, Seen> present;  // device -> as last seen
    std::vector<std::string> order;       // devices in the order last seen
    std::string problem;

    void Watch(const fs::path& folder) {
        if (inotify < 0 || folder.empty()) return;
        // Adding a watch again is harmless (same descriptor); it also
        // re-arms a folder that was removed and made again.
        if (::inotify_add_watch(inotify, folder.c_str(), kFolderEvents) < 0) {
            if (watched.insert("!" + folder.string()).second && problem.empty())
                problem = "cannot watch " + folder.string() + ": " + std::strerror(errno);
            return;
        }
        watched.insert(folder.string());
    }

    // The folders whose changes can change what a VIZOR_PORTS name leads
    // to: the name's own, and the one its link points into.
    void WatchNamedFolders() {
        for (const std::string& name : options.named) {
            if (name.empty()) continue;
            const fs::path path(name);
            Watch(NearestFolder(path.parent_path()));
            std::error_code error;
            if (fs::is_symlink(path, error)) {
                fs::path target = fs::read_symlink(path, error);
                if (!error) {
                    if (target.is_relative()) target = path.parent_path() / target;
                    Watch(NearestFolder(target.parent_path()));
                }
            }
        }
    }

    bool Fallback() const { return !options.fixed && monitor == nullptr; }

    // Takes every sign; true when a watched node or link was removed.
    bool Drain() {
        bool removed = false;
        if (inotify >= 0) {
            alignas(inotify_event) char buffer[4096];
            ssize_t got;
            while ((got = ::read(inotify, buffer, sizeof buffer)) > 0) {
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->mask & (IN_DELETE | IN_MOVED_FROM)) removed = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
        if (relook >= 0) {
            uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t got = ::read(relook, &expirations, sizeof expirations);
        }
        if (monitor != nullptr) {
            while (udev_device* device = udev_monitor_receive_device(monitor))
                udev_device_unref(device);
        }
        return removed;
    }

    void LookAgainSoon() {
        if (relook < 0) return;
        itimerspec once{};
        once.it_value.tv_nsec = 250'000'000;
        (void)::timerfd_settime(relook, 0, &once, nullptr);
    }

    // In the order the list numbers new devices.
    std::vector<Seen> Look() const {
        std::vector<Seen> found;
        if (options.fixed) {
            // The name is the key; what it leads to tells when a link was
            // pointed at another device (udev does so with a by-id name that
            // identical adapters share).
            for (const std::string& name : options.named) {
                if (name.empty()) continue;
                if (std::string number = DeviceNumber(name); !number.empty())
                    found.push_back({name, name, std::move(number)});
            }
            return found;
        }
        for (const std::string& device :
             FindSerialDevices(options.sysClassTty, options.devDir,
                               ActiveConsoles(options.sysClassTty, options.procConsoles))) {
            // Not yet: udev's event for it comes when its rules have run.
            if (udevRuns && !UdevInitialised(options, fs::path(device).filename().string()))
                continue;
            // Without udev the node is the only sign: a device whose node
            // is gone is gone, even while its sysfs entry lingers.
            struct stat node {};
            if (Fallback() && ::lstat(device.c_str(), &node) != 0) continue;
            found.push_back(
                {device, ReadAdapterIdentity(device, options.sysRoot, options.devDir).byIdLink, {}});
        }
        return found;
    }
};

PortWatcher::PortWatcher(PortWatchOptions options) : m_impl(std::make_unique<Impl>()) {
    Impl& d = *m_impl;
    d.options = std::move(options);
    d.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    d.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (d.inotify < 0) d.problem = std::string("no inotify: ") + std::strerror(errno);

    if (d.options.fixed) {
        // Named devices and links: their folders tell of every change.
        d.WatchNamedFolders();
    } else if (::access(d.options.udevControl.c_str(), F_OK) == 0) {
        d.udevRuns = true;
        // udev announces a device once its rules ran: the by-id link and
        // the dialout permissions are in place, and the first probe opens.
        d.context = udev_new();
        if (d.context != nullptr) d.monitor = udev_monitor_new_from_netlink(d.context, "udev");
        if (d.monitor != nullptr &&
            (udev_monitor_filter_add_match_subsystem_devtype(d.monitor, "tty", nullptr) < 0 ||
             udev_monitor_enable_receiving(d.monitor) < 0)) {
            udev_monitor_unref(d.monitor);
            d.monitor = nullptr;
        }
        if (d.monitor == nullptr) d.problem = "the udev monitor could not be set up";
    } else {
        // No udevd (a container, a CI runner): nobody would announce a
        // device, so the kernel's nodes in the device folder are watched.
        // Those come before any permission is set or link made.
        d.problem = "udev is not running: watching " + d.options.devDir + " instead";
    }
    if (d.Fallback()) {
        d.Watch(d.options.devDir);
        d.relook = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    // Without its monitor, udev's database says when a device is ready.
    if (d.udevRuns && d.monitor == nullptr) d.Watch(d.options.udevData);

    const auto add = [&d](int fd) {
        if (d.epoll < 0 || fd < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        (void)::epoll_ctl(d.epoll, EPOLL_CTL_ADD, fd, &event);
    };
    add(d.inotify);
    add(d.relook);
    if (d.monitor != nullptr) {
        // Non-blocking: Changes() takes whatever is queued and no more.
        const int fd = udev_monitor_get_fd(d.monitor);
        add(fd);
    }
}

PortWatcher::~PortWatcher() {
    Impl& d = *m_impl;
    if (d.monitor != nullptr) udev_monitor_unref(d.monitor);
    if (d.context != nullptr) udev_unref(d.context);
    if (d.inotify >= 0) ::close(d.inotify);
    if (d.relook >= 0) ::close(d.relook);
    if (d.epoll >= 0) ::close(d.epoll);
}

int PortWatcher::Fd() const { return m_impl->epoll; }

bool PortWatcher::Watching() const { return m_impl->epoll >= 0; }

bool PortWatcher::Wait(int milliseconds) {
    if (m_impl->epoll < 0) return false;
    pollfd wake{m_impl->epoll, POLLIN, 0};
    return ::poll(&wake, 1, milliseconds) > 0;
}

const std::string& PortWatcher::Problem() const { return m_impl->problem; }

std::vector<PortChange> PortWatcher::Changes() {
    Impl& d = *m_impl;
    if (d.Drain() && d.Fallback()) d.LookAgainSoon();
    // A link may now point elsewhere, or a folder exist that did not.
    if (d.options.fixed) d.WatchNamedFolders();

    std::vector<Impl::Seen> found = d.Look();
    std::map<std::string, Impl::Seen> now;
    for (Impl::Seen& seen : found) {
        const auto before = d.present.find(seen.device);
        // A link that cannot be read now (udev remakes it on a change
        // event) makes no other adapter of a device that stayed.
        if (seen.key.empty() && before != d.present.end()) seen.key = before->second.key;
        if (seen.key.empty()) seen.key = seen.device;
        now[seen.device] = seen;
    }
    std::vector<PortChange> changes;
    for (const std::string& device : d.order) {
        if (now.count(device) != 0) continue;
        PortChange gone;
        gone.kind = PortChange::Kind::Departed;
        gone.device = device;
        gone.reason = device + (d.options.fixed ? " went away" : " was unplugged");
        changes.push_back(std::move(gone));
    }
    for (const Impl::Seen& seen : found) {
        const auto before = d.present.find(seen.device);
        if (before != d.present.end() && before->second.key == seen.key &&
            before->second.number == seen.number)
            continue;
        if (before != d.present.end()) {
            // Another adapter under the same name between two looks, or a
            // name that now leads to another device.
            const bool moved = before->second.key == seen.key;
            changes.push_back(PortChange{
                PortChange::Kind::Departed, seen.device, {}, 0,
                seen.device + (moved ? " now leads to another device" : " was unplugged")});
        }
        changes.push_back(PortChange{PortChange::Kind::Arrived, seen.device, seen.key, 0, {}});
    }
    d.present = std::move(now);
    d.order.clear();
    for (const Impl::Seen& seen : found) d.order.push_back(seen.device);
    return changes;
}

}  // namespace scomm

// The watcher on Windows' list of present ports, run under Wine by
// wine_serial_test.py in a throw-away prefix: this test writes the list's
// values as a serial driver does when a port comes and goes, so it proves
// the registry's notice and the reading of the list, not any driver.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter_identity.h"
#include "port_watch.h"

namespace {

using scomm::PortChange;
using Kind = scomm::PortChange::Kind;

class SerialComm {
public:
    SerialComm() {
        m_ok = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                 REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &m_key,
                                 nullptr) == ERROR_SUCCESS;
    }
    ~SerialComm() {
        for (const std::wstring& name : m_written) ::RegDeleteValueW(m_key, name.c_str());
        if (m_ok) ::RegCloseKey(m_key);
    }
    bool Ok() const { return m_ok; }
    void Set(const std::wstring& device, const std::wstring& port) {
        ::RegSetValueExW(m_key, device.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(port.c_str()),
                         static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
        m_written.push_back(device);
    }
    void Remove(const std::wstring& device) { ::RegDeleteValueW(m_key, device.c_str()); }

private:
    HKEY m_key = nullptr;
    bool m_ok = false;
    std::vector<std::wstring> m_written;
};

PortChange Arrived(const std::string& device, const std::string& key) {
    return {Kind::Arrived, device, key, 0, {}};
}
PortChange Departed(const std::string& device, const std::string& reason) {
    return {Kind::Departed, device, {}, 0, reason};
}

TEST(PortWatchWindows, PortsComeGoAndChangeHands) {
    SerialComm list;
    ASSERT_TRUE(list.Ok());
    scomm::PortWatcher watcher({});
    ASSERT_TRUE(watcher.Watching()) << watcher.Problem();
    // What the system lists by itself (Wine: what its registry maps).
    for (const PortChange& present : watcher.Changes())
        std::printf("listed at start: %s (identity: \"%s\")\n", present.device.c_str(),
                    scomm::ReadAdapterIdentity(present.device).Describe().c_str());
    EXPECT_FALSE(watcher.Wait(0));

    // Two at once arrive in the order of their numbers, not of their names.
    list.Set(L"\\Device\\VizorTest0", L"COM100");
    list.Set(L"\\Device\\VizorTest1", L"COM42");
    ASSERT_TRUE(watcher.Wait(5000));
    EXPECT_EQ(watcher.Changes(), (std::vector<PortChange>{Arrived("\\\\.\\COM42", "COM42"),
                                                          Arrived("\\\\.\\COM100", "COM100")}));
    EXPECT_FALSE(watcher.Wait(0)) << "the look took the sign";

    // Another adapter under the same name between two looks.
    list.Remove(L"\\Device\\VizorTest1");
    list.Set(L"\\Device\\VizorTest2", L"COM42");
    ASSERT_TRUE(watcher.Wait(5000));
    EXPECT_EQ(watcher.Changes(),
              (std::vector<PortChange>{Departed("\\\\.\\COM42", "COM42 was unplugged"),
                                       Arrived("\\\\.\\COM42", "COM42")}));

    list.Remove(L"\\Device\\VizorTest0");
    list.Remove(L"\\Device\\VizorTest2");
    ASSERT_TRUE(watcher.Wait(5000));
    EXPECT_EQ(watcher.Changes(),
              (std::vector<PortChange>{Departed("\\\\.\\COM42", "COM42 was unplugged"),
                                       Departed("\\\\.\\COM100", "COM100 was unplugged")}));
}

TEST(PortWatchWindows, NamedPortsOnlyAsTheyWereWritten) {
    SerialComm list;
    ASSERT_TRUE(list.Ok());
    scomm::PortWatchOptions options;
    options.fixed = true;
    options.named[0] = "\\\\.\\com43";  // as VIZOR_PORTS had it
    options.named[2] = "\\\\.\\COM44";
    scomm::PortWatcher watcher(options);
    ASSERT_TRUE(watcher.Watching()) << watcher.Problem();
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{});
    list.Set(L"\\Device\\VizorTest3", L"COM43");
    list.Set(L"\\Device\\VizorTest4", L"COM45");
    ASSERT_TRUE(watcher.Wait(5000));
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{Arrived("\\\\.\\com43", "COM43")});
    // A change to a port nobody named is noticed, and says nothing.
    list.Remove(L"\\Device\\VizorTest4");
    ASSERT_TRUE(watcher.Wait(5000));
    EXPECT_EQ(watcher.Changes(), std::vector<PortChange>{});
}

}  // namespace

// The live port list's rules: which number a device gets as devices come
// and go, with and without VIZOR_PORTS, and with a session holding a port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port_watch.h"

using scomm::ApplyPortChange;
using scomm::LivePortTable;
using scomm::PortChange;

namespace {

// Steps: "+dev" arrives (its key is its name), "+dev=key" arrives with that
// key, "-dev" goes, "hold N", "release".
PortChange Step(const std::string& step) {
    PortChange change;
    // Tests for a "hold " prefix: rfind with start position 0 can only match at the beginning of
    // the string.
    if (step.rfind("hold ", 0) == 0) {
        change.kind = PortChange::Kind::Held;
        // The text after the five-character prefix becomes the port number, so "hold 1" gives port
        // 1. std::stoi throws if no number follows.
        change.port = std::stoi(step.substr(5));
    } else if (step == "release") {
        change.kind = PortChange::Kind::Released;
    } else {
        // Any step that is neither a hold nor a release counts as an arrival if it starts with
        // '+', and as a departure otherwise.
        change.kind = step[0] == '+' ? PortChange::Kind::Arrived : PortChange::Kind::Departed;
        const std::string rest = step.substr(1);
        // For "+usb0=ftdi-1", rest is "usb0=ftdi-1" and equals is 4, so the device is "usb0" and
        // the key is "ftdi-1".
        const auto equals = rest.find('=');
        // With no '=', equals is npos and substr takes all of rest as the device name.
        change.device = rest.substr(0, equals);
        // The key is set only when '=' is present; otherwise it keeps its default value.
        if (equals != std::string::npos) change.key = rest.substr(equals + 1);
    }
    return change;
}

// One word a port: "dev" present, "dev?" gone (the reason checked apart),
// "." never had a device; trailing never-used ports left out.
std::vector<std::string> Summary(const LivePortTable& table) {
    // Builds one word per entry, in the table's own order, so a word's position plus one is its
    // port number.
    std::vector<std::string> words;
    for (const scomm::PortEntry& entry : table.entries)
        words.push_back(entry.device.empty() ? "." : entry.device + (entry.present ? "" : "?"));
    while (!words.empty() && words.back() == ".") words.pop_back();
    // Only trailing "." words are dropped. An unused number between used ones stays, as in the
    // VIZOR_PORTS case {"/l/a?", ".", "/l/b?"}.
    return words;
}

// One scenario: the table to start from, the steps to apply, and the expected end state.
struct Case {
    const char* name;
    // Passed to NewLivePortTable along with named. It is true only in the VIZOR_PORTS cases.
    bool fixed;
    // Passed to NewLivePortTable as the starting table. An empty string leaves that number without
    // a named device.
    scomm::PortTable named;
    std::vector<std::string> steps;
    // Compared with Summary of the table after all steps have run.
    std::vector<std::string> expected;
    std::vector<int> lastChanged;  // what the last step changed
};

TEST(PortRules, SequencesOfArrivalsAndDepartures) {
    // Each entry lists name, fixed, named, steps, expected and lastChanged, in that order. The
    // numbers in lastChanged are port numbers that start at 1, so "+A", "+B", "+C" ending with {3}
    // means C took port 3.
    const Case cases[] = {
        {"new devices take the lowest free numbers",
         false,
         {},
         {"+A", "+B", "+C"},
         {"A", "B", "C"},
         {3}},
        {"a device that goes leaves its entry, the others keep theirs",
         false,
         {},
         {"+A", "+B", "-A"},
         {"A?", "B"},
         {1}},
        {"it takes its number back when it returns",
         false,
         {},
         {"+A", "+B", "-A", "+A"},
         {"A", "B"},
         {1}},
        {"an adapter back under another name finds its number by its key",
         false,
         {},
         {"+usb0=ftdi-1", "+usb1=ftdi-2", "-usb0", "-usb1", "+usb0=ftdi-2", "+usb1=ftdi-1"},
         {"usb1", "usb0"},
         {1}},
        {"a new device leaves a gone one's number while a never-used one is free",
         false,
         {},
         {"+A", "-A", "+B"},
         {"A?", "B"},
         {2}},
        {"once all are used, the lowest gone number is taken",
         false,
         {},
         {"+A", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "-C", "-B", "+I"},
         {"A", "I", "C?", "D", "E", "F", "G", "H"},
         {2}},
        {"a ninth device waits and takes the first number that frees",
         false,
         {},
         {"+A", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "+I", "-F"},
         {"A", "B", "C", "D", "E", "I", "G", "H"},
         {6}},
        {"a waiting device that goes is forgotten",
         false,
         {},
         {"+A", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "+I", "-I", "-F"},
         {"A", "B", "C", "D", "E", "F?", "G", "H"},
         {6}},
        {"the same arrival twice changes nothing", false, {}, {"+A", "+A"}, {"A"}, {}},
        {"a departure of an unknown device changes nothing", false, {}, {"+A", "-Z"}, {"A"}, {}},
        {"the held port's device may go, and its entry says so",
         false,
         {},
         {"+A", "+B", "hold 1", "-A"},
         {"A?", "B"},
         {1}},
        {"the held port is never given to another device",
         false,
         {},
         {"+A", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "hold 1", "-A", "+I"},
         {"A?", "B", "C", "D", "E", "F", "G", "H"},
         {}},
        {"... which takes it at the release",
         false,
         {},
         {"+A", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "hold 1", "-A", "+I", "release"},
         {"I", "B", "C", "D", "E", "F", "G", "H"},
         {1}},
        {"the held port's adapter back under another name waits for the release",
         false,
         {},
         {"+usb0=k", "hold 1", "-usb0", "+usb3=k"},
         {"usb0?"},
         {}},
        {"... and then takes its number",
         false,
         {},
         {"+usb0=k", "hold 1", "-usb0", "+usb3=k", "release"},
         {"usb3"},
         {1}},
        {"an arrival waiting for the held port's release leaves another device's number alone",
         false,
         {},
         {"+usb0=k0", "+usb5=k5", "hold 1", "-usb0", "+usb3=k0", "-usb5"},
         {"usb0?", "usb5?"},
         {2}},
        {"... and takes its own number at the release",
         false,
         {},
         {"+usb0=k0", "+usb5=k5", "hold 1", "-usb0", "+usb3=k0", "-usb5", "release"},
         {"usb3", "usb5?"},
         {1}},
        {"a number that frees goes to the arrival waiting for a number, not to the held "
         "port's adapter",
         false,
         {},
         {"+A=a", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "hold 1", "-A", "+A2=a", "+I", "-F"},
         {"A?", "B", "C", "D", "E", "I", "G", "H"},
         {6}},
        {"... which gets its own at the release",
         false,
         {},
         {"+A=a", "+B", "+C", "+D", "+E", "+F", "+G", "+H", "hold 1", "-A", "+A2=a", "+I", "-F",
          "release"},
         {"A2", "B", "C", "D", "E", "I", "G", "H"},
         {1}},
        {"the held port's adapter back under its own name is present again",
         false,
         {},
         {"+A", "hold 1", "-A", "+A"},
         {"A"},
         {1}},
        {"VIZOR_PORTS: named entries keep their places, absent at first",
         true,
         {"/l/a", "", "/l/b"},
         {},
         {"/l/a?", ".", "/l/b?"},
         {}},
        {"VIZOR_PORTS: a named device that appears is taken up",
         true,
         {"/l/a", "", "/l/b"},
         {"+/l/b"},
         {"/l/a?", ".", "/l/b"},
         {3}},
        {"VIZOR_PORTS: one that goes is disabled",
         true,
         {"/l/a", "", "/l/b"},
         {"+/l/a", "+/l/b", "-/l/a"},
         {"/l/a?", ".", "/l/b"},
         {1}},
        {"VIZOR_PORTS: other devices get no number",
         true,
         {"/l/a"},
         {"+/dev/ttyUSB0", "-/l/a"},
         {"/l/a?"},
         {}},
    };
    // Every case starts from a table of its own, so no case sees another's changes.
    for (const Case& c : cases) {
        LivePortTable table = scomm::NewLivePortTable(c.named, c.fixed);
        std::vector<int> changed;
        // changed is overwritten by each step, so only the last step's result is checked. With no
        // steps it stays empty, which the first VIZOR_PORTS case expects.
        for (const std::string& step : c.steps) changed = ApplyPortChange(table, Step(step));
        // Streaming c.name labels the failing case, since every case runs inside this one test.
        EXPECT_EQ(Summary(table), c.expected) << c.name;
        EXPECT_EQ(changed, c.lastChanged) << c.name;
    }
}

// Checks that a departure's reason stays on the entry and that the device's return clears it.
TEST(PortRules, AGoneEntryKeepsTheReasonAndLosesItOnReturn) {
    LivePortTable table = scomm::NewLivePortTable({}, false);
    ApplyPortChange(table, Step("+/dev/ttyUSB0"));
    PortChange gone = Step("-/dev/ttyUSB0");
    // The reason rides on the change itself; Step never fills it in.
    gone.reason = "/dev/ttyUSB0 was unplugged";
    ApplyPortChange(table, gone);
    EXPECT_EQ(table.entries[0].reason, "/dev/ttyUSB0 was unplugged");
    ApplyPortChange(table, Step("-/dev/ttyUSB0"));  // told twice
    // The second departure carries no reason, yet the first reason remains.
    EXPECT_EQ(table.entries[0].reason, "/dev/ttyUSB0 was unplugged");
    ApplyPortChange(table, Step("+/dev/ttyUSB0"));
    // The arrival under the same name brings back the same entry, at index 0.
    EXPECT_TRUE(table.entries[0].present);
    EXPECT_EQ(table.entries[0].reason, "");
}

}  // namespace

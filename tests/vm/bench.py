#!/usr/bin/env python3
"""The bench's cases: vizor in a Debian guest, through the kernel's own
ftdi_sio and 8250 drivers, with the project's simulator playing the panel
on the host side of each device.

  bench.py boot FOLDER BUILD_DIR     boots the guest (ctest's fixture set-up)
  bench.py case FOLDER NAME          runs one case against it
  bench.py stop FOLDER               stops the guest
  bench.py run BUILD_DIR [NAME...]   all of that at once, by hand

Figures (line pauses, DTR/RTS high time, boot time) go to standard output
and to FOLDER/figures.json.
"""
import datetime
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm  # noqa: E402
from vm import BenchError, deadline_wait  # noqa: E402

IMAGE = "FWVXE0VRAKAA0I_2d00.mot"  # what the simulator's default block selects
FTDI = "0403:6001"


def note_figure(bench, name, value):
    path = os.path.join(bench.folder, "figures.json")
    figures = {}
    if os.path.exists(path):
        with open(path) as f:
            figures = json.load(f)
    figures[name] = value
    with open(path, "w") as f:
        json.dump(figures, f, indent=1)
    print(f"figure: {name} = {value}")


def check(condition, what, seen=""):
    if not condition:
        raise BenchError(f"{what}" + (f"; saw: {seen}" if seen else ""))


class Workspace:
    """A folder of the share for one case: images, history, logs."""

    def __init__(self, bench, name, kib=1):
        self.path = os.path.join(bench.share, name)
        os.makedirs(os.path.join(self.path, "Data"), exist_ok=True)
        os.makedirs(os.path.join(self.path, "state"), exist_ok=True)
        self.image = os.path.join(self.path, "Data", IMAGE)
        subprocess.run(["srec_cat", "-generate", "0", str(kib * 1024), "-random", "-o", self.image,
                        "-Motorola", "-Address_Length=4", "-Output_Block_Size", "32",
                        "-Line_Termination=CRLF"], check=True)
        with open(self.image, "rb") as f:
            self.lines = [line.rstrip(b"\r\n") for line in f.read().splitlines() if line.strip()]
        self.env = {"HOME": self.path, "XDG_STATE_HOME": os.path.join(self.path, "state"),
                    "TERM": "dumb", "QT_QPA_PLATFORM": "offscreen"}

    def history(self):
        path = os.path.join(self.path, "state", "vizor", "history.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def update_log(self):
        folder = os.path.join(self.path, "state", "vizor")
        text = ""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.startswith("update-"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    text += f.read()
        return text


def guest_node(bench, serial, timeout=30):
    """The /dev/ttyUSBn the guest's ftdi_sio made for the adapter `serial`."""
    script = ("for t in /sys/class/tty/ttyUSB*; do [ -e $t ] || continue; "
              "d=$(readlink -f $t/device); "
              f"[ \"$(cat $d/../../serial 2>/dev/null)\" = {serial} ] && "
              "[ -e /dev/${t##*/} ] && echo /dev/${t##*/}; done")

    def look():
        out = bench.agent.run(["sh", "-c", script], timeout=20).text("stdout").strip()
        return out or None
    return deadline_wait(f"the guest's node of adapter {serial}", look, timeout,
                         lambda: bench.agent.run(["ls", "/dev"], 20).text()[-400:])


def guest_gone(bench, node, timeout=20):
    deadline_wait(f"{node} to go in the guest",
                  lambda: bench.agent.run(["sh", "-c", f"[ ! -e {node} ]"], 20).code == 0,
                  timeout)


def guest_disconnects(bench):
    """When the guest's kernel saw a USB device go, in its wall clock's
    seconds, from its own log: every one since the boot."""
    out = bench.agent.run(["sh", "-c", "date +%s.%N; cut -d' ' -f1 /proc/uptime; dmesg"], 20).text("stdout")
    wall, uptime, log = out.split("\n", 2)
    since_boot = re.findall(r"^\[\s*([0-9.]+)\] usb [0-9.-]+: USB disconnect", log, re.M)
    return [float(wall) - float(uptime) + float(t) for t in since_boot]


def logged_at(log, pattern):
    """The wall-clock time of the update log's first line matching `pattern`."""
    for line in log.splitlines():
        if re.search(pattern, line):
            return datetime.datetime.strptime(line[:29], "%Y-%m-%d %H:%M:%S.%f%z").timestamp()
    return None


def modem_pulses(events, control_pattern, high_of):
    """(start, seconds) of every stretch in which DTR or RTS stood high."""
    pulses = []
    high_since = None
    for at, name, text in events:
        m = re.search(control_pattern, text) if name.startswith(("usb_serial", "serial_w")) else None
        if not m:
            continue
        high = high_of(int(m.group(1), 16))
        if high is None:
            continue
        if high and high_since is None:
            high_since = at
        elif not high and high_since is not None:
            pulses.append((high_since, at - high_since))
            high_since = None
    return pulses


def ftdi_high(value):
    # SIO_SET_MODEM_CTRL: bits 8 and 9 say which of DTR (bit 0) and RTS
    # (bit 1) the request sets.
    mask = (value >> 8) & 3
    if mask == 0:
        return None
    return bool(value & mask)


def uart_high(value):
    return bool(value & 3)  # MCR: DTR bit 0, RTS bit 1


def vizor(bench, ws, args, env=None):
    return bench.agent.spawn([bench.state["vizor"]] + args, env=dict(ws.env, **(env or {})),
                             cwd=ws.path)


# ------------------------------------------------------------------ cases

def case_update_both(bench):
    """ftdi_sio and 8250 at once: both exact, the hardware's settings from
    the trace, the FTDI's earlier settings back after; the DTR/RTS pulse at
    each open and the 16550's line pauses measured."""
    ws = Workspace(bench, "update_both", kib=2)
    usb_sim = bench.plug("update", ["--dump", os.path.join(ws.path, "usb.bin")])
    uart_sim = bench.start_sim(bench.serial_uart, ["--dump", os.path.join(ws.path, "uart.bin")],
                               "uart")
    node = guest_node(bench, "VZ0001")
    # The adapter as another program left it: 9600 8N1 with XON/XOFF.
    r = bench.agent.run(["stty", "-F", node, "9600", "cs8", "-parenb", "-cstopb", "ixon", "ixoff",
                         "-crtscts"], 20)
    check(r.code == 0, "stty on the adapter", r.text())
    mark = bench.trace_mark()
    p = vizor(bench, ws, ["update", "--data", "Data", node, "/dev/ttyS1"])
    code = p.wait_exit(180)
    check(code == 0, "both updates succeed (exit 0)", p.text()[-2000:])
    check(p.text("stdout").count("success") >= 2, "two verdicts of success", p.text("stdout"))
    want = b"".join(ws.lines)
    for name, sim in (("usb", usb_sim), ("uart", uart_sim)):
        sim.wait_log("stream over", 10)
        with open(os.path.join(ws.path, name + ".bin"), "rb") as f:
            got = f.read()
        check(got == want, f"the {name} panel received the image exactly",
              f"{len(got)} bytes of {len(want)}")
    events = bench.trace_events(mark)
    names = [(n, t) for _, n, t in events if n != "serial_write"]
    text = "\n".join(f"{n} {t}" for n, t in names)
    # The FTDI: 115200 is 115384 on its divisor, even parity, 8 data bits,
    # 1 stop bit, no flow control...
    check(re.search(r"usb_serial_set_baud .*115384", text), "the FTDI at 115384 baud", text[-1500:])
    check(re.search(r"usb_serial_set_data .*parity E.*data bits 8.*stop bits 1", text),
          "the FTDI at 8E1", text[-1500:])
    check(re.search(r"usb_serial_set_flow_control .*flow control 0", text),
          "the FTDI without flow control", text[-1500:])
    check(re.search(r"serial_update_parameters baudrate=115200 parity='E' data=8 stop=1", text),
          "the 16550 at 115200 8E1", text[-1500:])
    # ...and the FTDI's earlier settings back after the session.
    after = [t for n, t in names if n.startswith("usb_serial_set")]
    last = {}
    for t in after:
        kind = t.split(" ")[1] if False else re.sub(r"^dev \S+ ", "", t).split(" ")[0]
        last[kind] = t
    tail = "\n".join(after[-6:])
    check(re.search(r"baud rate 9600", last.get("baud", "")), "9600 baud back at the end", tail)
    check(re.search(r"parity N.*data bits 8.*stop bits 1", last.get("parity", "")),
          "8N1 back at the end", tail)
    check(any("usb_serial_set_xonxoff" in n for n, _ in names) or
          re.search(r"flow control 4", text), "XON/XOFF back at the end", tail)

    # The DTR/RTS pulse at every open: from the trace's modem-control requests.
    usb = modem_pulses(events, r"got control 0x(?:40)?01, value 0x([0-9a-f]+)", ftdi_high)
    usb = [d for _, d in usb]
    uart = modem_pulses([e for e in events if "addr 0x04" in e[2]], r"val 0x([0-9a-f]+)",
                        uart_high)
    uart = [d for _, d in uart]
    check(usb, "DTR/RTS pulses of the FTDI in the trace", text[-1500:])
    note_figure(bench, "ftdi_dtr_rts_high_ms",
                {"opens": len(usb), "max": round(max(usb) * 1000, 2),
                 "min": round(min(usb) * 1000, 2)})
    if uart:
        note_figure(bench, "uart_dtr_rts_high_ms",
                    {"opens": len(uart), "max": round(max(uart) * 1000, 2),
                     "min": round(min(uart) * 1000, 2)})
    # The pause between image lines as the 16550 puts them out: QEMU hands
    # each byte on as the guest writes it to the transmit register, so the
    # trace's stamps of those writes are the line as it leaves the UART,
    # untouched by how late the host reads the pty. Each record starts
    # with an 'S' (never a hex digit): its pause is the time since the byte
    # before it.
    thr = [(at, int(m.group(1), 16)) for at, n, t in events if n == "serial_write"
           for m in [re.search(r"addr 0x00 val 0x([0-9a-f]+)", t)] if m]
    starts = [k for k, (_, byte) in enumerate(thr) if byte == ord("S")]
    pauses = [(thr[k][0] - thr[k - 1][0]) * 1000 for k in starts[1:]]
    check(len(pauses) >= len(ws.lines) - 1, "a pause before every line in the trace",
          f"{len(pauses)} pauses for {len(ws.lines)} lines")
    note_figure(bench, "uart_line_pause_ms",
                {"count": len(pauses), "min": round(min(pauses), 3),
                 "median": round(sorted(pauses)[len(pauses) // 2], 3),
                 "max": round(max(pauses), 3)})
    check(min(pauses) >= 3.0, "every line's pause at least 3 ms on the 16550",
          f"{sorted(pauses)[:5]}")
    # The same pauses as the simulator saw them on the host, for comparison.
    note_figure(bench, "uart_line_pause_host_ms", uart_sim.report()["gap_ms"])


def pull_case(bench, name, serial, sim_args, trigger, wait_for):
    """The adapter pulled (device_del) at a moment of the update; the
    ending, its words, the exit status, the history and the update log."""
    ws = Workspace(bench, name, kib=16)
    sim = bench.plug(serial, sim_args)
    node = guest_node(bench, bench.serial(serial))
    p = vizor(bench, ws, ["update", "--wait-loader", "60", "--data", "Data", node])
    wait_for(p, sim)
    started = time.monotonic()
    bench.pull(serial)
    code = p.wait_exit(30)
    ended = time.monotonic() - started
    out = p.text()
    check(code == 1, "exit status 1 after the pull", out[-2000:])
    check("General error" not in out, "no 'General error N' on Linux", out[-2000:])
    note_figure(bench, f"{name}_seconds_to_end", round(ended, 2))
    return ws, bench.serial(serial), out, trigger


def case_pull_mid_image(bench):
    ws, serial, out, _ = pull_case(
        bench, "pull_mid_image", "pull1", [],
        None, lambda p, sim: sim.wait_log(r"streaming|records? received: [1-9]", 120))
    check(re.search(r"adapter was unplugged|device hung up", out),
          "words that say the adapter went away", out[-2000:])
    history = ws.history()
    ends = [h for h in history if h.get("record") == "end" or h.get("kind") == "end"]
    check(ends, "an end record in the history", history)
    starts = [h for h in history if h.get("record") == "start" or h.get("kind") == "start"]
    check(any(f"{FTDI}:{serial}" in json.dumps(s) for s in starts),
          "the history names the adapter", starts)
    log = ws.update_log()
    check("The serial line was lost" in log and "verdict" in log,
          "the update log has the lost line and the verdict", log[-1500:])


def case_pull_mid_identification(bench):
    _, _, out, _ = pull_case(
        bench, "pull_mid_ident", "pull2", ["--answer-fault", "silent"], None,
        lambda p, sim: sim.wait_log(r"request", 60))
    # The identification judges by the bytes that came: none, so the
    # catalogue's communication error, and the verdict says so.
    check("Comunication error" in out and "communication-error" in out,
          "the communication error for the pull during the identification", out[-2000:])


def case_pull_waiting_for_loader(bench):
    _, _, out, _ = pull_case(
        bench, "pull_loader_wait", "pull3", ["--no-reset"], None,
        lambda p, sim: p.wait_line(r"(?i)reset", 90))
    check(re.search(r"adapter was unplugged|device hung up", out),
          "words that say the adapter went away", out[-2000:])


def case_pull_in_window(bench):
    """The window (offscreen, in the guest) while its adapter is pulled
    mid-image: the log's lost line and the port entry's reason."""
    ws = Workspace(bench, "pull_in_window", kib=16)
    sim = bench.plug("window", [])
    node = guest_node(bench, bench.serial("window"))
    p = bench.agent.spawn([os.path.join(bench.state["build"], "tests", "vm", "vm_window_driver")],
                          env=dict(ws.env, VIZOR_PORTS=node), cwd=ws.path)
    try:
        p.wait_line(r"^streaming: yes", 120)
        sim.wait_log(r"phase streaming", 10)
        seen = len(guest_disconnects(bench))
        bench.pull("window")
        _, line = p.wait_line(r"^log: The serial line was lost", 30)
        check("General error" not in p.text(), "no 'General error N' in the window", p.text())
        if "the adapter is there" not in line:
            check(re.search(r"adapter was unplugged|device hung up", line),
                  "the log says the adapter went away", line)
        else:
            # The line stalled for 3 s and vizor found the adapter still
            # there: true if the guest's kernel had not yet seen the pull,
            # as on a host too busy to run the guest's USB work. Its own
            # log says when it saw it.
            gone = deadline_wait("the guest's kernel to see the adapter go",
                                 lambda: guest_disconnects(bench)[seen:], 30)
            said = logged_at(ws.update_log(), r"The serial line was lost")
            check(said is not None and gone[0] > said,
                  "'the adapter is there' said only before the guest's kernel saw the pull",
                  f"kernel saw it at {gone[0]:.3f}, the log said it at {said}: {line}")
            print(f"bench: the guest's kernel saw the pull {gone[0] - said:.2f} s after vizor said "
                  "the line stalled with the adapter there")
        p.wait_line(r"^COM1: .*(went away|was unplugged)", 30)
    finally:
        bench.agent.reset()


def watch_lines(p, kind, timeout):
    def found():
        p.agent.pump(0)
        return [json.loads(t) for s, _, t in p.lines
                if s == "stdout" and t.startswith("{") and f'"{kind}"' in t]
    return found


def watch_case(bench, name, udev):
    """ports --watch --json while adapters come and go for real."""
    ws = Workspace(bench, name)
    if udev:
        bench.agent.spawn(["/lib/systemd/systemd-udevd"])
        deadline_wait("udevd's control socket",
                      lambda: bench.agent.run(["test", "-e", "/run/udev/control"], 20).code == 0,
                      30)
    pool = "ud" if udev else "nu"

    def plug(name):
        bench.plug(f"{pool}-{name}")

    def pull(name):
        bench.pull(f"{pool}-{name}")

    def serial(name):
        return bench.serial(f"{pool}-{name}")

    try:
        p = vizor(bench, ws, ["ports", "--watch", "--json"])
        if not udev:
            p.wait_line(r"udev is not running", 30)

        def events(kind):
            p.agent.pump(0)
            return [json.loads(t) for s, _, t in p.lines
                    if s == "stdout" and t.startswith("{") and f'"{kind}"' in t]

        def wait_count(kind, count, what):
            deadline_wait(what, lambda: len(events(kind)) >= count, 30,
                          lambda: p.text()[-1500:])

        def arrivals():
            return events("port-arrived")

        def departures():
            return events("port-departed")

        p.wait_line(r'"left-out"|"kind":"port"', 30)
        time.sleep(1)  # the watcher's first look is done
        base_a, base_d = len(arrivals()), len(departures())

        # One adapter: its arrival with vendor, product and serial, then
        # its departure.
        plug("a")
        wait_count("port-arrived", base_a + 1, "the arrival of the first adapter")
        first = json.dumps(arrivals()[-1])
        check("0403" in first and "6001" in first and serial("a") in first,
              "the arrival names vendor, product and serial", first)
        pull("a")
        wait_count("port-departed", base_d + 1, "the departure of the first adapter")

        # Plugged and pulled within a second: every arrival gets its
        # departure.
        for q in ("q1", "q2", "q3"):
            n_a, n_d = len(arrivals()), len(departures())
            plug(q)
            node = guest_node(bench, serial(q))
            plugged = time.monotonic()
            pull(q)
            note_figure(bench, f"{name}_{q}_pulled_after_s", round(time.monotonic() - plugged, 2))
            wait_count("port-departed", n_d + 1, f"the departure of {node}, pulled at once")
            check(len(arrivals()) == n_a + 1, "its arrival too", p.text()[-1500:])

        # Two at once.
        n_a, n_d = len(arrivals()), len(departures())
        plug("b")
        plug("c")
        wait_count("port-arrived", n_a + 2, "two arrivals at once")
        node_b = guest_node(bench, serial("b"))
        key_b = [x for x in arrivals() if x["device"] == node_b][-1].get("key")
        # b goes; d takes its node; b comes back under another number.
        pull("b")
        wait_count("port-departed", n_d + 1, "the departure of b")
        plug("d")
        wait_count("port-arrived", n_a + 3, "the arrival of d")
        guest_node(bench, serial("d"))
        plug("b2")
        wait_count("port-arrived", n_a + 4, "the return of b")
        node_back = guest_node(bench, serial("b2"))
        back = [x for x in arrivals() if x["device"] == node_back][-1]
        check(back["device"] != node_b, "b came back under another node",
              f"{node_b} then {back['device']}")
        if udev:
            check(back.get("key") == key_b and "by-id" in str(key_b),
                  "b known again by its by-id link", f"{key_b} then {back.get('key')}")
        for n in ("c", "d", "b2"):
            pull(n)
        wait_count("port-departed", n_d + 4, "every departure")
        time.sleep(1)
        p.signal(2)
        p.wait_exit(20)
        check(len(arrivals()) - base_a == len(departures()) - base_d,
              "as many departures as arrivals", p.text()[-2000:])
    finally:
        bench.agent.reset()


def case_watch_without_udev(bench):
    watch_case(bench, "watch_no_udev", udev=False)


def case_watch_with_udev(bench):
    watch_case(bench, "watch_udev", udev=True)


def case_no_uart(bench):
    """/dev/ttyS2: a node the kernel made, with no UART behind it."""
    ws = Workspace(bench, "no_uart")
    p = bench.agent.run([bench.state["vizor"], "ports", "--json"], 60, env=ws.env)
    check("ttyS2" not in p.text("stdout"), "ttyS2 left out of the list", p.text())
    check("ttyS1" in p.text("stdout"), "ttyS1 in the list", p.text())
    p = vizor(bench, ws, ["update", "--data", "Data", "/dev/ttyS2"])
    code = p.wait_exit(60)
    check(code != 0, "the update refused", p.text())
    check("no serial port hardware answers at /dev/ttyS2" in p.text("stderr"),
          "refused by name with clear words", p.text())
    p = bench.agent.run([bench.state["vizor"], "ports"], 60,
                        env=dict(ws.env, VIZOR_PORTS="/dev/ttyS2"))
    check("no serial port hardware answers at /dev/ttyS2" in p.text(),
          "the same words for a VIZOR_PORTS entry", p.text())


CASES = {
    "update_both": case_update_both,
    "pull_mid_image": case_pull_mid_image,
    "pull_mid_identification": case_pull_mid_identification,
    "pull_waiting_for_loader": case_pull_waiting_for_loader,
    "pull_in_window": case_pull_in_window,
    "watch_without_udev": case_watch_without_udev,
    "watch_with_udev": case_watch_with_udev,
    "no_uart": case_no_uart,
}


def run_case(folder, name):
    bench = vm.attach(folder)
    started = time.monotonic()
    try:
        CASES[name](bench)
    finally:
        bench.close()
    print(f"{name}: passed in {time.monotonic() - started:.1f} s")


def main(argv):
    if len(argv) >= 3 and argv[0] == "boot":
        state = vm.boot(os.path.abspath(argv[1]), os.path.abspath(argv[2]))
        print(f"guest up in {state['boot_seconds']} s ({'KVM' if state['kvm'] else 'TCG'})")
        os.makedirs(state["folder"], exist_ok=True)
        with open(os.path.join(state["folder"], "figures.json"), "w") as f:
            json.dump({"boot_seconds": state["boot_seconds"], "kvm": state["kvm"]}, f)
        return 0
    if len(argv) == 3 and argv[0] == "case":
        run_case(os.path.abspath(argv[1]), argv[2])
        return 0
    if len(argv) == 2 and argv[0] == "stop":
        vm.stop(os.path.abspath(argv[1]))
        return 0
    if len(argv) >= 2 and argv[0] == "run":
        folder = os.path.join(os.path.abspath(argv[1]), "tests", "vm", "run")
        main(["boot", folder, argv[1]])
        failed = []
        try:
            for name in argv[2:] or list(CASES):
                try:
                    run_case(folder, name)
                except BenchError as e:
                    print(f"{name}: FAILED: {e}")
                    failed.append(name)
        finally:
            vm.stop(folder)
        return 1 if failed else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BenchError as e:
        print(f"bench: {e}")
        sys.exit(1)

#!/usr/bin/env python3
"""vizor.exe's window under Wine on a virtual display, driven from another
Windows process (window_driver.exe) against the simulated panel on COM1:
the opening screen and the menus, a whole update to success, no closing
answer, a missing image, and the close guard while the image streams.
Every text is checked against the catalogue. Takes a screenshot of the
finished update (docs/windows-window.png with --screenshot).

Wine maps /dev/ttyS* to COM names by itself, and /dev/ttyS0 is this
machine's console: every Wine program runs in a mount namespace of its own
with that node masked, in a throw-away prefix whose COM1..COM8 are set in
the registry, with one wineserver for the run.

    wine_window_test.py WINDOWS_BUILD LINUX_BUILD WINE64 [--screenshot PNG]
Exits 77 (skipped) when the cross build or the simulator is not there.
VIZOR_WINDOW_EXE names another vizor.exe to drive.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINDOWS_BUILD, LINUX_BUILD, WINE64 = (os.path.abspath(a) for a in sys.argv[1:4])
SCREENSHOT = sys.argv[sys.argv.index("--screenshot") + 1] if "--screenshot" in sys.argv else None
VIZOR = os.environ.get("VIZOR_WINDOW_EXE", os.path.join(WINDOWS_BUILD, "win32", "vizor.exe"))
DRIVER = os.path.join(WINDOWS_BUILD, "tests", "windows_gui", "window_driver.exe")
SIM = os.path.join(LINUX_BUILD, "sim", "vizor-panel-sim")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from wine_prefix import MASKED, PORTS_KEY, map_com_ports, forget_server  # noqa: E402
from wine_prefix import again_when_wine_could_not_start  # noqa: E402
WINESERVER = os.path.join(os.path.dirname(WINE64), "wineserver")
VEXA_INGLESE = "FWVXE0VRAKAA0I_2d00.mot"

# The window's command numbers (win32/form_ids.h).
COM1, ITALIANO, ENGLISH = 1001, 1101, 1102
DIALOG_BOX, PULSANTE = 101, 102
YES, NO = 201, 202
VK_TAB, VK_RETURN = 9, 13

CLOSE_QUESTION_EN = "The firmware is being written to the panel."
CLOSE_ANYWAY_EN, KEEP_UPDATING_EN = "Close anyway", "Keep updating"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def unhex(text):
    return "" if text == "-" else bytes.fromhex(text).decode("utf-8")


class Driver:
    """window_driver.exe: one command a line, one answer a line."""

    def __init__(self, env, work):
        self.process = subprocess.Popen(MASKED + [WINE64, DRIVER], env=env, cwd=work,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.catalogue = {}

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().rstrip("\n")
        if not answer:
            raise AssertionError(f"the driver ended at {command!r}")
        return answer

    def text(self, command):
        kind, _, value = self.ask(command).partition(" ")
        return unhex(value) if kind != "none" else None

    def message(self, language, number):
        key = (language, number)
        if key not in self.catalogue:
            self.catalogue[key] = self.text(f"catalogue {language} {number}")
        return self.catalogue[key]

    def log(self):
        return self.text("log").split("\r\n")

    def button(self):
        _, enabled, caption = self.ask("button").split(" ", 2)
        return enabled == "1", unhex(caption)

    def progress(self):
        _, position, maximum, text = self.ask("progress").split(" ", 3)
        return int(position), int(maximum), unhex(text)

    def tip(self, port, timeout=30):
        """Port entry PORT's reason, once the window's look at it has ended
        (ports are looked at away from the window's thread)."""
        deadline = time.monotonic() + timeout
        while (tip := self.text(f"tip {port}")).endswith(": being looked at"):
            if time.monotonic() > deadline:
                raise AssertionError(f"the look at entry {port} did not end: {tip!r}")
            time.sleep(0.05)
        return tip

    def numbers(self, command):
        return [int(v) for v in self.ask(command).split()[1:]]

    def wait_log(self, line, what, timeout=60):
        deadline = time.monotonic() + timeout
        while line not in self.log():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}: log {self.log()!r}")
            time.sleep(0.05)

    def close(self):
        try:
            self.ask("quit")
        except (AssertionError, BrokenPipeError):
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Run:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="vizor-wine-window-")
        self.prefix = os.path.join(self.work, "prefix")
        self.data = os.path.join(self.work, "Data")
        os.makedirs(self.data)
        # No VIZOR_PORTS: the system's own COM1..COM8, as the prefix maps them.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "DISPLAY", "VIZOR_PORTS")}
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.xvfb = None
        self.driver = None
        self.figures = {}

    @again_when_wine_could_not_start
    def wine(self, *args, timeout=240):
        with tempfile.TemporaryFile("w+") as out:
            r = subprocess.run(MASKED + [WINE64, *args], env=self.env, stdout=out,
                               stderr=subprocess.STDOUT, timeout=timeout)
            out.seek(0)
            r.stdout = out.read()
            return r

    def start_display(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      "1024x600x24", "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def make_prefix(self):
        started = time.monotonic()
        # A desktop of Wine's own draws the frames and the title bars: Xvfb
        # has no window manager.
        desktop = [(r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
                   (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "1024x600")]
        com12 = [(PORTS_KEY, "COM12", os.path.join(self.work, "com12"))]
        links = map_com_ports(self.wine, WINESERVER, self.env, self.prefix,
                              {"COM1": os.path.join(self.work, "com1")}, desktop + com12)
        print(f"prefix ready in {time.monotonic() - started:.1f} s; COM links {links}")

    def make_image(self, kib):
        path = os.path.join(self.data, VEXA_INGLESE)
        subprocess.run(["srec_cat", "-generate", "0", str(kib * 1024), "-random", "-o", path,
                        "-Motorola", "-Address_Length=4", "-Output_Block_Size", "32",
                        "-Line_Termination=CRLF"], check=True)
        with open(path, "rb") as f:
            return f.read().count(b"\n")

    def records_received(self):
        """How many image records the simulated panel's loader took."""
        with open(os.path.join(self.work, "sim.json")) as f:
            return json.load(f)["records_received"]

    def panel(self, *options, reset_delay_ms=3000, link="com1"):
        # The reset well after the identification's 2 s window, even under load.
        log = open(os.path.join(self.work, "sim.log"), "a")
        process = subprocess.Popen([SIM, "--link", os.path.join(self.work, link),
                                    "--reset-delay-ms", str(reset_delay_ms),
                                    "--report", os.path.join(self.work, "sim.json"), "--verbose",
                                    *options],
                                   stdout=subprocess.PIPE, stderr=log, text=True)
        process.stdout.readline()  # the device path: it is there
        return process

    def panel_trace(self, count=3):
        """The end of the simulated panel's trace: its phase and what it last saw."""
        with open(os.path.join(self.work, "sim.log"), errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
        return " | ".join(lines[-count:]) or "(nothing)"

    def open_window(self):
        """Starts vizor.exe; returns its process once the window shows."""
        self.out = open(os.path.join(self.work, "vizor.err"), "w")
        started = time.monotonic()
        process = subprocess.Popen(MASKED + [WINE64, VIZOR], env=self.env, cwd=self.work,
                                   stdout=self.out, stderr=subprocess.STDOUT)
        check(self.driver.ask("find 60000").startswith("ok"), "the window did not show")
        shown = time.monotonic() - started
        self.figures.setdefault("start-up to window shown (s)", []).append(round(shown, 2))
        return process

    def ended(self, process, status, timeout=60):
        if self.driver.ask(f"gone {timeout * 1000}") != "gone":
            try:
                log = " | ".join(self.driver.log()[-4:])
            except AssertionError as error:
                log = f"(unreadable: {error})"
            raise AssertionError(f"the window stayed {timeout} s; its log: {log}; the panel: {self.panel_trace()}")
        code = process.wait(timeout=timeout)
        check(code == status, f"exit status {code}, not {status}")


def opening_screen(run, d):
    it, en = 1, 2
    check(d.log() == [d.message(it, 2), d.message(it, 13)], f"opening screen {d.log()!r}")
    check(d.button() == (True, d.message(it, 1)), f"button {d.button()!r}")
    check(d.message(it, 13).endswith(" ") and len(d.message(it, 13)) == 40,
          "the catalogue's blanks")
    check(d.numbers("client")[2:] == [502, 189], f"client area {d.ask('client')}")
    check(d.ask("focus") == f"focus {PULSANTE}", f"focus {d.ask('focus')}")
    # Tab goes into the log and out of it again.
    for want in (DIALOG_BOX, PULSANTE):
        d.ask(f"key {VK_TAB}")
        deadline = time.monotonic() + 5
        while d.ask("focus") != f"focus {want}":
            check(time.monotonic() < deadline, f"Tab: {d.ask('focus')}, not {want}")
            time.sleep(0.02)
    tip1, tip2 = d.tip(1), d.tip(2)
    check(tip1 == "COM1: \\\\.\\COM1", f"COM1's tip {tip1!r}")
    check(tip2.startswith("Not available: "), f"COM2's tip {tip2!r}")
    print(f"COM2: {tip2}")
    # A disabled entry cannot be chosen, even by a forged command.
    d.ask(f"menu {COM1 + 1}")
    d.ask(f"menu {ENGLISH}")
    d.wait_log(d.message(en, 13), "the English opening screen", timeout=10)
    check(d.log() == [d.message(en, 2), d.message(en, 13)], f"English {d.log()!r}")
    check(d.button() == (True, d.message(en, 1)), f"English button {d.button()!r}")


def update_succeeds(run, d):
    lines = run.make_image(2)
    sim = run.panel()
    process = run.open_window()
    try:
        opening_screen(run, d)
        d.ask("watch-start")
        d.ask("click")
        d.wait_log(d.message(2, 11), "the reset request", timeout=20)
        check(d.message(2, 12) in d.log(), "message 12 after 11")
        shown_progress = ""
        deadline = time.monotonic() + 60
        while d.message(2, 9) not in d.log():
            check(time.monotonic() < deadline,
                  f"no success within 60 s: the window's log {d.log()!r}; the panel: {run.panel_trace()}")
            text = d.progress()[2]
            if "left" in text:
                shown_progress = text
            time.sleep(0.05)
        gap = float(d.ask("watch-stop").split()[1])
        run.figures["longest GUI thread silence during an update (ms)"] = round(gap, 1)
        log = d.log()
        for n in (6, 7, 14, 15, 16, 9):
            check(d.message(2, n) in log, f"message {n} missing: {log!r}")
        check(log.index(d.message(2, 7)) < log.index(d.message(2, 9)), "order of the messages")
        position, maximum, _ = d.progress()
        check(position == maximum == lines, f"progress {position}/{maximum}, {lines} lines")
        print(f"progress while streaming: {shown_progress!r}")
        check(shown_progress.endswith("left") and "%" in shown_progress,
              f"time left on the bar: {shown_progress!r}")
        if SCREENSHOT:
            x, y, w, h = d.numbers("rect")
            subprocess.run(["import", "-display", run.env["DISPLAY"], "-window", "root",
                            "-crop", f"{w}x{h}+{x}+{y}", "+repage", SCREENSHOT], check=True)
        d.ask("close")
        run.ended(process, 0)
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def no_closing_answer(run, d):
    run.make_image(2)
    sim = run.panel("--no-closing")
    process = run.open_window()
    try:
        # Italian, and the keyboard: Enter on the focused button.
        d.ask(f"key {VK_RETURN}")
        d.wait_log(d.message(1, 10), "ERRORE PROGRAMAZIONE", timeout=60)
        check(d.message(1, 9) not in d.log(), "success said without an answer")
        d.ask("close")
        run.ended(process, 0)
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def recovery_offer(run, d):
    """The update before left COM1's panel half-written (no closing answer):
    a panel that does not answer there is offered a reprogramming."""
    run.make_image(2)
    # The reset comes well after the failed read, so the offer is answered
    # before the loader starts.
    sim = run.panel("--half-written", reset_delay_ms=6000)
    process = run.open_window()
    try:
        check(any(line.startswith("half-written panel on COM1") for line in d.log()),
              f"the half-written panel not named at start: {d.log()!r}")
        d.ask("click")
        question = None
        deadline = time.monotonic() + 30
        while question is None:
            check(time.monotonic() < deadline, f"no offer: {d.log()!r}")
            question = d.text("dialog")
            time.sleep(0.05)
        check("Riprogramma" in question and "Vexa" in question and VEXA_INGLESE in question,
              f"the offer: {question!r}")
        d.ask(f"answer {YES}")
        d.wait_log(d.message(1, 9), "success after the reprogramming", timeout=60)
        d.ask("close")
        run.ended(process, 0)
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def live_port_list(run, d):
    """A port whose device comes and goes is probed again when the system
    says so: COM3's link in the prefix is pointed at a pseudo-terminal."""
    master, slave = os.openpty()
    link = os.path.join(run.prefix, "dosdevices", "com3")
    away = os.readlink(link)
    process = run.open_window()
    try:
        check(d.tip(3).startswith("Not available: "), f"COM3 at start: {d.tip(3)}")
        os.remove(link)
        os.symlink(os.ttyname(slave), link)
        d.ask("arrive COM3")
        check(d.tip(3) == "COM3: \\\\.\\COM3", f"COM3 arrived: {d.tip(3)!r}")
        os.remove(link)
        os.symlink(away, link)
        d.ask("depart COM3")
        check(d.tip(3).startswith("Not available: "), f"COM3 gone: {d.tip(3)!r}")
        d.ask("close")
        run.ended(process, 0)
    finally:
        if os.readlink(link) != away:
            os.remove(link)
            os.symlink(away, link)
        os.close(master)
        os.close(slave)


def press_until_streaming(d):
    """The window in English, the button pressed, and the image going out."""
    d.ask(f"menu {ENGLISH}")
    d.wait_log(d.message(2, 13), "English", timeout=10)
    d.ask("click")
    deadline = time.monotonic() + 60
    while "left" not in d.progress()[2]:
        check(time.monotonic() < deadline, f"the image did not start: {d.log()!r}")
        time.sleep(0.05)


def session_end(run, d):
    """Logging off while the image streams: the window refuses the query,
    and on the end itself stops as a stop does before it returns: the
    panel got part of the image, the day log has the stop and its verdict."""
    lines = run.make_image(48)
    sim = run.panel()
    process = run.open_window()
    try:
        press_until_streaming(d)
        check(d.ask("endsession") == "endsession 0", "the query was not refused")
        run.ended(process, 1)
        sim.terminate()
        sim.wait(timeout=10)
        received = run.records_received()
        check(0 < received < lines, f"the panel got {received} of {lines} records")
        logs = glob.glob(os.path.join(run.prefix, "drive_c", "users", "*", "AppData", "Local",
                                      "vizor", "update-*.log"))
        text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in logs)
        at = text.rfind("by the end of the Windows session")
        check(at >= 0 and "verdict: stopped" in text[at:], text[-1500:])
        print(f"session end: stopped after {received} of {lines} records")
    finally:
        if sim.poll() is None:
            sim.terminate()
            sim.wait(timeout=10)


def panel_on_com12(run, d):
    """A laptop with COM1, COM2 and a USB adapter Windows named COM12: the
    port list takes COM12 into the free third entry, shown by its name, and
    the update goes to it. The other names the prefix maps are taken out of
    the system's list of present ports for the while."""
    key = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
    listed = [line.split() for line in run.wine("reg", "query", key).stdout.splitlines()
              if "REG_SZ" in line]
    away = [(name, port) for name, _, port in listed if port not in ("COM1", "COM2", "COM12")]
    for name, _ in away:
        run.wine("reg", "delete", key, "/v", name, "/f")
    lines = run.make_image(2)
    sim = run.panel(link="com12")
    try:
        process = run.open_window()
        check(d.tip(3) == "COM12: \\\\.\\COM12", f"entry 3: {d.tip(3)!r}")
        check(d.tip(4).startswith("No port"), f"entry 4: {d.tip(4)!r}")
        d.ask(f"menu {COM1 + 2}")
        d.ask("click")
        d.wait_log(d.message(1, 9), "success on COM12", timeout=60)
        received = run.records_received()
        check(received == lines, f"COM12's panel got {received} of {lines} records")
        d.ask("close")
        run.ended(process, 0)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
        for name, port in away:
            run.wine("reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", port, "/f")


def scaled_for_dpi(run, d):
    """At 144 dpi the client area and the layout grow by half: 502 x 189
    become 753 x 284, the picture and the fonts with them."""
    key = r"HKCU\Control Panel\Desktop"
    r = run.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
    check(r.returncode == 0, r.stdout)
    try:
        process = run.open_window()
        check(d.numbers("client")[2:] == [753, 284], f"client area at 144 dpi {d.ask('client')}")
        # The session cut short by the close guard is named after these.
        check(d.log()[:2] == [d.message(1, 2), d.message(1, 13)], f"opening screen {d.log()!r}")
        d.ask("close")
        run.ended(process, 0)
    finally:
        run.wine("reg", "delete", key, "/v", "LogPixels", "/f")


def missing_image(run, d):
    os.remove(os.path.join(run.data, VEXA_INGLESE))
    sim = run.panel()
    process = run.open_window()
    try:
        d.ask("click")
        d.wait_log(d.message(1, 5), "the refusal", timeout=30)
        log = d.log()
        # Refused before anyone is asked to reset the panel, saying why.
        check(d.message(1, 11) not in log, f"reset asked for a missing image: {log!r}")
        check(any(VEXA_INGLESE in line for line in log), f"the image not named: {log!r}")
        print("missing image: " + " | ".join(l.strip() for l in log[2:] if l.strip()))
        d.ask("close")
        run.ended(process, 0)
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def close_guard(run, d):
    lines = run.make_image(48)
    sim = run.panel()
    process = run.open_window()
    try:
        press_until_streaming(d)
        d.ask("close")
        question = None
        deadline = time.monotonic() + 10
        while question is None:
            check(time.monotonic() < deadline, "no question on closing while streaming")
            question = d.text("dialog")
        check(CLOSE_QUESTION_EN in question and KEEP_UPDATING_EN in question
              and CLOSE_ANYWAY_EN in question, f"the question: {question!r}")
        # Keep updating: the image goes on, the window stays.
        before = d.progress()[0]
        check(d.ask(f"answer {NO}") == "answered", "answering keep")
        # The answered question is gone before the window is closed again:
        # else the second answer could go to it while it is taken down.
        deadline = time.monotonic() + 10
        while d.text("dialog") is not None:
            check(time.monotonic() < deadline, "the question stayed after keep updating")
            time.sleep(0.05)
        deadline = time.monotonic() + 10
        while d.progress()[0] <= before:
            check(time.monotonic() < deadline, "the image stopped after keep updating")
            time.sleep(0.05)
        check(d.ask("gone 0") == "there", "the window closed on keep updating")
        # Close anyway: the stream stops after its line and the window goes.
        d.ask("close")
        deadline = time.monotonic() + 10
        while d.text("dialog") is None:
            check(time.monotonic() < deadline, "no question the second time")
        d.ask(f"answer {YES}")
        run.ended(process, 1)
        sim.terminate()
        sim.wait(timeout=10)
        received = run.records_received()
        check(0 < received < lines, f"the panel got {received} of {lines} records")
        print(f"close guard: stopped after {received} of {lines} records")
    finally:
        if sim.poll() is None:
            sim.terminate()
            sim.wait(timeout=10)


def main():
    for path in (VIZOR, DRIVER, SIM):
        if not os.path.exists(path):
            print(f"skipped: {path} is not built (scripts/build-windows builds the Windows side)")
            return 77
    if shutil.which("srec_cat") is None:
        print("skipped: no srec_cat")
        return 77
    run = Run()
    failures = 0
    try:
        run.start_display()
        run.make_prefix()
        run.driver = Driver(run.env, run.work)
        for test in (update_succeeds, no_closing_answer, recovery_offer, live_port_list,
                     missing_image, close_guard, session_end, panel_on_com12,
                     scaled_for_dpi):
            started = time.monotonic()
            try:
                test(run, run.driver)
                print(f"ok   {test.__name__} ({time.monotonic() - started:.1f} s)")
            except Exception as error:  # noqa: BLE001 - every failure is reported
                failures += 1
                print(f"FAIL {test.__name__}: {error}")
                with open(os.path.join(run.work, "vizor.err"), errors="replace") as f:
                    print(f.read()[-2000:])
                subprocess.run([WINESERVER, "-k"], env=run.env, timeout=60)
                run.driver.close()
                subprocess.run(MASKED + [WINESERVER, "-p"], env=run.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                run.driver = Driver(run.env, run.work)
        for name, value in run.figures.items():
            print(f"figure: {name}: {value}")
        return 1 if failures else 0
    finally:
        if run.driver is not None:
            run.driver.close()
        subprocess.run([WINESERVER, "-k"], env=run.env, timeout=60)
        if run.xvfb is not None:
            run.xvfb.terminate()
            run.xvfb.wait(timeout=10)
        forget_server(run.prefix)
        shutil.rmtree(run.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

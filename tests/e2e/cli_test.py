#!/usr/bin/env python3
"""The real vizor binary on the command line, no display, against simulated
panels on pseudo-terminals: help and version, the missing display, ports,
check over a table of image files, identify, update on one and on three
panels (one of them without a closing answer), JSON lines, Ctrl-C in the
middle of the image, the update log on disk, readers that go away or do not
read, one device named twice, the bounded wait for the loader, and a table
of termination signals by front end and state; a panel left half-written
by a killed update, named by the next start and brought back by `vizor
recover`, and the update history; a watch whose reader leaves, closed
standard descriptors, SIGHUP then SIGINT, more ports than the terminal has
rows, and a reader that stops while trace lines pour in.

    cli_test.py BUILD_DIR [GROUP]
"""
import datetime
import fcntl
import glob
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import termios
import time
import traceback

BUILD = os.path.abspath(sys.argv[1])
VIZOR = os.path.join(BUILD, "main", "vizor")
SIM = os.path.join(BUILD, "sim", "vizor-panel-sim")
PRESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "vizor-press")
WORK = tempfile.mkdtemp(prefix="vizor-cli-")
DATA = os.path.join(WORK, "Data")
STATE = os.path.join(WORK, "state")
os.makedirs(DATA)
VEXA_INGLESE = "FWVXE0VRAKAA0I_2d00.mot"


def environment(ports=""):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["VIZOR_PORTS"] = ports
    env["XDG_STATE_HOME"] = STATE
    return env


def vizor(*args, ports="", timeout=120):
    return subprocess.run([VIZOR, *args], cwd=WORK, env=environment(ports), capture_output=True,
                          text=True, timeout=timeout)


def make_image(name, kib):
    path = os.path.join(DATA, name)
    subprocess.run(["srec_cat", "-generate", "0", str(kib * 1024), "-random", "-o", path, "-Motorola",
                    "-Address_Length=4", "-Output_Block_Size", "32", "-Line_Termination=CRLF"],
                   check=True)
    with open(path, "rb") as f:
        return path, f.read().count(b"\n")


class Panel:
    """A simulated panel as its own process; `link` is its device path."""

    def __init__(self, name, *options):
        self.link = os.path.join(WORK, name)
        self.report = os.path.join(WORK, name + ".json")
        self.log = open(os.path.join(WORK, name + ".log"), "w")
        # The panel resets 3 s after its answer, 0.95 s after the read's
        # window at the earliest: a loader burst inside the window spoils
        # the answer, and a tool woken late under load still reads then.
        self.process = subprocess.Popen([SIM, "--link", self.link, "--reset-delay-ms", "3000",
                                         "--report", self.report, "--verbose",
                                         *options], stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.process.stdout.readline()  # the device path: it is there
        self.device = os.path.realpath(self.link)  # the pseudo-terminal itself

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()

    def trace(self):
        with open(self.log.name) as f:
            return f.read()

    def banners(self):
        """Banners its loader has taken so far, right or wrong."""
        return len(re.findall(r"\] banner (ok|WRONG)", self.trace()))

    def press_reset(self):
        """The installer presses the panel's reset button."""
        self.process.send_signal(signal.SIGUSR1)

    def records(self):
        for _ in range(50):
            try:
                with open(self.report) as f:
                    return json.load(f)["records_received"]
            except (OSError, ValueError):
                time.sleep(0.1)
        return -1


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def wait_until(condition, what, timeout=30, saw=None):
    """Waits for `condition`; past the deadline, says what it waited for and
    what `saw()` shows instead."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}" +
                                 (f"; instead: {saw()}" if saw else ""))
        time.sleep(0.02)


def last_lines(text, count=3):
    lines = [line for line in text.splitlines() if line.strip()]
    return " | ".join(lines[-count:]) if lines else "(nothing)"


def day_log():
    """The update log on disk, all days."""
    text = ""
    for path in sorted(glob.glob(os.path.join(STATE, "vizor", "update-*.log"))):
        with open(path, errors="replace") as f:
            text += f.read()
    return text


def test_help_version_and_no_display():
    result = vizor("--help")
    check(result.returncode == 0 and "vizor update PORT" in result.stdout, result.stdout)
    result = vizor("--version")
    check(result.returncode == 0 and result.stdout.strip() == "vizor 2.0.15", result.stdout)
    result = vizor()  # the window, but there is no display
    check(result.returncode == 2, f"exit {result.returncode}")
    lines = result.stderr.strip().splitlines()
    check(len(lines) == 1 and "no display" in lines[0] and "vizor --help" in lines[0], result.stderr)
    result = vizor("frobnicate")
    check(result.returncode == 2 and "unknown command" in result.stderr, result.stderr)


def test_window_start_report():
    """What the window says on standard error at start: a line per port with a
    device, one for the numbers without, the entries past the eighth, and a
    path that is no terminal."""
    panel = Panel("com-start", "--no-reset")
    try:
        ports = ":".join([panel.link, "/dev/null", "", "", "", "", "", "", "/dev/ttyEXTRA9"])
        env = environment(ports)
        env["QT_QPA_PLATFORM"] = "offscreen"
        process = subprocess.Popen([VIZOR], cwd=WORK, env=env, stderr=subprocess.PIPE, text=True)
        lines = []
        for line in process.stderr:
            if line.startswith("vizor:"):
                lines.append(line.rstrip("\n"))
            if "VIZOR_PORTS names more than eight" in line:
                break
        process.terminate()
        process.wait(timeout=10)
        check(lines[0] == f"vizor: COM1 {panel.link}: available", lines)
        check(lines[1] == "vizor: COM2 /dev/null: /dev/null is not a serial device", lines)
        check(lines[2] == "vizor: COM3, COM4, COM5, COM6, COM7, COM8: no device (VIZOR_PORTS names the devices)",
              lines)
        check("/dev/ttyEXTRA9 has no port number" in lines[3], lines)
        check(len(lines) == 4, lines)
    finally:
        panel.close()


def test_check_table():
    good, lines = make_image("good.mot", 2)
    with open(good) as f:
        text = f.read()
    records = text.splitlines()
    cases = {
        "good": (text, 0, None),
        "empty": ("", 1, None),
        "not an S-record": (records[0] + "\r\nHELLO\r\n" + records[-1] + "\r\n", 1, "not an S-record"),
        # The last hex digit of a data record's checksum changed.
        "bad checksum": (records[0] + "\r\n" + records[1][:-1] + ("0" if records[1][-1] != "0" else "1")
                         + "\r\n", 1, "bad checksum"),
    }
    for name, (content, status, problem) in cases.items():
        path = os.path.join(WORK, name.replace(" ", "-") + ".mot")
        with open(path, "w") as f:
            f.write(content)
        result = vizor("check", path)
        check(result.returncode == status, f"{name}: exit {result.returncode}\n{result.stdout}")
        if problem:
            check(problem in result.stdout, f"{name}: {result.stdout}")
    result = vizor("check", "--json", good, os.path.join(WORK, "missing.mot"))
    check(result.returncode == 1, f"exit {result.returncode}")
    first, second = [json.loads(line) for line in result.stdout.splitlines()]
    check(first["ok"] and first["lines"] == lines and first["records"]["S3"] == lines - 2, first)
    check(first["data_bytes"] == 2048, first)
    sha256 = subprocess.run(["sha256sum", good], capture_output=True, text=True, check=True).stdout.split()[0]
    check(first["sha256"] == sha256 and first["size"] == os.path.getsize(good), first)
    check(f"  sha256: {sha256}" in vizor("check", good).stdout.splitlines(), "sha256 in the plain output")
    # 78 characters a data record at 11 bits and 115200 bit/s, plus 3 ms a line.
    check(abs(first["seconds"] - lines * 0.0104) < 0.5, first)
    check(not second["ok"] and "No such file" in second["error"], second)
    check(second["sha256"] is None and second["size"] is None, second)


def test_ports_watch_sees_a_device_come_and_go():
    link = os.path.join(WORK, "com-watched")
    watcher = subprocess.Popen([VIZOR, "ports", "--watch", "--json"], cwd=WORK, env=environment(link),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in watcher.stdout], daemon=True).start()

    def next_object(what):
        try:
            return json.loads(lines.get(timeout=20))
        except queue.Empty:
            raise AssertionError(f"vizor ports --watch said nothing of {what} within 20 s")

    panel = None
    try:
        listed = next_object("the list")  # the list first: COM1, nothing there yet
        check(listed["kind"] == "port" and listed["port"] == "COM1"
              and listed["state"] in ("no-device", "unavailable"), listed)
        for _ in range(7):
            next_object("the list")
        panel = Panel("com-watched")
        arrived = next_object("the arrival")
        check(arrived["kind"] == "port-arrived" and arrived["device"] == link, arrived)
        panel.close()
        panel = None
        departed = next_object("the departure")
        check(departed["kind"] == "port-departed" and departed["device"] == link, departed)
        watcher.send_signal(signal.SIGINT)
        check(watcher.wait(timeout=10) == 0, f"exit {watcher.returncode}: {watcher.stderr.read()}")
    finally:
        if panel:
            panel.close()
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait()


def test_ports_and_identify():
    panel = Panel("com-identify", "--no-reset")
    try:
        result = vizor("ports", ports=panel.link)
        check(result.returncode == 0, result.stderr)
        check(any(line.startswith("COM1") and panel.link in line and "available" in line
                  for line in result.stdout.splitlines()), result.stdout)
        os.makedirs(DATA, exist_ok=True)
        for name in os.listdir(DATA):
            os.unlink(os.path.join(DATA, name))
        result = vizor("identify", "COM1", ports=panel.link)
        check(result.returncode == 1, f"no image yet: exit {result.returncode}\n{result.stdout}")
        check("cannot be read" in result.stdout and "No such file" in result.stdout and VEXA_INGLESE in result.stdout, result.stdout)
        make_image(VEXA_INGLESE, 1)
        result = vizor("identify", panel.link, "--json")
        found = json.loads(result.stdout)
        check(result.returncode == 0 and found["ready"], result.stdout)
        check(found["brand"] == "Vexa" and found["language_key"] == "Inglese" and found["language"] == "English"
              and found["lines"] > 0, found)
        result = vizor("identify", panel.link, "--language", "GERMAN")
        check(result.returncode == 1 and "language: German (chosen with --language)" in result.stdout
              and "the panel's firmware is in English; the German image is chosen" in result.stdout, result.stdout)
    finally:
        panel.close()


def test_update_three_panels_one_failing():
    _, lines = make_image(VEXA_INGLESE, 2)
    panels = [Panel("com-a"), Panel("com-b", "--no-closing"), Panel("com-c")]
    try:
        result = vizor("update", *[p.link for p in panels], "--json", timeout=120)
        check(result.returncode == 1, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        events = [json.loads(line) for line in result.stdout.splitlines()]
        verdicts = {e["port"]: e["verdict"] for e in events if e["kind"] == "verdict"}
        check(verdicts == {panels[0].link: "success", panels[1].link: "programming-error",
                           panels[2].link: "success"}, verdicts)
        summary = {e["port"]: e for e in events if e["kind"] == "summary"}
        check(all(s["sent"] == lines and s["total"] == lines for s in summary.values()), summary)
        check(all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", e["time"]) for e in events),
              "time stamps with their offset")
        check(any(e["kind"] == "log" and e.get("message") == 11 for e in events), "reset message")
        check(all(p.records() == lines for p in panels), [p.records() for p in panels])
    finally:
        for p in panels:
            p.close()
    # The update log on disk holds all three, with their verdicts.
    logs = sorted(os.listdir(os.path.join(STATE, "vizor")))
    check(len(logs) == 2 and logs[0] == "history.jsonl" and logs[1].startswith("update-"), logs)
    with open(os.path.join(STATE, "vizor", logs[1])) as f:
        text = f.read()
    check(text.count("verdict: success") >= 2 and "verdict: programming-error" in text, text[-2000:])
    check(f"image: {DATA}/{VEXA_INGLESE}" in text, "image path in the log")


def test_update_one_panel_plain_output():
    _, lines = make_image(VEXA_INGLESE, 1)
    panel = Panel("com-plain")
    try:
        result = vizor("update", "COM1", "--language", "ENGLISH", ports=panel.link)
        check(result.returncode == 0, f"exit {result.returncode}\n{result.stdout}")
        out = result.stdout.splitlines()
        check("COM1: Reset the panel microprocessor" in out, result.stdout)
        check("COM1: Programming succesfully" in out, result.stdout)
        check(any(line.startswith("COM1") and "success" in line and f"{lines}/{lines}" in line
                  for line in out), result.stdout)
        check(out[-1] == "1 of 1 panel updated", out[-1])
        check(any(line.startswith("COM1") and " English " in line for line in out), "the language as read")
    finally:
        panel.close()


def test_a_signed_list_refuses_a_tampered_image():
    """A folder whose SHA256SUMS is signed by a trusted key (real sha256sum
    and minisign, a throw-away key): the image goes out and says who signed;
    the same image with one record changed (its checksum made good) is
    refused before the reset, and the panel hears nothing."""
    folder = os.path.join(WORK, "signed")
    config = os.path.join(WORK, "signed-config")
    os.makedirs(os.path.join(config, "vizor", "trusted-keys"))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    image, _ = make_image(VEXA_INGLESE, 1)
    shutil.move(image, os.path.join(folder, VEXA_INGLESE))
    image = os.path.join(folder, VEXA_INGLESE)
    key = os.path.join(WORK, "signed-key")
    subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key"], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    shutil.copy(key + ".pub", os.path.join(config, "vizor", "trusted-keys", "maker.pub"))
    key_id = open(key + ".pub").readline().split()[-1]
    with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
        subprocess.run(["sha256sum", VEXA_INGLESE], cwd=folder, stdout=f, check=True)
    subprocess.run(["minisign", "-S", "-W", "-s", key + ".key", "-m", os.path.join(folder, "SHA256SUMS")],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)

    def run(*args, ports=""):
        env = environment(ports)
        env["XDG_CONFIG_HOME"] = config
        env["VIZOR_REQUIRE_SIGNED"] = "1"
        data = ["--data", folder] if args[0] in ("update", "identify") else []
        return subprocess.run([VIZOR, *args, *data], cwd=WORK, env=env, capture_output=True, text=True,
                              timeout=120)

    result = run("check", image)
    check(f"  checksum list: signed by {key_id}" in result.stdout.splitlines(), result.stdout)
    panel = Panel("com-signed")
    try:
        result = run("update", panel.link, ports=panel.link)
        check(result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        check(f"{VEXA_INGLESE[:-4]} (signed by {key_id})" in result.stdout, result.stdout)
    finally:
        panel.close()
    check("sha256 " in day_log() and f"signed by {key_id}" in day_log(), "the day log's image line")
    with open(os.path.join(STATE, "vizor", "history.jsonl")) as f:
        starts = [json.loads(line) for line in f if '"start"' in line]
    check(starts[-1]["authenticity"] == {"status": "signed", "key_id": key_id,
                                         "list": os.path.join(folder, "SHA256SUMS")}, starts[-1])

    # One data byte changed, the record's checksum made good again.
    with open(image, newline="") as f:
        records = f.read().split("\r\n")
    record = records[1]
    data = bytearray.fromhex(record[2:-2])
    data[5] ^= 0x01
    body = bytes(data)
    records[1] = "S3" + body.hex().upper() + "%02X" % (~sum(body) & 0xFF)
    with open(image, "w", newline="") as f:
        f.write("\r\n".join(records))
    result = run("check", "--json", image)
    checked = json.loads(result.stdout)
    check(result.returncode == 1 and checked["ok"] is False and checked["problems"] == [], result.stdout)
    check(checked["authenticity"]["status"] == "refused" and "is not the file" in checked["authenticity"]["problem"],
          checked)
    panel = Panel("com-identify", "--no-reset")
    try:
        result = run("identify", panel.link, "--json", ports=panel.link)
        identified = json.loads(result.stdout.splitlines()[-1])
        check(result.returncode == 1 and not identified["ready"] and "is not the file" in identified["error"],
              result.stdout)
        check(identified["authenticity"]["status"] == "refused", identified)
    finally:
        panel.close()
    panel = Panel("com-tampered")
    try:
        result = run("update", panel.link, ports=panel.link)
        check(result.returncode == 1, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        said = result.stdout + result.stderr
        check("Cannot read the firmware image: " in said and "is not the file" in said, said)
        check("Reset the panel" not in said, "nobody is asked to reset the panel")
    finally:
        panel.close()
    check(panel.records() <= 0 and panel.banners() == 0, "nothing was sent")


def test_an_unwritable_day_log_is_said_once():
    make_image(VEXA_INGLESE, 1)
    panel = Panel("com-nolog")
    blocker = os.path.join(WORK, "state-is-a-file")
    with open(blocker, "w") as f:
        f.write("not a folder\n")
    try:
        env = environment(panel.link)
        env["XDG_STATE_HOME"] = blocker
        result = subprocess.run([VIZOR, "update", "COM1"], cwd=WORK, env=env, capture_output=True,
                                text=True, timeout=120)
        check(result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        said = [line for line in result.stderr.splitlines() if "the update log cannot be written" in line]
        check(len(said) == 1 and said[0].startswith("vizor: COM1: ") and blocker in said[0], result.stderr)
        check(panel.records() > 0, "the panel took its image")
    finally:
        panel.close()


def test_ctrl_c_mid_stream():
    _, lines = make_image(VEXA_INGLESE, 16)  # 514 lines, about 5 s
    panel = Panel("com-stop")
    try:
        process = subprocess.Popen([VIZOR, "update", panel.link, "--json"], cwd=WORK,
                                   env=environment(), stdout=subprocess.PIPE, text=True)
        events = []
        for line in process.stdout:
            events.append(json.loads(line))
            if events[-1]["kind"] == "progress" and events[-1]["sent"] > 0:
                process.send_signal(signal.SIGINT)
                break
        events += [json.loads(line) for line in process.stdout]
        status = process.wait(timeout=30)
        check(status == 130, f"exit {status}")
        verdict = [e for e in events if e["kind"] == "verdict"]
        check(len(verdict) == 1 and verdict[0]["verdict"] == "stopped", verdict)
        sent = verdict[0]["sent"]
        check(0 < sent < lines, f"{sent} of {lines}")
        stop = [e for e in events if e["kind"] == "log" and "stopped by SIGINT" in e["text"]]
        check(stop and stop[0]["text"] == f"The update was stopped by SIGINT after {sent} of {lines} lines",
              stop)
        check(panel.records() == sent, f"the loader got {panel.records()}, the tool sent {sent}")
    finally:
        panel.close()


def test_output_never_holds_an_update():
    """A reader that goes away after three lines, and one that reads nothing
    until the update is over: the panel gets its whole image and the exit
    status is the verdict's."""
    _, lines = make_image(VEXA_INGLESE, 2)
    panel = Panel("com-head")
    try:
        process = subprocess.Popen([VIZOR, "update", panel.link, "--language", "ENGLISH"], cwd=WORK,
                                   env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        head = [process.stdout.readline() for _ in range(3)]
        process.stdout.close()  # | head -3
        status = process.wait(timeout=60)
        check(status == 0, f"exit {status} after {head}\n{process.stderr.read()}")
        check(panel.records() == lines, f"the loader got {panel.records()} of {lines}")
    finally:
        panel.close()

    # A pipe already full before the first line: every write waits for a
    # reader that reads only once the day log has the verdict.
    panel = Panel("com-stuck")
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.write(write_end, b"x" * 4095 + b"\n")
        verdicts = day_log().count("verdict:")
        process = subprocess.Popen([VIZOR, "update", panel.link, "--json"], cwd=WORK, env=environment(),
                                   stdout=write_end)
        os.close(write_end)
        wait_until(lambda: day_log().count("verdict:") > verdicts, "the verdict in the update log", 60,
                   lambda: f"the update log ends: {last_lines(day_log())}; the panel: {last_lines(panel.trace())}")
        decided = time.time()
        with os.fdopen(read_end, "r") as reader:
            output = reader.read().splitlines()[1:]
        status = process.wait(timeout=10)
        events = [json.loads(line) for line in output]
        verdict = [e for e in events if e["kind"] == "verdict"]
        check(status == 0 and verdict and verdict[0]["verdict"] == "success", f"exit {status}: {events}")
        check([e["kind"] for e in events][-1] == "summary", "every line, in order")
        stamp = datetime.datetime.fromisoformat(verdict[0]["time"]).timestamp()
        check(stamp <= decided + 1, f"the verdict came at {verdict[0]['time']}, the reader at {decided}")
        check(panel.records() == lines, f"the loader got {panel.records()} of {lines}")
    finally:
        panel.close()


def test_one_device_named_twice():
    """A link and the device it leads to, COM1 and its device: refused before
    any port opens."""
    panel = Panel("com-twice", "--no-reset")
    try:
        cases = [
            ([panel.link, panel.device],
             f"vizor: {panel.link} and {panel.device} are the same device ({panel.device}); "
             "name each panel's port once"),
            (["COM1", panel.link],
             f"vizor: COM1 and {panel.link} are the same device ({panel.device}); name each panel's port once"),
        ]
        for arguments, message in cases:
            result = vizor("update", *arguments, ports=panel.link)
            check(result.returncode == 2 and result.stderr.strip() == message,
                  f"{arguments}: exit {result.returncode}: {result.stderr}")
        check("memory read request" not in panel.trace(), "a port was opened")
    finally:
        panel.close()


def test_wait_for_the_loader_is_bounded():
    result = vizor("--help")
    check("--wait-loader SECONDS" in result.stdout, "--wait-loader in --help")
    for wrong in (["-1"], ["soon"], []):
        result = vizor("update", "/dev/null", "--wait-loader", *wrong)
        check(result.returncode == 2 and "--wait-loader" in result.stderr, result.stderr)
    make_image(VEXA_INGLESE, 1)
    panel = Panel("com-noloader", "--no-reset")
    try:
        start = time.monotonic()
        result = vizor("update", panel.link, "--json", "--wait-loader", "1")
        took = time.monotonic() - start
        events = [json.loads(line) for line in result.stdout.splitlines()]
        verdict = [e["verdict"] for e in events if e["kind"] == "verdict"]
        check(result.returncode == 1 and verdict == ["no-loader"], f"exit {result.returncode}: {verdict}")
        check(took < 8, f"took {took:.1f} s")
    finally:
        panel.close()
    check(panel.records() == 0, "nothing was sent")


# The documented fields of each kind (vizor.1, JSON OUTPUT): name -> the
# types it may have. Every object also has format, kind and time.
COMMON = {"format": (int,), "kind": (str,), "time": (str,)}
PORT = {"port": (str,)}
NULLABLE_TEXT = (str, type(None))
IDENTITY = {"answered": (bool,), "updatable": (bool,), "identification": (str,), "brand": NULLABLE_TEXT,
            "language_key": NULLABLE_TEXT, "language": NULLABLE_TEXT, "language_chosen": (bool,)}
SCHEMA = {
    "log": {**PORT, "message": (int, type(None)), "text": (str,), "trace": (bool,)},
    "identified": {**PORT, **IDENTITY},
    "identify": {**PORT, **IDENTITY, "image": NULLABLE_TEXT, "lines": (int, type(None)),
                 "error": NULLABLE_TEXT, "ready": (bool,), "authenticity": (dict, type(None))},
    "image": {**PORT, "image": (str,), "lines": (int,)},
    "progress": {**PORT, "sent": (int,), "total": (int,), "seconds_left": (int, float, type(None))},
    "verdict": {**PORT, "verdict": (str,), "sent": (int,), "total": (int,), "seconds": (int, float)},
    "summary": {**PORT, "brand": NULLABLE_TEXT, "language_key": NULLABLE_TEXT, "language": NULLABLE_TEXT,
                "image": NULLABLE_TEXT, "sent": (int,), "total": (int,), "seconds": (int, float),
                "verdict": (str,)},
    "check": {"image": (str,), "ok": (bool,), "error": NULLABLE_TEXT, "lines": (int,), "empty_lines": (int,),
              "records": (dict,), "not_srecords": (int,), "bad_checksums": (int,), "data_bytes": (int,),
              "size": (int, type(None)), "sha256": NULLABLE_TEXT, "seconds": (int, float), "problems": (list,),
              "authenticity": (dict, type(None))},
    "half-written": {**PORT, "device": NULLABLE_TEXT, "brand": (str,), "language_key": (str,), "image": (str,),
                     "sha256": NULLABLE_TEXT, "started": (str,), "recovery": (bool,), "lines_sent": (int, type(None)),
                     "lines": (int,), "verdict": NULLABLE_TEXT, "text": (str,)},
    "history": {**PORT, "session": (str,), "front_end": (str,), "version": (str,), "host": NULLABLE_TEXT,
                "device": NULLABLE_TEXT,
                "adapter": NULLABLE_TEXT, "identification": NULLABLE_TEXT, "brand": (str,), "language_key": (str,),
                "image": (str,), "image_size": (int,), "sha256": (str,), "lines": (int,), "recovery": (bool,),
                "image_started": (bool,), "ended": (bool,), "end_time": NULLABLE_TEXT, "verdict": NULLABLE_TEXT,
                "lines_sent": (int, type(None)), "seconds": (int, float, type(None)), "why": NULLABLE_TEXT},
    "port": {**PORT, "number": (int,), "device": NULLABLE_TEXT, "state": (str,), "reason": NULLABLE_TEXT,
             "adapter": (dict, type(None))},
    "left-out": {"device": (str,), "reason": (str,)},
    "dropped": {"lines": (int,)},
    "port-arrived": {"device": (str,), "key": NULLABLE_TEXT, "reason": NULLABLE_TEXT, "adapter": (dict, type(None))},
    "port-departed": {"device": (str,), "key": NULLABLE_TEXT, "reason": NULLABLE_TEXT, "adapter": (dict, type(None))},
}


def json_lines(result, schema_of=lambda kind: kind):
    """Every line of standard output as JSON (strict UTF-8), each checked
    against its kind's fields."""
    objects = []
    for line in result.stdout.decode("utf-8").splitlines():
        event = json.loads(line)
        fields = {**COMMON, **SCHEMA[schema_of(event["kind"])]}
        check(set(event) == set(fields), f"{event['kind']}: {sorted(set(event) ^ set(fields))}")
        for name, types in fields.items():
            check(isinstance(event[name], types) and not (isinstance(event[name], bool) and bool not in types),
                  f"{event['kind']}.{name} = {event[name]!r}")
        check(event["format"] == 1, event)
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", event["time"]), event["time"])
        objects.append(event)
    return objects


def test_json_shape():
    """Each command's objects against their documented fields: a panel that
    answers, one that never does, and a port path that is not UTF-8."""
    _, lines = make_image(VEXA_INGLESE, 1)
    good, silent = Panel("com-shape-good", "--burst-bad", "3"), Panel("com-shape-silent", "--answer-fault", "silent")
    odd = os.fsencode(WORK) + b"/com-\xff-odd"
    os.symlink(good.link, odd)
    try:
        env = environment(":".join([good.link, silent.link, "/dev/null"]))
        run = lambda *args: subprocess.run([VIZOR, *args], cwd=WORK, env=env, capture_output=True, timeout=120)
        result = run("update", odd, silent.link, "--json", "-v")
        check(result.returncode == 1, f"exit {result.returncode}: {result.stderr}")
        events = json_lines(result)
        odd_name = odd.decode("utf-8", errors="replace")
        check({e["port"] for e in events} == {odd_name, silent.link}, "the odd path with U+FFFD")
        verdicts = {e["port"]: e["verdict"] for e in events if e["kind"] == "verdict"}
        check(verdicts == {odd_name: "success", silent.link: "communication-error"}, verdicts)
        quiet = [e for e in events if e["port"] == silent.link and e["kind"] in ("identified", "summary")]
        check(len(quiet) == 2 and all(e["brand"] is None and e["language"] is None for e in quiet), quiet)
        check(any(e["kind"] == "log" and e["trace"] for e in events), "-v gives the wire trace")
        progress = [e for e in events if e["kind"] == "progress"]
        check(progress[-1]["sent"] == progress[-1]["total"] == lines, progress[-1])

        result = run("identify", "--json", silent.link)
        (found,) = json_lines(result, lambda kind: "identify")
        check(result.returncode == 1 and not found["answered"] and found["brand"] is None and found["error"], found)
        result = run("check", "--json", os.path.join(DATA, VEXA_INGLESE), os.path.join(WORK, "none.mot"))
        check([e["ok"] for e in json_lines(result)] == [True, False], result.stdout)
        result = run("ports", "--json")
        ports = json_lines(result)
        check([p["port"] for p in ports if p["kind"] == "port"] == [f"COM{n}" for n in range(1, 9)], ports)
        check([p["state"] for p in ports[:4]] == ["available", "available", "unavailable", "no-device"], ports)
        check("not a serial device" in ports[2]["reason"] and ports[3]["device"] is None, ports)
    finally:
        os.unlink(odd)
        good.close()
        silent.close()


def test_user_mistakes():
    """What the user typed wrong: said on standard error with exit status 2,
    nothing on standard output, no port read."""
    panel = Panel("com-mistakes", "--no-reset")
    missing = os.path.join(WORK, "no-such-port")
    cases = [  # arguments -> exit status, what standard error says
        (["update", missing], 2, "the device is not present"),
        (["update", "COM1", "--data", os.path.join(WORK, "nowhere")], 2, "no such folder"),
        (["identify", "COM1", "--data", os.path.join(WORK, "nowhere")], 2, "no such folder"),
        (["update", "COM9"], 2, "not a port: COM9"),
        (["update", "COM1", "--frob"], 2, "unknown option: --frob"),
        (["update", "COM1", "--jsn"], 2, "did you mean --json?"),
        (["updte", "COM1"], 2, "did you mean vizor update?"),
        (["ports", "extra"], 2, "unexpected extra"),
        (["identify", "COM1", "COM2"], 2, "unexpected COM2"),
        (["update", "--data", "--json", "COM1"], 2, "--data needs a folder"),
        (["check", "--wait-loader", "3", "x.mot"], 2, "--wait-loader is not an option of vizor check"),
        ([], None, None),
    ]
    try:
        for arguments, status, said in cases[:-1]:
            result = vizor(*arguments, ports=panel.link)
            row = " ".join(arguments)
            check(result.returncode == status and said in result.stderr and result.stdout == "",
                  f"{row}: exit {result.returncode}\nout: {result.stdout}\nerr: {result.stderr}")
        check("memory read request" not in panel.trace(), "a port was read")
        for arguments in (["update", "--help"], ["help", "check"], ["--json", "ports"], ["ports", "--", ]):
            result = vizor(*arguments, ports=panel.link)
            check(result.returncode == 0 and result.stdout and result.stderr == "",
                  f"{arguments}: exit {result.returncode}: {result.stderr}")
        check("usage: vizor update" in vizor("update", "--help").stdout, "update --help")
        check(json.loads(vizor("--json", "ports", ports=panel.link).stdout.splitlines()[0])["state"] == "available",
              "options before the command")
    finally:
        panel.close()


def on_terminal(args, columns, term, extra_env=None, rows=50):
    """Runs vizor on a pseudo-terminal `columns` wide and `rows` high;
    returns its exit status and everything it wrote."""
    import pty
    import struct
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    env = {**environment(), "TERM": term, **(extra_env or {})}
    process = subprocess.Popen([VIZOR, *args], cwd=WORK, env=env, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    data = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer closed its side
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    return process.wait(timeout=30), data


def screen_of(data, columns, rows=None):
    """The rows a terminal `columns` wide shows after `data`, scrollback
    included: printing with automatic margins (a character past the last
    column starts a new row), CR, LF, and the moves the live lines use
    (CSI n F, CSI J, CSI K; colours ignored). With `rows`, the screen is
    that high and a move up stops at its top row."""
    height = rows
    rows, row, column, wrap_next = [[]], 0, 0, False
    screen_top = 0  # the row shown at the screen's top

    def top():
        nonlocal screen_top
        if height is not None:
            screen_top = max(screen_top, row - height + 1)
        return screen_top

    text = data.decode("utf-8", errors="replace")
    i = 0
    while i < len(text):
        c = text[i]
        i += 1
        if c == "\x1b":
            match = re.match(r"\[(\d*)([A-Za-z])", text[i:])
            i += match.end()
            count, command = int(match.group(1) or 1), match.group(2)
            if command == "F":
                row, column, wrap_next = max(top(), row - count), 0, False
            elif command == "J":
                del rows[row + 1:]
                del rows[row][column:]
            elif command == "K":
                del rows[row][column:]
            continue
        top()
        if c == "\r":
            column, wrap_next = 0, False
        elif c == "\n":
            row, column, wrap_next = row + 1, 0, False  # the pty turns LF into CR LF
        else:
            if wrap_next:
                row, column, wrap_next = row + 1, 0, False
            while len(rows) <= row:
                rows.append([])
            line = rows[row]
            line.extend(" " * (column - len(line)))
            line[column:column + 1] = [c]
            column += 1
            top()
            if column == columns:
                column, wrap_next = columns - 1, True
            continue
        while len(rows) <= row:
            rows.append([])
    return ["".join(r).rstrip() for r in rows]


def test_live_lines_on_a_narrow_terminal():
    """A by-id sized device name on 60 columns: nothing is left of the live
    lines after a whole update, none of them reached the last column, the
    line went to 100 %, and it was redrawn no more than ten times a second."""
    _, lines = make_image(VEXA_INGLESE, 2)
    panel = Panel("usb-Vendor_USB_Serial_Converter_A50285BI-if00-port0")
    try:
        start = time.monotonic()
        status, data = on_terminal(["update", panel.link], 60, "xterm")
        took = time.monotonic() - start
    finally:
        panel.close()
    check(status == 0, f"exit {status}: {data[-500:]!r}")
    shown = screen_of(data, 60)
    stale = [line for line in shown if "\u2026" in line or re.search(r"\d+%  \(", line)]
    check(not stale, "\n".join(shown))
    check(any(line.startswith("1 of 1 panel updated") for line in shown), "\n".join(shown))
    check(b"100%  (" in data, "100 % shown")
    check(b" left" not in data.split(b"%  (")[0], "no time left before lines went out")
    redraws = data.count(b"\x1b[J")
    check(redraws <= took * 10 + 60, f"{redraws} redraws in {took:.1f} s")
    check(b"\x1b[32msuccess" in data, "success in green")


def test_plain_lines_for_a_dumb_terminal():
    _, lines = make_image(VEXA_INGLESE, 1)
    panel = Panel("com-dumb")
    try:
        status, data = on_terminal(["update", panel.link], 60, "dumb")
        check(status == 0 and b"\x1b" not in data, f"exit {status}: escapes in {data[-300:]!r}")
        check(f"100% ({lines} of {lines} lines)".encode() in data, data[-600:])
        status, data = on_terminal(["update", panel.link], 60, "xterm", {"NO_COLOR": "1"})
        check(status == 0 and b"\x1b[3" not in data, "no colour with NO_COLOR")
    finally:
        panel.close()


# front end, state at the signal, signal(s), panel options -> exit status,
# verdict, what the loader got of the image (none, part, whole).
SIGNAL_TABLE = [
    ("update", "identifying", [signal.SIGINT], (), 130, "stopped", "none"),
    ("update", "loader-wait", [signal.SIGINT], ("--no-reset",), 130, "stopped", "none"),
    ("update", "loader-wait", [signal.SIGHUP], ("--no-reset",), 129, "stopped", "none"),
    ("update", "streaming", [signal.SIGTERM], (), 143, "stopped", "part"),
    ("update", "streaming", [signal.SIGHUP], (), 0, "success", "whole"),
    ("update", "last-line", [signal.SIGINT], (), 0, "success", "whole"),
    ("update", "last-line", [signal.SIGTERM], ("--no-closing",), 1, "programming-error", "whole"),
    ("identify", "identifying", [signal.SIGINT], ("--no-reset",), 130, None, "none"),
    ("window", "identifying", [signal.SIGINT, signal.SIGINT], (), 130, "stopped", "none"),
    ("window", "loader-wait", [signal.SIGTERM], ("--no-reset",), 143, "stopped", "none"),
    ("window", "streaming", [signal.SIGHUP], (), 0, "success", "whole"),
    ("window", "verdict-wait", [signal.SIGINT], (), 0, "success", "whole"),
]


class Display:
    """A virtual X display for the window, with a session bus of its own (so
    that the accessibility tree shows when the window can take a click), and
    a press on the window's button."""

    def __init__(self):
        read_end, write_end = os.pipe()
        # -noreset: by default the server starts itself over when its last
        # client leaves, and a window started in that moment cannot connect.
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                        "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                       stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()
        # Without a bus of its own libdbus would start one for the display
        # that outlives the test; the accessibility bus starts on it when
        # first asked and ends with it.
        # A runtime folder of its own too: without one the accessibility
        # bus's socket is ~/.cache/at-spi/bus, one path for every display,
        # and a bus that ends with another test's display takes it away.
        self.bus = None
        self.runtime = tempfile.mkdtemp(prefix="vizor-runtime-")
        self.env = {"DISPLAY": self.name, "XDG_RUNTIME_DIR": self.runtime}
        if shutil.which("dbus-daemon"):
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime))
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
            self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        else:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(WORK, "no-session-bus")

    def press_button(self, process):
        """Clicks the button of the window `process` shows once the window
        can take it, and again when the click started no update; raises
        what it saw when none did."""
        command = [PRESS, "press", str(process.pid), os.path.join(STATE, "vizor"), "--seconds", "60"]
        if self.bus is None:
            command.append("--no-accessibility")
        result = subprocess.run(command, env=dict(os.environ, **self.env), capture_output=True, text=True,
                                timeout=180)
        check(result.returncode == 0, result.stderr.strip() or f"vizor-press: exit {result.returncode}")

    def close(self):
        for process in (self.bus, self.server):
            if process:
                process.terminate()
                process.wait(timeout=10)
        shutil.rmtree(self.runtime, ignore_errors=True)
        if self.bus:
            self.bus.stdout.close()


def signal_row(display, front, state, signals, options, lines):
    """Runs one row; returns the exit status, the verdict and the records the
    loader got."""
    panel = Panel("com-signal", *options)
    logged = len(day_log())
    process = None
    try:
        before = None
        if front == "identify":
            fd = os.open(panel.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            before = termios.tcgetattr(fd)
            os.close(fd)
        if front == "window":
            env = dict(environment(panel.link), **display.env)
            with open(os.path.join(WORK, "window-signal.err"), "a") as stderr:
                process = subprocess.Popen([VIZOR], cwd=WORK, env=env, stderr=stderr)
            display.press_button(process)
        else:
            process = subprocess.Popen([VIZOR, front, panel.link] + (["--json"] if front == "update" else []),
                                       cwd=WORK, env=environment(), stdout=subprocess.PIPE, text=True)
        events = []

        def event(condition):
            for line in process.stdout:
                events.append(json.loads(line))
                if condition(events[-1]):
                    return
            raise AssertionError(f"the output ended before {state}: {events}")

        new = lambda: day_log()[logged:]
        saw = lambda: f"the update log ends: {last_lines(new())}; the panel: {last_lines(panel.trace())}"
        if state == "identifying":
            wait_until(lambda: "memory read request" in panel.trace(), "the identification request", saw=saw)
        elif front == "window":
            wait_until({"loader-wait": lambda: "[12]" in new(),
                        # "START" taken: the image is under way.
                        "streaming": lambda: "[7]" in new(),
                        "verdict-wait": lambda: "stream over" in panel.trace()}[state], state, 60, saw)
        elif state == "loader-wait":
            event(lambda e: e["kind"] == "log" and e.get("message") == 12)
        elif state == "streaming":
            event(lambda e: e["kind"] == "progress" and e["sent"] > 0)
        elif state == "last-line":
            event(lambda e: e["kind"] == "progress" and e["sent"] == e["total"] > 0)
        for number in signals:
            process.send_signal(number)
        if process.stdout:
            events += [json.loads(line) for line in process.stdout if line.startswith("{")]
        try:
            status = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"vizor did not end within 30 s of the signal; instead: {saw()}") from None
        if before is not None:
            fd = os.open(panel.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            after = termios.tcgetattr(fd)
            os.close(fd)
            check(after == before, "the port's settings were put back")
        found = re.findall(r"verdict: ([a-z-]+)", day_log()[logged:])
        verdict = found[-1] if found else None
        if front == "update":
            check([e["verdict"] for e in events if e["kind"] == "verdict"] == [verdict], events)
    finally:
        if process and process.poll() is None:  # a row that failed half-way
            process.kill()
            process.wait(timeout=10)
        panel.close()
    return status, verdict, panel.records()


def signal_table(chosen):
    """Runs the rows of SIGNAL_TABLE for which `chosen(row)` holds."""
    _, lines = make_image(VEXA_INGLESE, 8)  # 258 lines, about 2.7 s
    rows = [row for row in SIGNAL_TABLE if chosen(row)]
    check(rows, "no rows chosen")
    display = None
    if any(row[0] == "window" for row in rows) and shutil.which("Xvfb") and shutil.which("xdotool"):
        display = Display()
    failures = []
    try:
        for front, state, signals, options, status, verdict, image in rows:
            row = f"{front} {state} {'+'.join(signal.Signals(n).name for n in signals)}"
            if front == "window" and display is None:
                print(f"     skipped: {row} (no Xvfb)")
                continue
            try:
                got_status, got_verdict, records = signal_row(display, front, state, signals, options, lines)
            except Exception as error:  # one row's fault is no reason to skip the rest
                failures.append(f"{row}: {error}")
                continue
            got_image = "none" if records <= 0 else "whole" if records == lines else "part"
            if (got_status, got_verdict, got_image) != (status, verdict, image):
                failures.append(f"{row}: exit {got_status}, verdict {got_verdict}, image {got_image} "
                                f"({records} of {lines}); expected {status}, {verdict}, {image}")
    finally:
        if display:
            display.close()
    check(not failures, "\n".join(failures))


# The table in parts that ctest runs side by side: each row waits out an
# update of its own. Every row stands in exactly one part.
def test_signal_table_update_stopped():
    signal_table(lambda row: row[0] == "update" and row[5] == "stopped")


def test_signal_table_update_verdicts():
    signal_table(lambda row: row[0] == "update" and row[5] != "stopped")


def test_signal_table_identify_and_window():
    signal_table(lambda row: row[0] != "update")


def history(*args, ports=""):
    result = vizor("history", "--json", *args, ports=ports)
    check(result.returncode == 0, f"history {args}: exit {result.returncode}: {result.stderr}")
    return json_lines(subprocess.CompletedProcess(result.args, 0, result.stdout.encode(), b""))


def history_file():
    folder = os.path.join(STATE, "vizor")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return os.path.join(folder, "history.jsonl")


def test_half_written_panel_the_whole_way():
    """A history whose last line was torn (a full disk, a power cut), then an
    update killed mid-image; the next identify names the half-written panel
    and is refused; recover reads the identification, finds no answer, and
    brings it back; identify answers again; the history holds the killed
    update (no end), and the recovery, with the image's SHA-256 as sha256sum
    has it."""
    image, lines = make_image(VEXA_INGLESE, 16)  # 514 lines, about 5 s
    sha256 = subprocess.run(["sha256sum", image], capture_output=True, text=True, check=True).stdout.split()[0]
    with open(history_file(), "a") as f:
        f.write('{"kind":"start","session":"torn","port":"CO')
    # The reset after identify's refused read must not come before recover's
    # own read: with 2.3 s, only the 0.3 s after identify's read window were
    # left for identify to end and recover to start, and on a busy machine the
    # burst came first and took recover's read for a wrong banner.
    panel = Panel("com-half", "--reset-delay-ms", "5000")
    try:
        process = subprocess.Popen([VIZOR, "update", "COM1", "--json"], cwd=WORK, env=environment(panel.link),
                                   stdout=subprocess.PIPE, text=True)
        for line in process.stdout:
            event = json.loads(line)
            if event["kind"] == "progress" and event["sent"] > 0:
                break
        process.kill()
        process.wait(timeout=10)  # reaped: its process id names nothing that runs
        process.stdout.close()
        wait_until(lambda: "stream over" in panel.trace(), "the loader's end of the stream",
                   saw=lambda: f"the panel: {last_lines(panel.trace())}")
        cut = panel.records()
        check(0 < cut < lines, f"the loader got {cut} of {lines}")

        result = vizor("identify", "COM1", "--json", ports=panel.link)
        check(result.returncode == 1, f"identify: exit {result.returncode}")
        said = [line for line in result.stderr.splitlines() if "half-written panel on COM1" in line]
        check(len(said) == 1 and "`vizor recover COM1`" in said[0] and "brand Vexa, language Inglese" in said[0]
              and "has no end" in said[0], result.stderr)
        events = [json.loads(line) for line in result.stdout.splitlines()]
        check([e["kind"] for e in events] == ["half-written", "identified"], events)
        check(events[0]["brand"] == "Vexa" and events[0]["language_key"] == "Inglese" and events[0]["verdict"] is None
              and events[0]["lines_sent"] is None and events[0]["sha256"] == sha256, events[0])
        check(not events[1]["answered"], "the firmware does not answer")

        # The panel's reset (the simulator's, after the refused read) finds
        # the recovery waiting for the loader.
        result = vizor("recover", "COM1", "--yes", "--wait-loader", "30", ports=panel.link)
        check(result.returncode == 0, f"recover: exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        check(panel.trace().count("half-written: no answer") == 2, "recover read the identification first")
        check("Recovery: no identification read; the panel is taken as brand Vexa, language Inglese"
              in result.stdout.replace("COM1: ", ""), result.stdout)
        check(result.stdout.splitlines()[-1] == "1 of 1 panel updated", result.stdout)
        check(panel.records() == lines, f"the loader got {panel.records()} of {lines}")
        with open(panel.report) as f:
            check(not json.load(f)["half_written"], "the panel answers again")

        result = vizor("identify", "COM1", ports=panel.link)
        check(result.returncode == 0 and "half-written" not in result.stderr,
              f"identify: exit {result.returncode}\n{result.stdout}\n{result.stderr}")
    finally:
        panel.close()

    sessions = history()
    check(len(sessions) == 2, f"the identify is no session: {sessions}")
    killed, recovery = sessions
    check(not killed["ended"] and killed["image_started"] and killed["verdict"] is None and not killed["recovery"]
          and killed["identification"], killed)
    check(recovery["recovery"] and recovery["verdict"] == "success" and recovery["lines_sent"] == lines
          and recovery["identification"] is None and recovery["front_end"] == "command line", recovery)
    check(all(s["sha256"] == sha256 and s["image"] == image and s["port"] == "COM1" for s in sessions), sessions)
    table = vizor("history").stdout.splitlines()
    check(len(table) == 3 and sha256[:12] in table[1] and "no end (half-written)" in table[1]
          and "success (recovery)" in table[2] and f"{lines}/{lines}" in table[2], table)


def test_history_filters_and_troubles():
    """--port (a COM name and the device behind it), --last, an empty
    history, a broken line said once, an unreadable file."""
    result = vizor("history")
    check(result.returncode == 0 and result.stdout.startswith("no updates in the history"), result.stdout)
    _, lines = make_image(VEXA_INGLESE, 1)
    a, b = Panel("com-hist-a"), Panel("com-hist-b")
    try:
        ports = f"{a.link}:{b.link}"
        for port in ("COM1", "COM2", "COM1"):
            result = vizor("update", port, ports=ports)
            check(result.returncode == 0, f"update {port}: exit {result.returncode}: {result.stderr}")
        every = history()
        check([s["port"] for s in every] == ["COM1", "COM2", "COM1"], every)
        check(all(s["verdict"] == "success" and s["lines_sent"] == lines for s in every), every)
        check([s["session"] for s in history("--port", "COM1")] == [every[0]["session"], every[2]["session"]],
              "--port COM1")
        check([s["session"] for s in history("--port", b.device)] == [every[1]["session"]], "--port by device")
        check([s["session"] for s in history("--last", "2")] == [e["session"] for e in every[1:]], "--last 2")
        check([s["session"] for s in history("--port", "com1", "--last", "1")] == [every[2]["session"]],
              "--port and --last")
        result = vizor("history", "--port", "COM5")
        check(result.returncode == 0 and "no updates in the history on COM5" in result.stdout, result.stdout)
    finally:
        a.close()
        b.close()
    path = os.path.join(STATE, "vizor", "history.jsonl")
    with open(path, "a") as f:
        f.write("{broken\n")
    result = vizor("history", "--json")
    said = [line for line in result.stderr.splitlines() if "cannot be read, skipped" in line]
    check(result.returncode == 0 and len(said) == 1 and f"{path} at byte " in said[0]
          and said[0].endswith(": not a JSON object"),
          f"exit {result.returncode}: {result.stderr}")
    check(len(result.stdout.splitlines()) == 3, "the rest is read")
    os.chmod(path, 0)
    try:
        if os.access(path, os.R_OK):  # root reads it all the same
            return
        result = vizor("history")
        check(result.returncode == 1 and "the update history cannot be read" in result.stderr, result.stderr)
    finally:
        os.chmod(path, 0o600)


def test_recover_mistakes():
    """What recover refuses before anything is sent: exit status 2, the
    reason on standard error, the catalogue's names listed."""
    panel = Panel("com-recover-mistakes", "--no-reset")
    cases = [  # arguments -> what standard error says
        (["--brand", "Vexx", "--language", "Inglese"], "unknown brand \"Vexx\""),
        (["--brand", "Morva", "--language", "Inglese"], "Italiano"),
        (["--brand", "Vexa", "--language", "Klingon"], "Inglese"),
        ([], "no half-written panel"),
        (["--brand", "Vexa"], "no half-written panel"),
    ]
    try:
        for arguments, said in cases:
            result = vizor("recover", "COM1", *arguments, ports=panel.link)
            check(result.returncode == 2 and said in result.stderr and result.stdout == "",
                  f"{arguments}: exit {result.returncode}\n{result.stderr}")
        result = vizor("recover", "COM1", "--brand", "Vexx", "--language", "Inglese", ports=panel.link)
        check("Vexa" in result.stderr and "Quelts" in result.stderr, f"the brands listed: {result.stderr}")
        result = vizor("update", "COM1", "--language", "Inglese", ports=panel.link)
        check(result.returncode == 2 and "unknown language: Inglese" in result.stderr, "catalogue names are recover's")
        check("memory read request" not in panel.trace(), "a port was read")
    finally:
        panel.close()


def test_recover_asks_on_a_terminal():
    """On a terminal recover names the image and waits for y; "n" leaves the
    panel alone and exits 1."""
    import pty
    make_image(VEXA_INGLESE, 1)
    sessions = len(history())
    panel = Panel("com-ask", "--no-reset", "--half-written")
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen([VIZOR, "recover", "COM1", "--brand", "vexa", "--language", "ENGLISH"], cwd=WORK,
                                   env=environment(panel.link), stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        data = b""
        question = b"Reprogram the panel on COM1 as Vexa Inglese with " + VEXA_INGLESE.encode() + b"? [y/N] "
        deadline = time.monotonic() + 10
        while question not in data and time.monotonic() < deadline:
            data += os.read(master, 4096)
        check(question in data, data)
        os.write(master, b"n\n")
        status = process.wait(timeout=10)
        try:
            while chunk := os.read(master, 4096):
                data += chunk
        except OSError:
            pass
        check(status == 1 and b"COM1: nothing done" in data, f"exit {status}: {data!r}")
    finally:
        os.close(master)
        panel.close()
    check(panel.records() <= 0 and panel.banners() == 0, "nothing was sent")
    check(len(history()) == sessions, "no session began")


def run_group(command, env, timeout):
    """A shell pipeline in a process group of its own: on a timeout every
    process of it is killed, and the test says so."""
    process = subprocess.Popen(["bash", "-c", command, VIZOR], cwd=WORK, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise AssertionError(f"{command} still ran after {timeout} s: {out!r} {err!r}")
    return process.returncode, out, err


def test_ports_watch_ends_with_its_reader():
    """`vizor ports --watch | head`: once the reader has gone the watch has
    nothing left to do and ends, with status 0, whether the reader left
    after the list's first line or before the list was written."""
    link = os.path.join(WORK, "com-watch-head")
    for options, lines in (("--json", 1), ("", 1), ("--json", 0)):
        status, out, err = run_group(
            f'set -o pipefail; "$0" ports --watch {options} | head -n {lines}; '
            'echo "vizor ${PIPESTATUS[0]}" >&2', environment(link), 20)
        row = f"ports --watch {options} | head -n {lines}"
        check(status == 0 and err.splitlines()[-1:] == ["vizor 0"], f"{row}: exit {status}: {err}")
        check(len(out.splitlines()) == lines, f"{row}: {out}")


def test_closed_standard_descriptors():
    """An update started with standard output, error or input closed: what
    it would have written there never reaches the panel's line nor the
    history, and the update goes through."""
    _, lines = make_image(VEXA_INGLESE, 1)
    history_path = os.path.join(STATE, "vizor", "history.jsonl")
    for closed in ([1], [1, 2], [0, 1, 2]):
        panel = Panel("com-closed")
        try:
            process = subprocess.Popen([VIZOR, "update", "COM1", "--language", "ENGLISH", "-v"], cwd=WORK,
                                       env=environment(panel.link), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       preexec_fn=lambda: [os.close(fd) for fd in closed])
            status = process.wait(timeout=60)
            with open(panel.report) as f:
                report = json.load(f)
            check(status == 0, f"closed {closed}: exit {status}")
            check(report["requests_bad"] == 0 and report["records_bad"] == 0 and report["banner_ok"]
                  and report["records_received"] == lines, f"closed {closed}: the panel saw {report}")
            with open(history_path) as f:
                for number, line in enumerate(f, 1):
                    try:
                        json.loads(line)
                    except ValueError:
                        raise AssertionError(f"closed {closed}: history line {number} is no JSON: {line!r}")
        finally:
            panel.close()


def test_hang_up_then_interrupt():
    """SIGHUP spares the image going out on A and stops B, which waited;
    then SIGINT cuts A's image: the exit status says SIGINT (130), the
    signal that cut an image, not the hang-up."""
    _, lines = make_image(VEXA_INGLESE, 16)  # 514 lines, about 5 s
    streaming, waiting = Panel("com-hup-a"), Panel("com-hup-b", "--no-reset")
    try:
        process = subprocess.Popen([VIZOR, "update", streaming.link, waiting.link, "--json"], cwd=WORK,
                                   env=environment(), stdout=subprocess.PIPE, text=True)
        events = []

        def until(condition, what):
            for line in process.stdout:
                events.append(json.loads(line))
                if condition(events[-1]):
                    return
            raise AssertionError(f"the output ended before {what}: {events}")

        until(lambda e: e["kind"] == "progress" and e["port"] == streaming.link and e["sent"] > 0, "A streaming")
        check(any(e["kind"] == "log" and e["port"] == waiting.link and e.get("message") == 12 for e in events),
              "B waits for its loader")
        process.send_signal(signal.SIGHUP)
        until(lambda e: e["kind"] == "verdict" and e["port"] == waiting.link, "B's verdict")
        check(not any(e["kind"] == "verdict" and e["port"] == streaming.link for e in events), "A goes on")
        process.send_signal(signal.SIGINT)
        events += [json.loads(line) for line in process.stdout]
        status = process.wait(timeout=30)
        verdicts = {e["port"]: (e["verdict"], e["sent"]) for e in events if e["kind"] == "verdict"}
        check(verdicts[waiting.link] == ("stopped", 0), verdicts)
        check(verdicts[streaming.link][0] == "stopped" and 0 < verdicts[streaming.link][1] < lines, verdicts)
        check(status == 130, f"exit {status}")
    finally:
        streaming.close()
        waiting.close()


def test_more_ports_than_terminal_rows():
    """30 ports on a terminal 24 rows high (silent lines: each port ends
    in a communication error after its read): the live block stays within
    the screen, says how many ports it leaves out, and nothing of it is
    left in the scrollback."""
    import pty
    lines = []
    masters = []
    try:
        for _ in range(30):
            master, slave = pty.openpty()
            masters.append(master)
            lines.append(os.ttyname(slave))
            os.close(slave)
        status, data = on_terminal(["update", *lines], 80, "xterm", rows=24)
    finally:
        for master in masters:
            os.close(master)
    check(status == 1, f"exit {status}: {data[-500:]!r}")
    shown = screen_of(data, 80, rows=24)
    stale = [line for line in shown if "identifying the panel" in line or "more ports" in line]
    check(not stale, f"{len(stale)} stale live lines:\n" + "\n".join(shown))
    check(b"+8 more ports (8 under way, 0 over)" in data, "the last row counts the ports left out")
    check([line for line in shown if line][-1] == "0 of 30 panels updated", shown[-3:])


def test_a_stopped_reader_loses_only_detail_lines():
    """Eight panels whose loaders open with a burst of 1000 bytes that are
    not the sync byte (with -v: a trace line each), and a reader that reads
    nothing until every verdict is in: trace lines are left out and a
    `dropped` object says how many, while every catalogue message of the
    update log, every verdict and every summary arrives, in order. The
    history says the first was left half-written: that is said through the
    same writer, so the updates start while nobody reads."""
    image, _ = make_image(VEXA_INGLESE, 1)
    panels = [Panel(f"com-flood-{n}", "--burst-len", "1000", "--burst-bad", "1000") for n in range(8)]
    half_written_record(panels[0].device, "Vexa", "Inglese", image, "0" * 64)
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.write(write_end, b"x" * 4095 + b"\n")
        logged = len(day_log())
        process = subprocess.Popen([VIZOR, "update", *[p.link for p in panels], "--json", "-v"], cwd=WORK,
                                   env=environment(), stdout=write_end)
        os.close(write_end)
        wait_until(lambda: day_log()[logged:].count("verdict:") == len(panels), "every verdict in the update log",
                   90, saw=lambda: f"{day_log()[logged:].count('verdict:')} verdicts; the log ends "
                                   f"{day_log()[logged:][-300:]!r}")
        with os.fdopen(read_end, "rb") as reader:
            output = reader.read().split(b"\n", 1)[1]
        status = process.wait(timeout=10)
        events = json_lines(subprocess.CompletedProcess(process.args, status, output, b""))
    finally:
        for p in panels:
            p.close()
    check(status == 0, f"exit {status}")
    dropped = [e["lines"] for e in events if e["kind"] == "dropped"]
    check(dropped and all(n > 0 for n in dropped), f"no dropped object: {len(events)} objects")
    hashes = sum(1 for e in events if e["kind"] == "log" and e["trace"] and e["text"] == "#")
    logged_hashes = len(re.findall(r" \| #$", day_log()[logged:], re.M))
    check(hashes < logged_hashes <= hashes + sum(dropped), f"{hashes} + {dropped} for {logged_hashes}")
    for p in panels:
        messages = [int(n) for n in re.findall(rf"{re.escape(p.link)} \| \[(\d+)\]", day_log()[logged:])]
        shown = [e["message"] for e in events if e["kind"] == "log" and e["port"] == p.link and e["message"]]
        check(shown == messages, f"{p.link}: {shown} for {messages}")
    verdicts = [e["verdict"] for e in events if e["kind"] == "verdict"]
    check(verdicts == ["success"] * len(panels), verdicts)
    check(events[0]["kind"] == "half-written" and events[0]["port"] == panels[0].link, events[0])
    check([e["kind"] for e in events][-len(panels):] == ["summary"] * len(panels), "the summaries last")


def half_written_record(device, brand, language, image, sha256):
    """The records an update killed mid-image leaves, as another vizor on
    this machine wrote them."""
    start = {"kind": "start", "session": f"cut-{device}-{language}", "time": "2026-12-12T10:00:00.000+00:00",
             "front_end": "command line", "version": "2.0.15", "pid": 0, "port": "COM1", "device": device,
             "adapter": None, "brand": brand, "language": language, "image": image, "sha256": sha256,
             "lines": 10, "recovery": False}
    with open(history_file(), "a") as f:
        f.write(json.dumps(start) + "\n" + json.dumps({"kind": "image", "session": start["session"]}) + "\n")


def test_recover_refuses_a_panel_that_answers():
    """The history says Vexa/Tedesco was cut short on the port, but a healthy
    Vexa L:E panel answers there: recover reads the identification first and
    sends no byte of the German image, even with --yes."""
    tedesco, _ = make_image("FWVXA0VRAKAA0I_2d00.mot", 1)
    make_image(VEXA_INGLESE, 1)  # what the panel's own identification selects
    panel = Panel("com-answers", "--no-reset")
    try:
        half_written_record(panel.device, "Vexa", "Tedesco", tedesco, "0" * 64)
        result = vizor("identify", "COM1", ports=panel.link)
        check(result.returncode == 0, f"identify: exit {result.returncode}\n{result.stderr}")
        result = vizor("recover", "COM1", "--yes", "--wait-loader", "20", ports=panel.link)
        check(result.returncode == 1 and "the panel answers its identification" in result.stderr
              and "vizor update COM1" in result.stderr and "--force" in result.stderr,
              f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        check("Vexa" in result.stderr and "L:E" in result.stderr, "the answer is shown")
    finally:
        panel.close()
    check(panel.records() <= 0 and panel.banners() == 0, "nothing was sent")


def test_recover_sends_the_recorded_image_or_asks():
    """The cut-short update sent a file kept elsewhere; Data/ now holds
    another file of that name. While the kept file has the recorded SHA-256
    recover sends it; once it has changed, recover --yes names both files
    and refuses, sending nothing, until --image names one."""
    data_image, _ = make_image(VEXA_INGLESE, 1)
    kept = os.path.join(WORK, "kept", VEXA_INGLESE)
    os.makedirs(os.path.dirname(kept))
    subprocess.run(["srec_cat", "-generate", "0", "512", "-random", "-o", kept, "-Motorola", "-Address_Length=4",
                    "-Output_Block_Size", "32", "-Line_Termination=CRLF"], check=True)
    with open(kept, "rb") as f:
        original = f.read()
    kept_lines = original.count(b"\n")
    sha256 = hashlib.sha256(original).hexdigest()
    # Reset only when recover asks, as an installer does.
    panel = Panel("com-kept", "--half-written", "--no-reset")
    try:
        half_written_record(panel.device, "Vexa", "Inglese", kept, sha256)
        with open(kept, "ab") as f:
            f.write(b"S9030000FC\r\n")
        check(vizor("identify", "COM1", ports=panel.link).returncode == 1, "identify: the panel answered")
        result = vizor("recover", "COM1", "--yes", "--wait-loader", "30", ports=panel.link)
        check(result.returncode == 1 and "is not the one the cut-short update was sending" in result.stderr
              and data_image in result.stderr and kept in result.stderr and "--image FILE" in result.stderr,
              f"exit {result.returncode}\n{result.stdout}\n{result.stderr}")
        check(panel.banners() == 0, "nothing was sent")

        with open(kept, "wb") as f:
            f.write(original)
        process = subprocess.Popen([VIZOR, "recover", "COM1", "--yes", "--wait-loader", "30", "--json"], cwd=WORK,
                                   env=environment(panel.link), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        events = []
        for line in process.stdout:  # ends with vizor, at most 30 s after it asked
            events.append(json.loads(line))
            if events[-1]["kind"] == "log" and events[-1]["message"] == 11:  # "Reset the panel ..."
                panel.press_reset()
        status = process.wait(timeout=60)
        said = f"exit {status}; its last events: {events[-3:]}\n{process.stderr.read()}"
        check(any(e["kind"] == "log" and e["message"] == 11 for e in events), f"no reset was asked: {said}")
        check(status == 0, f"recover: {said}")
        check(panel.records() == kept_lines, f"the loader got {panel.records()} of {kept_lines}")
    finally:
        panel.close()
    last = history()[-1]
    check(last["recovery"] and last["image"] == kept and last["sha256"] == sha256, last)


def main():
    tests = [test_help_version_and_no_display, test_window_start_report, test_check_table, test_ports_and_identify,
             test_ports_watch_sees_a_device_come_and_go,
             test_update_one_panel_plain_output, test_update_three_panels_one_failing,
             test_a_signed_list_refuses_a_tampered_image, test_an_unwritable_day_log_is_said_once,
             test_ctrl_c_mid_stream, test_output_never_holds_an_update, test_one_device_named_twice,
             test_wait_for_the_loader_is_bounded, test_signal_table_update_stopped,
             test_signal_table_update_verdicts, test_signal_table_identify_and_window, test_json_shape, test_user_mistakes,
             test_live_lines_on_a_narrow_terminal, test_plain_lines_for_a_dumb_terminal,
             test_half_written_panel_the_whole_way, test_history_filters_and_troubles, test_recover_mistakes,
             test_recover_asks_on_a_terminal, test_ports_watch_ends_with_its_reader,
             test_closed_standard_descriptors, test_hang_up_then_interrupt, test_more_ports_than_terminal_rows,
             test_a_stopped_reader_loses_only_detail_lines, test_recover_refuses_a_panel_that_answers,
             test_recover_sends_the_recorded_image_or_asks]
    # ctest runs these groups side by side, each in a folder of its own;
    # every test stands in exactly one of them.
    groups = {
        "basics": [test_help_version_and_no_display, test_window_start_report, test_check_table,
                   test_ports_and_identify, test_ports_watch_sees_a_device_come_and_go,
                   test_ports_watch_ends_with_its_reader],
        "updates": [test_update_one_panel_plain_output, test_update_three_panels_one_failing,
                    test_an_unwritable_day_log_is_said_once, test_one_device_named_twice,
                    test_closed_standard_descriptors],
        "authenticity": [test_a_signed_list_refuses_a_tampered_image],
        "output": [test_ctrl_c_mid_stream, test_output_never_holds_an_update,
                   test_wait_for_the_loader_is_bounded, test_a_stopped_reader_loses_only_detail_lines],
        "signals": [test_signal_table_update_stopped, test_hang_up_then_interrupt],
        "signals_verdicts": [test_signal_table_update_verdicts],
        "signals_window": [test_signal_table_identify_and_window],
        "shapes": [test_json_shape, test_user_mistakes],
        "terminal": [test_live_lines_on_a_narrow_terminal, test_plain_lines_for_a_dumb_terminal,
                     test_more_ports_than_terminal_rows],
        "recovery": [test_half_written_panel_the_whole_way, test_recover_asks_on_a_terminal],
        "history": [test_history_filters_and_troubles, test_recover_mistakes],
        "recover_checks": [test_recover_refuses_a_panel_that_answers, test_recover_sends_the_recorded_image_or_asks],
    }
    grouped = [test for group in groups.values() for test in group]
    if sorted(t.__name__ for t in grouped) != sorted(t.__name__ for t in tests):
        print("the groups do not hold every test exactly once")
        return 2
    if len(sys.argv) > 2:
        if sys.argv[2] not in groups:
            print(f"no such group: {sys.argv[2]} ({', '.join(groups)})")
            return 2
        tests = groups[sys.argv[2]]
    passed = failed = 0
    for test in tests:
        start = time.monotonic()
        try:
            test()
            passed += 1
            print(f"ok   {test.__name__} ({time.monotonic() - start:.1f} s)")
        except Exception:
            failed += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
    print(f"{passed} passed, {failed} failed")
    if failed:
        print(f"the tests' files are kept in {WORK}")
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""vizor.exe and the engine's Windows side under Wine, against simulated
panels (the Linux simulator on pseudo-terminals, mapped as COM ports in a
throw-away prefix): the engine's seam tests; `vizor.exe update COM1 COM2`
with the images checked byte for byte at the loader, the pause per line,
the verdicts and the exit status; the day log under %LOCALAPPDATA%; a panel
on COM12 (past the old COM1..COM8), listed by `ports` and updated; a port
with no device, a port another vizor.exe holds, a stalled line, a device
that goes away mid-image, Ctrl-C, a logoff during an update; `ports --watch`
seeing a port added to and taken from the registry's list; a checksum list
signed by a trusted key (libgcrypt), then a tampered image refused before
the reset.

Every Wine program runs in a mount namespace of its own with /dev/ttyS0
(this machine's console) masked, as in wine_serial_test.py.

    wine_update_test.py VIZOR_EXE ENGINE_TESTS_EXE SIMULATOR WINE64 WINDOW_DRIVER_EXE
Exits 77 (skipped) when the cross build is not there.
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VIZOR, ENGINE_TESTS, SIM, WINE64, DRIVER = map(os.path.abspath, sys.argv[1:6])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from wine_prefix import MASKED, PORTS_KEY, PrefixError, map_com_ports, forget_server  # noqa: E402
from wine_prefix import again_when_wine_could_not_start  # noqa: E402
WINESERVER = os.path.join(os.path.dirname(WINE64), "wineserver")
IMAGE = "FWVXE0VRAKAA0I_2d00.mot"
IMAGE_END_QUIET_MS = 100  # the simulator's: a whole image's stream is over after this much quiet
BEFORE_FIRST_LINE_MS = 200  # vizor's wait from START to the image's first line


def make_image(path, kib):
    subprocess.run(["srec_cat", "-generate", "0", str(kib * 1024), "-random", "-o", path,
                    "-Motorola", "-Address_Length=4", "-Output_Block_Size", "32",
                    "-Line_Termination=CRLF"], check=True)
    with open(path, "rb") as f:
        return [line.rstrip(b"\r\n") for line in f.read().split(b"\n") if line]


class Panel:
    def __init__(self, work, name, *options):
        self.report = os.path.join(work, name + ".json")
        self.dump = os.path.join(work, name + ".bin")
        self.log = open(os.path.join(work, name + ".log"), "w")
        self.process = subprocess.Popen(
            # The reset well after the identification's 2 s window.
            [SIM, "--reset-delay-ms", "3000", "--report", self.report,
             "--dump", self.dump, "--verbose", *options], stdout=subprocess.PIPE, stderr=self.log,
            text=True)
        self.device = self.process.stdout.readline().strip()

    def last_lines(self, count=2):
        """The end of the simulator's trace: its phase and what it last saw."""
        with open(self.log.name, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
        return " | ".join(lines[-count:]) or "(nothing)"

    def stream_span_ms(self):
        """From the START answer to the end of the stream as the loader
        judged it, less its quiet time: the last record came no earlier than
        this after START. The loader reading late only makes it longer."""
        with open(self.log.name, errors="replace") as f:
            trace = f.read()
        began = re.findall(r"\[panel-sim +([0-9.]+) ms\] phase streaming", trace)
        over = re.findall(r"\[panel-sim +([0-9.]+) ms\] stream over", trace)
        if not began or not over:
            return None
        return float(over[-1]) - float(began[-1]) - IMAGE_END_QUIET_MS

    def read_report(self):
        for _ in range(50):
            try:
                with open(self.report) as f:
                    return json.load(f)
            except (OSError, ValueError):
                time.sleep(0.1)
        return {}

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def main():
    for path in (VIZOR, ENGINE_TESTS, DRIVER):
        if not os.path.exists(path):
            print(f"skipped: {path} is not built (scripts/build-windows builds it)")
            return 77
    if not shutil.which("srec_cat"):
        print("skipped: srec_cat is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="vizor-wine-update-")
    prefix = os.path.join(work, "prefix")
    data = os.path.join(work, "Data")
    os.makedirs(data)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("VIZOR_PORTS", None)  # the ports are the prefix's own COM names
    panels = {"COM1": Panel(work, "com1"), "COM2": Panel(work, "com2"),
              "COM3": Panel(work, "com3", "--stall-after-records", "5"),
              "COM4": Panel(work, "com4"),
              "COM6": Panel(work, "com6", "--vanish-at", "streaming",
                            "--vanish-after-records", "20"),
              "COM7": Panel(work, "com7"),
              "COM8": Panel(work, "com8"),
              "COM12": Panel(work, "com12")}

    @again_when_wine_could_not_start
    def run(*args, timeout=120, out=None):
        # Into files, not pipes: Wine's services outlive the program and
        # would hold a pipe open while the server stays.
        with tempfile.TemporaryFile("w+") as o, tempfile.TemporaryFile("w+") as e:
            started = time.monotonic()
            try:
                r = subprocess.run(MASKED + [WINE64, *args], env=env, cwd=work, stdout=o, stderr=e,
                                   timeout=timeout)
            except subprocess.TimeoutExpired:
                # Said as a failure of its case, with what the program and
                # the panels showed, and the other cases still run.
                o.seek(0)
                e.seek(0)
                tail = lambda text: " | ".join(text.strip().splitlines()[-3:]) or "(nothing)"
                raise Failure(f"{os.path.basename(args[0])} {' '.join(args[1:])}: no end within {timeout} s; "
                              f"its output ends: {tail(o.read())}; its errors end: {tail(e.read())}; "
                              + "; ".join(f"{name}: {panel.last_lines()}" for name, panel in panels.items())) \
                    from None
            r.seconds = time.monotonic() - started
            o.seek(0)
            e.seek(0)
            r.stdout, r.stderr = o.read(), e.read()
            return r

    failures = []

    def case(name, body):
        started = time.monotonic()
        try:
            body()
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)")
        except Failure as failure:
            print(f"FAIL {name}: {failure}")
            failures.append(name)

    try:
        started = time.monotonic()
        try:
            # COM12 as Windows names a USB adapter plugged in after others.
            map_com_ports(run, WINESERVER, env, prefix,
                          {name: panel.device for name, panel in panels.items()
                           if name != "COM12"},
                          extra_keys=[(PORTS_KEY, "COM12", panels["COM12"].device),
                                      # Windows without a display: Wine's
                                      # null driver still keeps top-level
                                      # windows (the hidden one of logoff).
                                      (r"HKCU\Software\Wine\Drivers", "Graphics", "null")])
        except PrefixError as error:
            print(error)
            return 1
        print(f"prefix ready in {time.monotonic() - started:.1f} s")

        def engine_seams():
            r = run(ENGINE_TESTS)
            print("".join(l + "\n" for l in r.stdout.splitlines() if "pause" in l or "FAILED" in l), end="")
            check(r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:])

        def no_command():
            # Without a command vizor-cli.exe opens the window (the window's
            # own test covers that); a mistyped one is the user's mistake.
            r = run(VIZOR, "updte")
            check(r.returncode == 2 and "did you mean" in r.stderr, r.stderr)
            r = run(VIZOR, "--version")
            check(r.returncode == 0 and r.stdout.startswith("vizor "), r.stdout)
            # The help speaks of this system's stops and folders.
            r = run(VIZOR, "--help")
            check(r.returncode == 0 and "Ctrl-Break" in r.stdout and
                  "%LOCALAPPDATA%\\vizor\\Data" in r.stdout, r.stdout[-1500:])
            check(not any(w in r.stdout for w in ("SIGTERM", "SIGHUP", "XDG", "/dev/tty")),
                  r.stdout[-1500:])

        lines = make_image(os.path.join(data, IMAGE), 2)

        def update_two_panels():
            r = run(VIZOR, "update", "COM1", "COM2", "--json")
            # A crash: Wine's debugger writes its backtrace among the output.
            crash = r.stdout[r.stdout.find("Backtrace:"):][:3000] if "Backtrace:" in r.stdout else ""
            check(r.returncode == 0, f"exit {r.returncode}\n{crash or r.stdout[-2000:]}\n{r.stderr[-3000:]}")
            events = [json.loads(line) for line in r.stdout.splitlines()]
            verdicts = {e["port"]: e["verdict"] for e in events if e["kind"] == "verdict"}
            check(verdicts == {"COM1": "success", "COM2": "success"}, verdicts)
            for name in ("COM1", "COM2"):
                report = panels[name].read_report()
                check(report.get("records_received") == len(lines) and
                      report.get("records_bad") == 0, f"{name}: {report}")
                # Every line's pause reached the line. The gaps the loader
                # measures say so only while it reads on time: on a busy
                # machine it reads late and takes several lines at once.
                # Late reads only lengthen the stream, so its length is the
                # proof: vizor's wait after START and at least 3 ms a line,
                # where lines sent together would add next to nothing.
                span = panels[name].stream_span_ms()
                least = BEFORE_FIRST_LINE_MS + (len(lines) - 1) * 3.0
                check(span is not None and span >= least,
                      f"{name}: the stream took {span} ms from START to its last line, not the "
                      f"{least:.0f} ms of the wait and {len(lines) - 1} pauses; gaps {report['gap_ms']}")
                with open(panels[name].dump, "rb") as f:
                    got = f.read()
                check(got == b"".join(lines), f"{name}: {len(got)} bytes at the loader differ "
                      f"from the image's {sum(map(len, lines))}")
                print(f"     {name}: {report['records_received']} records in {span:.0f} ms, "
                      f"gap_ms {report['gap_ms']}")
            logs = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local",
                                          "vizor", "update-*.log"))
            check(len(logs) == 1, f"day logs: {logs}")
            with open(logs[0], encoding="utf-8", errors="replace") as f:
                text = f.read()
            check(text.count("verdict: success") == 2, text[-1500:])
            check("sha256 " in text and f"{IMAGE}, {len(lines)} lines" in text, text[-1500:])

        def com12():
            # Listed by its own name and number, updated by its name; a
            # number past COM256 is no port name at all.
            r = run(VIZOR, "ports", "--json")
            listed = {e["port"]: e for e in map(json.loads, r.stdout.splitlines())
                      if e["kind"] == "port"}
            check(listed.get("COM12", {}).get("number") == 12 and
                  listed["COM12"]["state"] == "available", listed.get("COM12", listed))
            r = run(VIZOR, "update", "com12", "--json")
            events = [json.loads(line) for line in r.stdout.splitlines()]
            verdicts = {e["port"]: e["verdict"] for e in events if e["kind"] == "verdict"}
            check(r.returncode == 0 and verdicts == {"COM12": "success"},
                  f"exit {r.returncode} {verdicts}\n{r.stderr[-1500:]}")
            check(panels["COM12"].read_report().get("records_received") == len(lines),
                  panels["COM12"].read_report())
            r = run(VIZOR, "identify", "COM257")
            check(r.returncode == 2 and "not a port: COM257 (COM1 to COM256" in r.stderr, r.stderr)

        def device_goes_away():
            # The pseudo-terminal closes mid-image, as an adapter pulled out.
            r = run(VIZOR, "update", "COM6", "--json")
            check(r.returncode == 1, f"exit {r.returncode}\n{r.stdout[-1500:]}\n{r.stderr}")
            texts = [e.get("text", "") for e in map(json.loads, r.stdout.splitlines())
                     if e["kind"] == "log"]
            lost = [t for t in texts if t.startswith("The serial line was lost")]
            check(lost and "General error" not in lost[0] and "nothing moved" not in lost[0] and
                  ("the adapter was unplugged" in lost[0] or "device hung up" in lost[0]),
                  f"{lost}: " + r.stdout[-1500:])
            print(f"     {lost[0]}")

        def missing_port():
            r = run(VIZOR, "update", "COM5")
            check(r.returncode == 2, f"exit {r.returncode}\nout: {r.stdout}\nerr: {r.stderr}")
            check("COM5" in r.stderr, r.stderr)

        def data_folder_in_utf16():
            # A folder name outside any code page: read narrowly, it would
            # come as question marks and not be found.
            folder = os.path.join(work, "データ")
            os.makedirs(folder, exist_ok=True)
            env["VIZOR_DATA"] = "Z:" + folder.replace("/", "\\")
            try:
                r = run(VIZOR, "update", "COM5")
            finally:
                env.pop("VIZOR_DATA")
            check(r.returncode == 2 and "no such folder" not in r.stderr and "COM5" in r.stderr,
                  f"exit {r.returncode}\nout: {r.stdout}\nerr: {r.stderr}")

        def stalled_line():
            # Far more than the pseudo-terminal holds once the loader stops reading.
            make_image(os.path.join(data, IMAGE), 64)
            r = run(VIZOR, "update", "COM3", "--json")
            check(r.returncode == 1, f"exit {r.returncode}\n{r.stdout[-1500:]}\n{r.stderr}")
            events = [json.loads(l) for l in r.stdout.splitlines()]
            verdicts = [e for e in events if e["kind"] == "verdict"]
            check(len(verdicts) == 1 and verdicts[0]["verdict"] == "programming-error", verdicts)
            lost = [e["text"] for e in events if e["kind"] == "log" and
                    "nothing moved for 3 s" in e.get("text", "")]
            check(lost, "no line lost to a stall: " + r.stdout[-1500:])
            check(r.seconds < 60, f"took {r.seconds:.0f} s")
            print(f"     {lost[0]} ({r.seconds:.1f} s)")

        def busy_port_and_ctrl_c():
            long_lines = make_image(os.path.join(data, IMAGE), 16)
            out_path = os.path.join(work, "stop.out")
            with open(out_path, "w") as out, open(os.path.join(work, "stop.err"), "w") as err:
                first = subprocess.Popen(MASKED + [WINE64, VIZOR, "update", "COM4", "--json"],
                                         env=env, cwd=work, stdout=out, stderr=err)
            try:
                deadline = time.monotonic() + 60
                events = []
                while time.monotonic() < deadline:
                    with open(out_path) as f:
                        events = [json.loads(l) for l in f.read().splitlines() if l.endswith("}")]
                    if any(e["kind"] == "progress" and e.get("sent", 0) > 0 for e in events):
                        break
                    if first.poll() is not None:
                        break
                    time.sleep(0.05)
                check(any(e["kind"] == "progress" for e in events), "the stream never started")
                second = run(VIZOR, "identify", "COM4")
                check(second.returncode != 0, f"a second vizor.exe took the held port: {second.stdout}")
                print(f"     held port: exit {second.returncode}: {second.stderr.strip()[:160]}")
                # Wine turns SIGINT into the console's Ctrl-C event.
                os.kill(first.pid, signal.SIGINT)
                status = first.wait(timeout=30)
            finally:
                if first.poll() is None:
                    first.kill()
            with open(out_path) as f:
                events = [json.loads(l) for l in f.read().splitlines() if l.endswith("}")]
            verdict = [e for e in events if e["kind"] == "verdict"]
            check(status == 130, f"exit {status}: {verdict}")
            check(len(verdict) == 1 and verdict[0]["verdict"] == "stopped", verdict)
            sent = verdict[0]["sent"]
            check(0 < sent < len(long_lines), f"{sent} of {len(long_lines)}")
            stop = [e for e in events if e["kind"] == "log" and "stopped by Ctrl-C" in e.get("text", "")]
            check(stop, "no stop line naming Ctrl-C")
            check(panels["COM4"].read_report().get("records_received") == sent, "records at the loader")

        def signed_list():
            # A list signed by a key the user trusts (%APPDATA%\vizor\trusted-keys),
            # checked with libgcrypt; then another image under the same name.
            folder = os.path.join(work, "signed")
            os.makedirs(folder)
            make_image(os.path.join(folder, IMAGE), 1)
            key = os.path.join(work, "maker")
            quiet = dict(check=True, stdin=subprocess.DEVNULL, capture_output=True)
            subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key"], **quiet)
            with open(key + ".pub") as f:
                key_id = f.readline().split()[-1]
            users = [u for u in glob.glob(os.path.join(prefix, "drive_c", "users", "*"))
                     if os.path.basename(u) != "Public"]
            keys = os.path.join(users[0], "AppData", "Roaming", "vizor", "trusted-keys")
            os.makedirs(keys, exist_ok=True)
            shutil.copy(key + ".pub", os.path.join(keys, "maker.pub"))
            with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
                subprocess.run(["sha256sum", IMAGE], cwd=folder, stdout=f, check=True)
            subprocess.run(["minisign", "-S", "-W", "-s", key + ".key", "-m",
                            os.path.join(folder, "SHA256SUMS")], **quiet)
            windows_folder = "Z:" + folder.replace("/", "\\")
            r = run(VIZOR, "check", windows_folder + "\\" + IMAGE)
            check(r.returncode == 0 and f"checksum list: signed by {key_id}" in r.stdout,
                  f"exit {r.returncode}\n{r.stdout[-1500:]}\n{r.stderr[-1500:]}")
            make_image(os.path.join(folder, IMAGE), 2)
            env["VIZOR_DATA"] = windows_folder
            try:
                r = run(VIZOR, "update", "COM8", "--json")
            finally:
                env.pop("VIZOR_DATA")
            events = [json.loads(line) for line in r.stdout.splitlines()]
            texts = [e.get("text") or "" for e in events if e["kind"] == "log"]
            verdicts = [e["verdict"] for e in events if e["kind"] == "verdict"]
            check(r.returncode == 1 and verdicts == ["no-image"], f"exit {r.returncode}: {verdicts}")
            check(any(t.startswith("Cannot read the firmware image: ") and "is not the file" in t
                      for t in texts), texts)
            check(not any("Reset the panel" in t for t in texts), "the reset was asked for")
            print("     " + next(t for t in texts if t.startswith("Cannot read")))

        def logoff():
            # vizor-cli.exe's hidden window refuses the end of the session
            # while the image streams, and stops the update when it comes
            # anyway (another process sends both, as Windows would).
            long_lines = make_image(os.path.join(data, IMAGE), 16)
            out_path = os.path.join(work, "logoff.out")
            with open(out_path, "w") as out, open(os.path.join(work, "logoff.err"), "w") as err:
                cli = subprocess.Popen(MASKED + [WINE64, VIZOR, "update", "COM7", "--json"],
                                       env=env, cwd=work, stdout=out, stderr=err)
            try:
                deadline = time.monotonic() + 60
                events = []
                while time.monotonic() < deadline and cli.poll() is None:
                    with open(out_path) as f:
                        events = [json.loads(l) for l in f.read().splitlines() if l.endswith("}")]
                    if any(e["kind"] == "progress" and e.get("sent", 0) > 0 for e in events):
                        break
                    time.sleep(0.05)
                check(any(e["kind"] == "progress" for e in events), "the stream never started")
                # Into a file, not a pipe, as run() does.
                with tempfile.TemporaryFile("w+") as o, tempfile.TemporaryFile("w+") as i:
                    i.write("endsession-cli 20000\nquit\n")
                    i.seek(0)
                    subprocess.run(MASKED + [WINE64, DRIVER], env=env, cwd=work, stdin=i,
                                   stdout=o, stderr=subprocess.DEVNULL, timeout=60)
                    o.seek(0)
                    said = o.read()
                check("endsession 0" in said, f"the query: {said!r}")
                status = cli.wait(timeout=30)
            finally:
                if cli.poll() is None:
                    cli.kill()
            with open(out_path) as f:
                events = [json.loads(l) for l in f.read().splitlines() if l.endswith("}")]
            verdict = [e for e in events if e["kind"] == "verdict"]
            check(status == 143, f"exit {status}: {verdict}")
            check(len(verdict) == 1 and verdict[0]["verdict"] == "stopped", verdict)
            check(0 < verdict[0]["sent"] < len(long_lines), verdict)
            check(any("logoff or shutdown" in e.get("text", "") for e in events
                      if e["kind"] == "log"), "no stop line naming the session's end")

        def ports_watch():
            # A port added to and taken from the registry's list of present
            # ports by another program, as a serial driver does: Wine's
            # registry tells the watching vizor-cli.exe.
            out_path = os.path.join(work, "watch.out")
            with open(out_path, "w") as out, open(os.path.join(work, "watch.err"), "w") as err:
                watch = subprocess.Popen(MASKED + [WINE64, VIZOR, "ports", "--watch", "--json"],
                                         env=env, cwd=work, stdout=out, stderr=err)

            def wait_for(kind, count=1):
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and watch.poll() is None:
                    with open(out_path) as f:
                        events = [json.loads(l) for l in f.read().splitlines() if l.endswith("}")]
                    found = [e for e in events if e["kind"] == kind]
                    if len(found) >= count:
                        return events, found
                    time.sleep(0.05)
                with open(out_path) as f:
                    raise Failure(f"no {kind} line: exit {watch.poll()}\n{f.read()[-1500:]}")

            key = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
            try:
                # The list is out, so the watch has begun.
                wait_for("port", 8)
                r = run("reg", "add", key, "/v", r"\Device\VizorWatch0", "/t", "REG_SZ",
                        "/d", "COM20", "/f")
                check(r.returncode == 0, r.stderr)
                _, arrived = wait_for("port-arrived")
                check(arrived[0]["device"] == "\\\\.\\COM20" and arrived[0]["key"] == "COM20",
                      arrived)
                r = run("reg", "delete", key, "/v", r"\Device\VizorWatch0", "/f")
                check(r.returncode == 0, r.stderr)
                _, departed = wait_for("port-departed")
                check(departed[0]["reason"] == "COM20 was unplugged", departed)
                os.kill(watch.pid, signal.SIGINT)
                status = watch.wait(timeout=30)
                check(status == 0, f"exit {status} after Ctrl-C")
            finally:
                if watch.poll() is None:
                    watch.kill()

        case("engine seams", engine_seams)
        case("a mistyped command, version, help", no_command)
        case("update COM1 COM2", update_two_panels)
        case("a panel on COM12", com12)
        case("a device that goes away mid-image", device_goes_away)
        case("a port with no device", missing_port)
        case("VIZOR_DATA outside the code page", data_folder_in_utf16)
        case("a stalled line", stalled_line)
        case("a held port and Ctrl-C", busy_port_and_ctrl_c)
        case("a signed checksum list, then a tampered image", signed_list)
        case("logoff during an update", logoff)
        case("ports --watch, and Ctrl-C", ports_watch)
        return 1 if failures else 0
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, timeout=60)
        for panel in panels.values():
            panel.close()
        forget_server(prefix)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

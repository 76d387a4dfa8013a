#!/usr/bin/env python3
"""The serial layer's cross-built tests under Wine, against pseudo-terminals
mapped as COM ports in a throw-away prefix: COM1 answers every byte with its
complement (and this side checks what reached it), COM2 is held but never
read or written, COM3..COM8 name paths that do not exist. An empty value
does not keep a name free under Wine 8: it gave COM8 to /dev/ttyS0.

Wine maps /dev/ttyS* to COM names by itself at every start, and /dev/ttyS0
is this machine's console: every Wine program runs in a mount namespace of
its own with that node masked.

    wine_serial_test.py TESTS_EXE WINE64
Exits 77 (skipped) when the cross build is not there.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from wine_prefix import MASKED, PrefixError, map_com_ports, forget_server  # noqa: E402
from wine_prefix import again_when_wine_could_not_start  # noqa: E402

EXE, WINE64 = sys.argv[1], sys.argv[2]
WINESERVER = os.path.join(os.path.dirname(WINE64), "wineserver")


def pty_pair():
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[4] = attrs[5] = termios.B9600  # not the layer's rate: the close must put it back
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave, os.ttyname(slave)


class Complement(threading.Thread):
    """Answers every byte with its complement and keeps what came."""

    def __init__(self, master):
        super().__init__(daemon=True)
        self.master, self.received, self.stop = master, bytearray(), False

    def run(self):
        while not self.stop:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # no slave open for the moment
                time.sleep(0.01)
                continue
            self.received += data
            os.write(self.master, bytes(b ^ 0xFF for b in data))


def main():
    if not os.path.exists(EXE):
        print(f"skipped: {EXE} is not built (scripts/build-windows builds it)")
        return 77
    prefix = tempfile.mkdtemp(prefix="vizor-wine-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    com1_master, com1_slave, com1 = pty_pair()
    com2_master, com2_slave, com2 = pty_pair()
    echo = Complement(com1_master)
    echo.start()

    @again_when_wine_could_not_start
    def wine(*args, timeout=240):
        # Into files, not pipes: Wine's services outlive the program and
        # would hold a pipe open while the server stays.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            r = subprocess.run(MASKED + [WINE64, *args], env=env, stdout=out, stderr=err,
                               timeout=timeout)
            out.seek(0)
            err.seek(0)
            r.stdout, r.stderr = out.read(), err.read()
            return r

    try:
        started = time.monotonic()
        try:
            links = map_com_ports(wine, WINESERVER, env, prefix, {"COM1": com1, "COM2": com2})
        except PrefixError as error:
            print(error)
            return 1
        print(f"prefix ready in {time.monotonic() - started:.1f} s")
        print("COM links:", links)

        started = time.monotonic()
        r = wine(EXE)
        print(r.stdout)
        print(r.stderr, file=sys.stderr)
        print(f"tests ran {time.monotonic() - started:.1f} s under Wine")
        if r.returncode != 0:
            return 1
        want = bytes(range(256)) + b"\x55"
        got = bytes(echo.received)
        # COM1 is opened by several tests; the byte test's bytes come first.
        if not got.startswith(want):
            print(f"COM1's far end got {len(got)} bytes, not 0..255 then 0x55: {got[:300]!r}")
            return 1
        return 0
    finally:
        echo.stop = True
        subprocess.run([WINESERVER, "-k"], env=env, timeout=60)
        for fd in (com1_master, com1_slave, com2_master, com2_slave):
            os.close(fd)
        forget_server(prefix)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

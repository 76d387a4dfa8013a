#!/usr/bin/env python3
"""The Windows installer under Wine, silently, for the current user: the
programs land in the install folder, the Start-menu entry points at
vizor.exe, Apps and features has the uninstaller, the images' folder is
made; the uninstaller then takes the programs away and leaves the user's
Data. Throw-away prefix, /dev/ttyS0 masked, one wineserver.

    wine_installer_test.py SETUP_EXE WINE64
Exits 77 (skipped) when the installer is not built.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SETUP, WINE64 = os.path.abspath(sys.argv[1]), sys.argv[2]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from wine_prefix import MASKED, map_com_ports, forget_server  # noqa: E402
from wine_prefix import again_when_wine_could_not_start  # noqa: E402
WINESERVER = os.path.join(os.path.dirname(WINE64), "wineserver")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\vizor"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    if not os.path.exists(SETUP):
        print(f"skipped: {SETUP} is not built (scripts/build-windows builds it)")
        return 77
    prefix = tempfile.mkdtemp(prefix="vizor-wine-setup-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")

    @again_when_wine_could_not_start
    def wine(*args):
        with tempfile.TemporaryFile("w+") as out:
            r = subprocess.run(MASKED + [WINE64, *args], env=env, stdout=out,
                               stderr=subprocess.STDOUT, timeout=240)
            out.seek(0)
            r.stdout = out.read()
            return r

    def unix(windows_path):
        r = wine("winepath", "-u", windows_path)
        return r.stdout.strip().splitlines()[-1]

    try:
        # Wine maps /dev/ttyS* by itself: numbered ports lead nowhere here.
        map_com_ports(wine, WINESERVER, env, prefix, {})
        r = wine(SETUP, "/S", "/CurrentUser")
        check(r.returncode == 0, f"install: exit {r.returncode}\n{r.stdout}")
        local = unix(wine("cmd", "/c", "echo", "%LOCALAPPDATA%").stdout.strip().splitlines()[-1])
        query = wine("reg", "query", UNINSTALL_KEY, "/v", "InstallLocation").stdout
        check("InstallLocation" in query, f"no uninstall entry: {query}")
        windows_folder = query.split("REG_SZ")[1].strip().splitlines()[0]
        folder = unix(windows_folder)
        print(f"installed in {folder}")
        for name in ("vizor.exe", "vizor-cli.exe", "README.md", "LICENCE.txt", "uninstall.exe"):
            check(os.path.isfile(os.path.join(folder, name)), f"{name} not installed")
        check(os.path.isdir(os.path.join(local, "vizor", "Data")), "no Data folder")
        programs = unix(r"C:\users\%s\AppData\Roaming\Microsoft\Windows\Start Menu\Programs"
                        % os.environ.get("USER", "root"))
        link = os.path.join(programs, "vizor.lnk")
        check(os.path.isfile(link), f"no Start-menu entry at {link}")
        with open(link, "rb") as f:
            shortcut = f.read()
        check("vizor.exe".encode("utf-16-le") in shortcut or b"vizor.exe" in shortcut,
              "the Start-menu entry does not name vizor.exe")
        r = wine(os.path.join(folder, "vizor-cli.exe"), "--version")
        check(r.returncode == 0 and "vizor 2." in r.stdout, f"vizor-cli --version: {r.stdout}")

        with open(os.path.join(local, "vizor", "Data", "mine.mot"), "w") as f:
            f.write("S0030000FC\n")
        # _?= runs the uninstaller in place, so its exit status is the work's.
        r = wine(os.path.join(folder, "uninstall.exe"), "/S", "/CurrentUser",
                 f"_?={windows_folder}")
        check(r.returncode == 0, f"uninstall: exit {r.returncode}\n{r.stdout}")
        for name in ("vizor.exe", "vizor-cli.exe"):
            check(not os.path.exists(os.path.join(folder, name)), f"{name} left behind")
        check(not os.path.exists(link), "the Start-menu entry left behind")
        check("InstallLocation" not in wine("reg", "query", UNINSTALL_KEY).stdout,
              "the uninstall entry left behind")
        check(os.path.isfile(os.path.join(local, "vizor", "Data", "mine.mot")),
              "the uninstaller took the user's images")
        print(f"installer {os.path.getsize(SETUP) / 1024:.0f} KiB: installed, uninstalled")
        return 0
    finally:
        subprocess.run([WINESERVER, "-k"], env=env, timeout=60)
        forget_server(prefix)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as error:
        print(f"FAIL {error}")
        sys.exit(1)

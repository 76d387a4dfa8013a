"""The COM ports of a throw-away Wine prefix, for every test and benchmark
that runs a Windows program under Wine.

Wine maps /dev/ttyS* to COM names by itself at every start, and re-creates
the links that are deleted; /dev/ttyS0 is this kind of machine's console.
So every Wine program runs in a mount namespace of its own with that node
masked (MASKED), and COM1..COM8 are set in the prefix's registry: to the
pseudo-terminals a test names, the others to paths that do not exist. An
empty value does not keep a name free under Wine 8: it gave COM8 to
/dev/ttyS0. The links are checked before anything runs.
"""
import glob
import os
import shutil
import subprocess

MASKED = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
          'mount --bind /dev/null /dev/ttyS0; exec "$@"', "sh"]
PORTS_KEY = r"HKLM\Software\Wine\Ports"
# What Wine says, on standard output with exit status 1, when it could not
# start a program at all: the program's start failed, Wine handed its name
# to its own start.exe, and that start failed too ("ShellExecuteEx failed:
# Internal error", the status of a process that ended before it was
# running). Seen now and then on a heavily loaded machine, for reg.exe and
# vizor-cli.exe alike; the program never ran.
WINE_COULD_NOT_START = "Application could not be started"


def wine_could_not_start(result):
    """True when `result` (a finished process) is Wine's failure to start
    the program, not anything the program said."""
    return result.returncode == 1 and (result.stdout or "").lstrip().startswith(WINE_COULD_NOT_START)


def again_when_wine_could_not_start(run):
    """Wraps `run`, which runs a Wine program and returns the finished
    process with its output: when Wine could not start the program at all,
    it is started once more, and that is said. The program never ran, so
    there is nothing of it to judge; a second such failure stands."""
    def wrapped(*args, **kwargs):
        r = run(*args, **kwargs)
        if wine_could_not_start(r):
            program = next(a for a in args if isinstance(a, str))
            print(f"     Wine could not start {os.path.basename(program)}, starting it once more: "
                  + " | ".join(r.stdout.strip().splitlines()), flush=True)
            r = run(*args, **kwargs)
        return r
    return wrapped


class PrefixError(AssertionError):
    """The prefix is not safe to run in, or could not be set up."""


def map_com_ports(wine, wineserver, env, prefix, ports, extra_keys=()):
    """Sets COM1..COM8 to `ports` ({"COM1": "/dev/pts/3"}) or to nowhere,
    and any `extra_keys` ((key, name, value) strings), through `wine`
    (which runs a Wine program in the prefix under MASKED and returns the
    finished process). Restarts the server so the links are made anew,
    leaves it running (-p) so the links checked are the ones used, and
    returns them ({"com1": "/dev/pts/3", ...}). PrefixError when a value
    could not be set or a numbered port leads to /dev/ttyS*."""
    keys = [(PORTS_KEY, f"COM{n}", ports.get(f"COM{n}", f"/nonexistent/ttyVIZOR{n}"))
            for n in range(1, 9)]
    # The prefix is made first, and everything its making started has
    # ended before a value is set: the first program run in a new prefix
    # goes on while wineboot still fills the registry.
    r = wine("wineboot", "--init")
    if r.returncode != 0:
        raise PrefixError(f"wineboot --init: exit {r.returncode}: {r.stdout or '(no output)'}")
    subprocess.run([wineserver, "-w"], env=env, timeout=120)
    for key, name, value in [*keys, *extra_keys]:
        r = wine("reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
        if r.returncode != 0:
            raise PrefixError(f"reg add {key} {name}: exit {r.returncode}"
                              f"{': ' if r.stdout or r.stderr else ', no output'}{r.stdout or ''}{r.stderr or ''}")
    subprocess.run([wineserver, "-w"], env=env, timeout=60)
    subprocess.run(MASKED + [wineserver, "-p"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    wine("reg", "query", PORTS_KEY)
    dosdevices = os.path.join(prefix, "dosdevices")
    links = {name: os.readlink(os.path.join(dosdevices, name))
             for name in os.listdir(dosdevices) if name.startswith("com")}
    if any(target.startswith("/dev/ttyS") for name, target in links.items()
           if int(name[3:]) <= 8):
        raise PrefixError(f"a numbered port leads to /dev/ttyS*: refusing to run {links}")
    return links


def forget_server(prefix):
    """Removes the folder the prefix's server kept its socket in, once the
    server has ended: Debian's wineserver makes one under /tmp/wine-XXXXXX
    at each start (named after the prefix's device and inode) and leaves it.
    Only that folder goes, and its parent if nothing else is in it."""
    try:
        st = os.stat(prefix)
    except OSError:
        return
    name = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for parent in glob.glob("/tmp/wine-*"):
        folder = os.path.join(parent, name)
        if os.path.isdir(folder) and os.stat(folder).st_uid == os.getuid():
            shutil.rmtree(folder, ignore_errors=True)
            try:
                os.rmdir(parent)
            except OSError:
                pass

"""The host's side of the bench: one Debian kernel under QEMU with real
serial drivers, its devices wired to pseudo-terminals on this machine.

boot() builds a small initramfs (busybox-static and the kernel's own 9p,
virtio and USB serial modules), starts QEMU in the background and writes
what a case needs to reach it into state.json; attach() reads that back.
A case then plugs and pulls adapters through QMP, runs programs in the
guest through the agent (guest_agent.py, on a virtio-serial port), plays
the panel on the host side of a device with the project's simulator, and
reads the settings the guest's drivers gave the hardware from QEMU's trace.

The guest sees this machine's root read-only (so the build tree's binaries
run there unchanged, at the same paths) and one writable folder, the share,
at the same path as here. Its console goes to a file; its serial devices
are only ever wired to pseudo-terminals.
"""
import json
import lzma
import os
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Modules the guest needs, with their dependencies taken from modules.dep.
GUEST_MODULES = ["virtio_pci", "9pnet_virtio", "9p", "virtio_console", "xhci_pci", "ftdi_sio"]
# The adapters on the guest's bus (name: serial number), all detached until
# something holds their host side. A pulled adapter is gone for the boot,
# so an adapter that "comes back" is a second device with the same serial.
POOL = {"update": "VZ0001", "pull1": "VZ0002", "pull2": "VZ0003", "pull3": "VZ0004",
        "window": "VZ0005"}
for _case in ("nu", "ud"):
    POOL.update({f"{_case}-a": f"VZ{_case}A", f"{_case}-q1": f"VZ{_case}Q1",
                 f"{_case}-q2": f"VZ{_case}Q2", f"{_case}-q3": f"VZ{_case}Q3",
                 f"{_case}-b": f"VZ{_case}B", f"{_case}-c": f"VZ{_case}C",
                 f"{_case}-d": f"VZ{_case}D", f"{_case}-b2": f"VZ{_case}B"})
TRACE_EVENTS = ["usb_serial_*", "serial_update_parameters", "serial_write"]


class BenchError(Exception):
    pass


def deadline_wait(what, predicate, timeout, seen=lambda: ""):
    """Waits until predicate() is true; on the deadline says what it waited
    for and what it saw."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise BenchError(f"waited {timeout:.0f} s for {what}; saw: {seen()}")
        time.sleep(0.05)


# ---------------------------------------------------------------- initramfs

def kernel_release():
    """The newest kernel of linux-image-amd64 installed under /boot."""
    found = []
    for name in os.listdir("/boot"):
        if name.startswith("vmlinuz-") and os.path.isdir("/lib/modules/" + name[8:]):
            found.append(name[8:])
    if not found:
        raise BenchError("no kernel in /boot (scripts/install-deps brings linux-image-amd64)")
    return sorted(found, key=lambda r: [int(x) if x.isdigit() else x
                                        for x in re.split(r"[.-]", r)])[-1]


def module_order(release, wanted):
    base = f"/lib/modules/{release}"
    deps = {}
    with open(base + "/modules.dep") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[os.path.basename(path).split(".ko")[0].replace("-", "_")] = (
                path, [os.path.basename(p).split(".ko")[0].replace("-", "_")
                       for p in rest.split()])
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in order:
            return
        if name not in deps:
            return  # built into the kernel
        for dep in reversed(deps[name][1]):
            visit(dep)
        order.append(name)

    for name in wanted:
        visit(name)
    return [(name, os.path.join(base, deps[name][0])) for name in order]


def cpio_newc(entries):
    """entries: (path, mode, data or None for a folder, link target)."""
    out = bytearray()
    ino = 1
    for path, mode, data, target in entries + [("TRAILER!!!", 0, b"", None)]:
        body = target.encode() if target is not None else (data or b"")
        name = path.encode() + b"\0"
        header = "070701" + "".join(f"{v:08X}" for v in (
            ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name), 0))
        out += header.encode() + name
        out += b"\0" * (-len(out) % 4)
        out += body
        out += b"\0" * (-len(out) % 4)
        ino += 1
    return bytes(out)


def build_initramfs(release, path):
    entries = [(d, 0o40755, None, None) for d in
               ("bin", "dev", "proc", "sys", "newroot", "lib", "lib/modules")]
    with open("/bin/busybox", "rb") as f:
        entries.append(("bin/busybox", 0o100755, f.read(), None))
    entries.append(("bin/sh", 0o120777, None, "busybox"))
    names = []
    for name, ko in module_order(release, GUEST_MODULES):
        with open(ko, "rb") as f:
            data = f.read()
        if ko.endswith(".xz"):
            data = lzma.decompress(data)
        entries.append((f"lib/modules/{name}.ko", 0o100644, data, None))
        names.append(name)
    entries.append(("modules", 0o100644, ("\n".join(names) + "\n").encode(), None))
    with open(os.path.join(HERE, "guest_init.sh"), "rb") as f:
        entries.append(("init", 0o100755, f.read(), None))
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


# ---------------------------------------------------------------- QMP

class Qmp:
    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline_wait("QMP socket " + path, lambda: self._try_connect(path), timeout)
        self.file = self.sock.makefile("rwb", buffering=0)
        self.events = []
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _try_connect(self, path):
        try:
            self.sock.connect(path)
            return True
        except OSError:
            return False

    def _read(self):
        line = self.file.readline()
        if not line:
            raise BenchError("QMP connection closed")
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.file.write(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise BenchError(f"QMP {command}: {reply['error'].get('desc')}")
            return reply.get("return")

    def wait_event(self, name, timeout, match=lambda e: True):
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name and match(e):
                    self.events.remove(e)
                    return e
            left = end - time.monotonic()
            if left <= 0:
                raise BenchError(f"waited {timeout} s for QMP event {name}; saw "
                                 f"{[e['event'] for e in self.events]}")
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                self.events.append(self._read())

    def close(self):
        # The file made from the socket holds it open until it is closed too,
        # and QEMU serves one QMP client at a time.
        self.file.close()
        self.sock.close()


# ---------------------------------------------------------------- the agent

class GuestProcess:
    def __init__(self, agent, pid_id, argv):
        self.agent = agent
        self.id = pid_id
        self.argv = argv
        self.lines = []  # (stream, host time, text)
        self.code = None

    def text(self, stream=None):
        return "\n".join(t for s, _, t in self.lines if stream is None or s == stream)

    def wait_line(self, pattern, timeout, stream=None):
        regex = re.compile(pattern)

        def found():
            self.agent.pump(0)
            for s, at, t in self.lines:
                if (stream is None or s == stream) and regex.search(t):
                    return (at, t)
            return None
        return deadline_wait(f"a line matching {pattern!r} from {self.argv[0:2]}", found,
                             timeout, lambda: self.text()[-1500:] or "(nothing)")

    def wait_exit(self, timeout):
        def ended():
            self.agent.pump(0)
            return self.code is not None
        deadline_wait(f"{' '.join(self.argv[:3])} to end", ended, timeout,
                      lambda: self.text()[-1500:] or "(nothing)")
        return self.code

    def signal(self, number):
        self.agent.send({"op": "kill", "id": self.id, "sig": number})


class Agent:
    """Runs programs in the guest and brings back their lines, as they come."""

    def __init__(self, path, timeout=60, alive=lambda: True):
        end = time.monotonic() + timeout
        self.sock = None
        self.buffer = b""
        self.procs = {}
        self.replies = []
        self.next_id = 1
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                self.sock = s
                self.send({"op": "ping"})
                self.wait_reply("pong", 3)
                return
            except (OSError, BenchError):
                s.close()
                self.sock = None
                if time.monotonic() >= end or not alive():
                    raise BenchError(f"the guest's agent did not answer on {path} "
                                     f"within {timeout} s")
                time.sleep(0.5)

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def pump(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        data = self.sock.recv(65536)
        if not data:
            raise BenchError("the guest's agent went away")
        self.buffer += data
        now = time.monotonic()
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            try:
                event = json.loads(line)
            except ValueError:
                continue  # a half line left over from a case before
            ev = event.get("ev")
            proc = self.procs.get(event.get("id"))
            if ev == "line" and proc:
                proc.lines.append((event["stream"], now, event["text"]))
            elif ev == "exit" and proc:
                proc.code = event["code"]
            else:
                self.replies.append(event)

    def wait_reply(self, ev, timeout):
        def got():
            self.pump(0.05)
            for r in self.replies:
                if r.get("ev") == ev:
                    self.replies.remove(r)
                    return r
            return None
        return deadline_wait(f"the agent's {ev}", got, timeout, lambda: str(self.replies))

    def spawn(self, argv, env=None, cwd=None):
        pid_id = f"{os.getpid()}-{self.next_id}"
        self.next_id += 1
        proc = GuestProcess(self, pid_id, argv)
        self.procs[pid_id] = proc
        self.send({"op": "spawn", "id": pid_id, "argv": argv, "env": env or {}, "cwd": cwd})
        r = self.wait_reply("spawned", 30)
        if r.get("error"):
            raise BenchError(f"guest could not start {argv}: {r['error']}")
        return proc

    def run(self, argv, timeout=60, env=None, cwd=None):
        proc = self.spawn(argv, env, cwd)
        proc.wait_exit(timeout)
        return proc

    def reset(self):
        """Ends every program a case left running in the guest."""
        self.send({"op": "reset"})
        self.wait_reply("reset-done", 30)

    def close(self):
        if self.sock:
            try:
                self.reset()
            finally:
                self.sock.close()


# ---------------------------------------------------------------- the VM

def probe_kvm(kernel, initrd, folder):
    """KVM only when a probe boot reaches the guest's init and powers off."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    log = os.path.join(folder, "kvm-probe.log")
    try:
        subprocess.run(
            ["qemu-system-x86_64", "-accel", "kvm", "-M", "q35", "-m", "256", "-nodefaults",
             "-no-user-config", "-display", "none", "-no-reboot", "-kernel", kernel,
             "-initrd", initrd, "-append", "console=ttyS0 quiet vizor.probe=1 panic=-1",
             "-serial", "file:" + log, "-monitor", "none"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # A working KVM reaches the guest's init in a second or two;
            # where it fails, QEMU hangs rather than exit.
            timeout=6, check=False)
    except subprocess.TimeoutExpired:
        return False
    try:
        with open(log, errors="replace") as f:
            return "vizor-probe-ok" in f.read()
    except OSError:
        return False


class Vm:
    """A booted guest, as a case sees it."""

    def __init__(self, state):
        self.state = state
        self.folder = state["folder"]
        self.share = state["share"]
        self.trace = state["trace"]
        self.qmp = Qmp(state["qmp"])
        # Between cases the guest is held still, so that it takes no
        # processor from the tests that run beside the bench.
        self.qmp.execute("cont")
        self.agent = Agent(state["agent"])
        self.serial_uart = state["uart_pty"]
        self._sims = []
        self._fds = []

    # -- adapters
    # QEMU attaches a usb-serial device once something holds its host pty
    # open: the plug. QMP device_del takes it off the bus: the pull (closing
    # the pty does not detach it).
    def plug(self, name, sim_args=None, sim_name=None):
        """Plugs pool adapter `name`: the simulator plays its panel
        (sim_args), or, with None, a bare holder keeps the line open."""
        pty = self.state["usb"][name]
        if sim_args is not None:
            holder = self.start_sim(pty, sim_args, sim_name or name)
        else:
            holder = os.open(pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            self._fds.append(holder)
        return holder

    def serial(self, name):
        return vm_pool_serial(name)

    def pull(self, name):
        """Takes the adapter off the bus (device_del), gone for this boot."""
        device_id = "usb-" + name
        self.qmp.execute("device_del", id=device_id)
        self.qmp.wait_event("DEVICE_DELETED", 20, lambda e: e["data"].get("device") == device_id)
        self.state["usb"].pop(name, None)

    def start_sim(self, device, args, name):
        sim = Sim(self.state, device, args, os.path.join(self.folder, f"sim-{name}"))
        self._sims.append(sim)
        return sim

    def trace_mark(self):
        """Where the trace stands now: later reads see only what follows."""
        try:
            return os.path.getsize(self.trace)
        except OSError:
            return 0

    def trace_events(self, mark=0):
        """(host time in s, event name, its text) from `mark` on."""
        events = []
        with open(self.trace, "rb") as f:
            f.seek(mark)
            for raw in f.read().decode(errors="replace").splitlines():
                m = re.match(r"\d+@(\d+)\.(\d+):(\w+) ?(.*)", raw)
                if m:
                    events.append((int(m.group(1)) + int(m.group(2)) / 1e6, m.group(3),
                                   m.group(4)))
        return events

    def close(self):
        for fd in self._fds:
            os.close(fd)
        for sim in self._sims:
            sim.stop()
        try:
            self.agent.close()
        finally:
            self.qmp.execute("stop")
            self.qmp.close()
        # What device_del took is gone for the later cases too.
        with open(os.path.join(self.folder, "state.json"), "w") as f:
            json.dump(self.state, f)


def vm_pool_serial(name):
    return POOL[name]


class Sim:
    """The project's simulated panel on the host side of a guest's device."""

    def __init__(self, state, device, args, stem):
        self.report_path = stem + ".json"
        self.stderr_path = stem + ".log"
        if os.path.exists(self.report_path):
            os.unlink(self.report_path)
        self.err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(
            [state["sim"], "--device", device, "--verbose", "--report", self.report_path] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)

    def log(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout):
        regex = re.compile(pattern)
        return deadline_wait(f"the simulator to log {pattern!r}",
                             lambda: regex.search(self.log()), timeout,
                             lambda: self.log()[-1500:])

    def report(self):
        with open(self.report_path) as f:
            return json.load(f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def boot(folder, build_dir, timeout=240, extra=()):
    """Boots the guest in the background and writes folder/state.json."""
    if os.path.isdir(folder):
        stop(folder)
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    share = os.path.join(folder, "share")
    os.makedirs(share)
    release = kernel_release()
    kernel = f"/boot/vmlinuz-{release}"
    initrd = os.path.join(folder, "initramfs.cpio")
    build_initramfs(release, initrd)
    started = time.monotonic()
    kvm = probe_kvm(kernel, initrd, folder)
    qmp = os.path.join(folder, "qmp.sock")
    agent = os.path.join(folder, "agent.sock")
    trace = os.path.join(folder, "trace.log")
    events = os.path.join(folder, "trace-events")
    with open(events, "w") as f:
        f.write("\n".join(TRACE_EVENTS) + "\n")
    argv = [
        "qemu-system-x86_64", "-accel", "kvm" if kvm else "tcg", "-M", "q35", "-m", "512",
        "-smp", "1", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        "-append", f"console=ttyS0 quiet loglevel=3 panic=-1 vizor.share={share} "
                   f"vizor.agent={os.path.join(HERE, 'guest_agent.py')} "
                   f"vizor.keep={os.path.dirname(os.path.dirname(HERE))},{build_dir}",
        # ttyS0 is the guest's console, into a file; ttyS1 a 16550 on a pty;
        # ttyS2 and ttyS3 stay nodes without a UART.
        "-chardev", "file,id=console,path=" + os.path.join(folder, "console.log"),
        "-serial", "chardev:console",
        "-chardev", "pty,id=uart1",
        "-device", "isa-serial,index=1,chardev=uart1",
        "-device", "qemu-xhci,id=xhci",
        # A full-speed hub: the root's four USB 2 ports are too few.
        "-device", "usb-hub,id=hub1,bus=xhci.0,port=1,ports=8",
        "-device", "usb-hub,id=hub2,bus=xhci.0,port=2,ports=8",
        "-device", "usb-hub,id=hub3,bus=xhci.0,port=3,ports=8",
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-fsdev", f"local,id=share,path={share},security_model=none",
        "-device", "virtio-9p-pci,fsdev=share,mount_tag=share",
        "-device", "virtio-serial-pci,id=vser",
        "-chardev", f"socket,id=ctl,path={agent},server=on,wait=off",
        "-device", "virtserialport,bus=vser.0,chardev=ctl,name=vizor.ctl",
        "-qmp", f"unix:{qmp},server=on,wait=off",
        "-monitor", "none",
        "-trace", f"events={events},file={trace}", "-msg", "timestamp=on",
    ] + list(extra)
    for n, (name, serial) in enumerate(POOL.items()):
        argv += ["-chardev", f"pty,id=usb-{name}",
                 "-device", f"usb-serial,id=usb-{name},chardev=usb-{name},serial={serial},"
                            f"bus=xhci.0,port={n // 8 + 1}.{n % 8 + 1}"]
    log = open(os.path.join(folder, "qemu.log"), "w")
    # A bounded life: a run that is cut short never leaves a VM behind for long.
    proc = subprocess.Popen(["timeout", "--signal=KILL", "1500"] + argv, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    state = {"folder": folder, "share": share, "qmp": qmp, "agent": agent, "trace": trace,
             "pid": proc.pid, "kvm": kvm, "release": release,
             "sim": os.path.join(build_dir, "sim", "vizor-panel-sim"),
             "vizor": os.path.join(build_dir, "main", "vizor"),
             "build": build_dir}
    with open(os.path.join(folder, "state.json"), "w") as f:
        json.dump(state, f)
    try:
        q = Qmp(qmp, timeout=30)
        state["usb"] = {}
        for c in q.execute("query-chardev"):
            if c["label"] == "uart1":
                state["uart_pty"] = c["filename"].split(":", 1)[1]
            elif c["label"].startswith("usb"):
                state["usb"][c["label"][4:]] = c["filename"].split(":", 1)[1]
        q.close()
        a = Agent(agent, timeout=timeout, alive=lambda: proc.poll() is None)
        a.close()
        q = Qmp(qmp)
        q.execute("stop")
        q.close()
    except BenchError:
        with open(os.path.join(folder, "console.log"), errors="replace") as f:
            console = f.read()[-2000:]
        stop(folder)
        raise BenchError(f"the guest did not come up; its console ended with:\n{console}")
    state["boot_seconds"] = round(time.monotonic() - started, 1)
    with open(os.path.join(folder, "state.json"), "w") as f:
        json.dump(state, f)
    return state


def attach(folder):
    with open(os.path.join(folder, "state.json")) as f:
        return Vm(json.load(f))


def stop(folder):
    try:
        with open(os.path.join(folder, "state.json")) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return
    pid = state.get("pid")
    try:
        q = Qmp(state["qmp"], timeout=2)
        q.execute("quit")
    except (BenchError, OSError):
        pass
    if pid:
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    break
            except ChildProcessError:
                pass
            time.sleep(0.1)
        else:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

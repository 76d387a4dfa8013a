"""The guest's agent: runs as the guest's first process inside the host's
read-only root and starts programs for the host, one JSON line per request
on the virtio-serial port, and sends back every line they print with the
moment it came, and how they ended.

Requests: {"op": "ping"}, {"op": "spawn", "id", "argv", "env", "cwd"},
{"op": "kill", "id", "sig"}, {"op": "reset"} (ends every program started).
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

port_path = sys.argv[1]
port = os.open(port_path, os.O_RDWR)
write_lock = threading.Lock()
children = {}


def send(message):
    data = json.dumps(message).encode() + b"\n"
    with write_lock:
        while data:
            try:
                data = data[os.write(port, data):]
            except OSError:
                time.sleep(0.2)  # no host on the other end just now


def pump(proc_id, stream, name):
    for raw in iter(stream.readline, b""):
        send({"ev": "line", "id": proc_id, "stream": name,
              "text": raw.decode(errors="replace").rstrip("\n")})


def watch(proc_id, proc, readers):
    code = proc.wait()
    for r in readers:
        r.join()
    send({"ev": "exit", "id": proc_id, "code": code})


def spawn(request):
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "LANG": "C.UTF-8", "HOME": "/tmp"}
    env.update(request.get("env") or {})
    try:
        proc = subprocess.Popen(request["argv"], env=env, cwd=request.get("cwd") or "/tmp",
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
    except OSError as e:
        send({"ev": "spawned", "id": request["id"], "error": str(e)})
        return
    children[request["id"]] = proc
    readers = [threading.Thread(target=pump, args=(request["id"], s, n), daemon=True)
               for s, n in ((proc.stdout, "stdout"), (proc.stderr, "stderr"))]
    for r in readers:
        r.start()
    threading.Thread(target=watch, args=(request["id"], proc, readers), daemon=True).start()
    send({"ev": "spawned", "id": request["id"], "pid": proc.pid})


def reset():
    for proc in children.values():
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for proc in children.values():
        proc.wait()
    children.clear()
    send({"ev": "reset-done"})


buffer = b""
while True:
    try:
        data = os.read(port, 65536)
    except OSError:
        data = b""
    if not data:
        time.sleep(0.1)  # the host is not connected
        continue
    buffer += data
    while b"\n" in buffer:
        line, buffer = buffer.split(b"\n", 1)
        try:
            request = json.loads(line)
        except ValueError:
            continue
        op = request.get("op")
        if op == "ping":
            send({"ev": "pong"})
        elif op == "spawn":
            spawn(request)
        elif op == "kill":
            proc = children.get(request["id"])
            if proc and proc.poll() is None:
                try:
                    os.kill(proc.pid, request.get("sig", signal.SIGTERM))
                except ProcessLookupError:
                    pass
        elif op == "reset":
            reset()

"""What the core benchmarks share: free loopback ports, waiting for a listener, and the application's end of the
core's pipe."""

import json
import os
import random
import socket
import struct
import subprocess
import time


# The resident set of a process, in KiB (0 when /proc has no figure).
def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    for _ in range(500):
        p = random.randint(20000, 31999)
        ok = True
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind)
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            return p
    raise SystemExit("no free port")


def wait_port(port, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


class Pipe:
    """The application's end of the core's pipe: frames of a little-endian length and one JSON record."""

    def __init__(self, core_exe, work):
        self.path = os.path.join(work, "app.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)
        self.out = open(os.path.join(work, "core.log"), "wb")
        self.proc = subprocess.Popen([core_exe, self.path], stdout=self.out, stderr=subprocess.STDOUT)
        self.server.settimeout(20)
        self.conn, _ = self.server.accept()
        self.buf = b""
        self.seq = 0

    def send(self, method, data=None):
        self.seq += 1
        rid = f"{method}#{self.seq}"
        body = json.dumps({"id": rid, "method": method, "data": data}).encode()
        self.conn.sendall(struct.pack("<I", len(body)) + body)
        return rid

    def read(self):
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack("<I", self.buf[:4])[0]:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise SystemExit("the core closed its pipe")
            self.buf += chunk
        n = struct.unpack("<I", self.buf[:4])[0]
        msg = json.loads(self.buf[4:4 + n])
        self.buf = self.buf[4 + n:]
        return msg

    def call(self, method, data=None):
        rid = self.send(method, data)
        while True:
            msg = self.read()
            if msg.get("id") == rid:
                return msg["data"]

    def close(self):
        self.conn.close()
        self.proc.wait(timeout=20)
        self.out.close()

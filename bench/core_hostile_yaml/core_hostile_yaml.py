#!/usr/bin/python3
"""The real core while hostile configuration checks run: latency of getIsInit and of a proxied connect, and peak
resident memory, idle and while 12 getConfig checks of a self-expanding YAML document (9 lines) are in flight.

Acts as the application over the core's pipe (initVexlo, config.yaml with a mixed port and MATCH,DIRECT,
setupConfig, startListener); the proxied connect is a SOCKS5 CONNECT through the mixed port to a loopback
listener of this script, timed until the core's reply.

Usage: bench/core_hostile_yaml/core_hostile_yaml.py <build dir> [rounds, default 5]
"""
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from core_pipe import Pipe, free_port, rss_kib, wait_port  # noqa: E402


def self_expanding():
    doc = "a0: &a0 [x, y, z, w, v, u, t, s, r]\n"
    for i in range(1, 9):
        doc += f"a{i}: &a{i} [" + ",".join([f"*a{i - 1}"] * 9) + "]\n"
    return doc


def socks_connect(mixed, port):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", mixed), timeout=30) as s:
        s.sendall(b"\x05\x01\x00")
        s.recv(2)
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        if len(s.recv(10)) < 2:
            raise SystemExit("the proxied connect got no reply")
    return time.monotonic() - start


def get_is_init(pipe):
    start = time.monotonic()
    rid = pipe.send("getIsInit")
    while True:
        msg = pipe.read()
        if msg.get("id") == rid:
            return time.monotonic() - start, []
        pipe.pending.append(msg)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    core_exe = os.path.join(build, "core", "tarvolenCore")
    if not os.access(core_exe, os.X_OK):
        raise SystemExit(f"build {core_exe} first (target tarvolenCore)")
    work = tempfile.mkdtemp(prefix="core-hostile-")
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(128)
    target_port = target.getsockname()[1]

    def accept_all():
        while True:
            try:
                c, _ = target.accept()
            except OSError:
                return
            c.close()

    threading.Thread(target=accept_all, daemon=True).start()
    pipe = None
    try:
        mixed = free_port()
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"mixed-port: {mixed}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n")
        with open(os.path.join(work, "hostile.yaml"), "w") as f:
            f.write(self_expanding())
        pipe = Pipe(core_exe, work)
        pipe.pending = []
        pipe.call("initVexlo", '{"home-dir": "%s"}' % work)
        pipe.call("setupConfig", "{}")
        pipe.call("startListener", True)
        wait_port(mixed)
        pid = pipe.proc.pid

        idle_init = statistics.median(get_is_init(pipe)[0] for _ in range(rounds))
        idle_connect = statistics.median(socks_connect(mixed, target_port) for _ in range(rounds))
        idle_rss = rss_kib(pid)

        busy_init, busy_connect, peak, refused = [], [], idle_rss, 0
        for _ in range(rounds):
            checks = [pipe.send("getConfig", os.path.join(work, "hostile.yaml")) for _ in range(12)]
            sampling = [True]

            def sample():
                nonlocal peak
                while sampling[0]:
                    peak = max(peak, rss_kib(pid))
                    time.sleep(0.005)

            sampler = threading.Thread(target=sample)
            sampler.start()
            connect = [0.0]
            connector = threading.Thread(target=lambda: connect.__setitem__(0, socks_connect(mixed, target_port)))
            connector.start()
            busy_init.append(get_is_init(pipe)[0])
            connector.join()
            busy_connect.append(connect[0])
            left = set(checks)
            for msg in pipe.pending:
                if msg.get("id") in left:
                    left.discard(msg["id"])
                    refused += msg.get("code") == -1
            pipe.pending.clear()
            while left:
                msg = pipe.read()
                if msg.get("id") in left:
                    left.discard(msg["id"])
                    refused += msg.get("code") == -1
            sampling[0] = False
            sampler.join()

        ms = lambda s: f"{s * 1000:.1f} ms"  # noqa: E731
        print(f"getIsInit         idle {ms(idle_init):>10}   during checks {ms(statistics.median(busy_init)):>10}")
        print(f"proxied connect   idle {ms(idle_connect):>10}   during checks {ms(statistics.median(busy_connect)):>10}")
        print(f"resident memory   idle {idle_rss / 1024:>7.1f} MiB   peak {peak / 1024:>7.1f} MiB")
        print(f"checks refused    {refused} of {12 * rounds}")
    finally:
        if pipe:
            pipe.close()
        target.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

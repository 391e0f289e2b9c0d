#!/usr/bin/python3
"""Soak of the loopback detector through the real core: FETCHES small HTTP fetches (default 20,000) from THREADS
client threads (default 200), each a SOCKS5 CONNECT through the core's mixed port (MATCH,DIRECT) to a loopback
nginx. Linux gives one local port to connections with different peers, so a client of the mixed port may hold
the local port of one of the core's own outbound connections: none of those fetches may be refused as a loop.
Prints the fetches that failed and the core's "reject loopback connection" lines.

Usage: bench/core_loopback_soak/core_loopback_soak.py <build dir> [fetches] [threads]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from core_pipe import Pipe, free_port, wait_port  # noqa: E402


def fetch(mixed, web):
    with socket.create_connection(("127.0.0.1", mixed), timeout=30) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return False
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + web.to_bytes(2, "big"))
        reply = s.recv(10)
        if len(reply) < 2 or reply[1] != 0:
            return False
        s.sendall(b"GET /page.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return got.startswith(b"HTTP/1.1 200") and got.endswith(b"soak\n")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    core_exe = os.path.join(build, "core", "tarvolenCore")
    if not os.access(core_exe, os.X_OK):
        raise SystemExit(f"build {core_exe} first (target tarvolenCore)")
    work = tempfile.mkdtemp(prefix="core-soak-")
    procs, pipe = [], None
    try:
        os.makedirs(os.path.join(work, "www"))
        with open(os.path.join(work, "www", "page.txt"), "w") as f:
            f.write("soak\n")
        web = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"daemon off;\nmaster_process off;\npid {work}/nginx.pid;\nerror_log {work}/nginx.err;\n"
                    "worker_rlimit_nofile 8192;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                    f"  client_body_temp_path {work}/b;\n  proxy_temp_path {work}/p;\n"
                    f"  fastcgi_temp_path {work}/f;\n  uwsgi_temp_path {work}/u;\n  scgi_temp_path {work}/s;\n"
                    f"  server {{\n    listen 127.0.0.1:{web} backlog=4096;\n    root {work}/www;\n  }}\n}}\n")
        procs.append(subprocess.Popen(["nginx", "-e", f"{work}/nginx.err", "-p", work, "-c", f"{work}/nginx.conf"]))
        wait_port(web)
        mixed = free_port()
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"mixed-port: {mixed}\nlog-level: info\nrules:\n  - MATCH,DIRECT\n")
        pipe = Pipe(core_exe, work)
        pipe.call("initVexlo", '{"home-dir": "%s"}' % work)
        pipe.call("setupConfig", "{}")
        pipe.call("startListener", True)
        wait_port(mixed)

        lock = threading.Lock()
        state = {"next": 0, "failed": 0}

        def worker():
            while True:
                with lock:
                    if state["next"] >= total:
                        return
                    state["next"] += 1
                try:
                    ok = fetch(mixed, web)
                except OSError:
                    ok = False
                if not ok:
                    with lock:
                        state["failed"] += 1

        start = time.monotonic()
        pool = [threading.Thread(target=worker) for _ in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        took = time.monotonic() - start
        pipe.close()
        pipe = None
        with open(os.path.join(work, "core.log"), errors="replace") as f:
            rejected = sum("reject loopback connection" in line for line in f)
        print(f"fetches {total} from {threads} threads in {took:.1f} s: failed {state['failed']}, "
              f"refused as loops {rejected}")
        if state["failed"] or rejected:
            sys.exit(1)
    finally:
        if pipe:
            pipe.close()
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Connect-flow throughput and memory of the real core.

Acts as the application over the core's pipe (initVexlo, config.yaml with a mixed port, setupConfig,
startListener), then measures in one run on one file: bytes/s of one large curl download from a loopback nginx
through the core's mixed port (SOCKS5, tunnel -> DIRECT), through dante-server, through microsocks and straight
from nginx; and the core's resident memory idle and while 100 transfers run at once through its mixed port.

Usage: bench/core_connect/core_connect.py <build dir> [file size in MiB, default 256] [runs, default 3]
"""
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from core_pipe import Pipe, free_port, rss_kib, wait_port  # noqa: E402


def curl_speed(url, proxy=None, limit_rate=None):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}", "--max-time", "300"]
    if proxy:
        cmd += ["--socks5-hostname", proxy]
    if limit_rate:
        cmd += ["--limit-rate", limit_rate]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    return float(out)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    core_exe = os.path.join(build, "core", "tarvolenCore")
    if not os.access(core_exe, os.X_OK):
        raise SystemExit(f"build {core_exe} first (target tarvolenCore)")

    work = tempfile.mkdtemp(prefix="core-connect-")
    procs = []
    pipe = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(mib):
                f.write(block)
        with open(os.path.join(www, "small.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))

        web = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"daemon off;\nmaster_process off;\npid {work}/nginx.pid;\nerror_log {work}/nginx.err;\n"
                    "events { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                    f"  client_body_temp_path {work}/b;\n  proxy_temp_path {work}/p;\n"
                    f"  fastcgi_temp_path {work}/f;\n  uwsgi_temp_path {work}/u;\n  scgi_temp_path {work}/s;\n"
                    f"  server {{\n    listen 127.0.0.1:{web};\n    root {www};\n  }}\n}}\n")
        procs.append(subprocess.Popen(["nginx", "-e", f"{work}/nginx.err", "-p", work, "-c", f"{work}/nginx.conf"]))

        dante = free_port()
        with open(os.path.join(work, "danted.conf"), "w") as f:
            f.write(f"logoutput: {work}/danted.log\ninternal: 127.0.0.1 port = {dante}\nexternal: 127.0.0.1\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n")
        procs.append(subprocess.Popen(["/usr/sbin/danted", "-f", f"{work}/danted.conf", "-p", f"{work}/danted.pid", "-N", "1"]))
        micro = free_port()
        procs.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(micro)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        home = os.path.join(work, "home")
        os.makedirs(home)
        mixed = free_port()
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(f"mixed-port: {mixed}\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n")
        pipe = Pipe(core_exe, work)
        assert pipe.call("initVexlo", json.dumps({"home-dir": home})) is True
        setup = pipe.call("setupConfig", "{}")
        assert setup == "", setup
        started = pipe.call("startListener", True)
        assert started == "", started
        for p in (web, dante, micro, mixed):
            wait_port(p)

        url = f"http://127.0.0.1:{web}/big.bin"
        ways = [("nginx direct", None), ("core mixed port", f"127.0.0.1:{mixed}"),
                ("dante-server", f"127.0.0.1:{dante}"), ("microsocks", f"127.0.0.1:{micro}")]
        print(f"one {mib} MiB download, best of {runs}:")
        for name, proxy in ways:
            best = max(curl_speed(url, proxy) for _ in range(runs))
            print(f"  {name:16s} {best / (1 << 20):10.1f} MiB/s")

        time.sleep(1)
        idle = rss_kib(pipe.proc.pid)
        peak = idle
        stop = threading.Event()

        def sample():
            nonlocal peak
            while not stop.is_set():
                peak = max(peak, rss_kib(pipe.proc.pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        small = f"http://127.0.0.1:{web}/small.bin"
        workers = [threading.Thread(target=curl_speed, args=(small, f"127.0.0.1:{mixed}", "256K"))
                   for _ in range(100)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        stop.set()
        sampler.join()
        print(f"core resident memory: idle {idle / 1024:.1f} MiB, "
              f"peak with 100 concurrent transfers {peak / 1024:.1f} MiB")
    finally:
        if pipe:
            pipe.close()
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Delay-test batch of the real core.

Acts as the application over the core's pipe (initVexlo, config.yaml with a SOCKS5 proxy on a loopback
microsocks, setupConfig), then measures against a loopback HTTP server that answers 204: the time of one
"asyncTestDelay" round trip, and the wall time of 60 tests sent at once (from the first send to the last reply),
through DIRECT and through microsocks, and with the server holding every answer for a while, where the batch's
50 places make two rounds.

Usage: bench/core_delay/core_delay.py <build dir> [runs, default 5] [hold in ms, default 200]
"""
import http.server
import json
import os
import random
import shutil
import socket
import socketserver
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from core_pipe import Pipe, free_port, wait_port  # noqa: E402


class Web(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256
    hold = 0.0


class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        if self.server.hold:
            time.sleep(self.server.hold)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD

    def log_message(self, *args):
        pass


def batch(pipe, proxy, url, n=60):
    """Wall time of n tests sent at once, and how many of them answered with a delay."""
    params = json.dumps({"proxy-name": proxy, "test-url": url, "timeout": 30000})
    start = time.perf_counter()
    ids = {pipe.send("asyncTestDelay", params) for _ in range(n)}
    ok = 0
    while ids:
        msg = pipe.read()
        if msg.get("id") in ids:
            ids.discard(msg["id"])
            ok += json.loads(msg["data"])["value"] > 0
    return time.perf_counter() - start, ok


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    hold = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) / 1000.0
    core_exe = os.path.join(build, "core", "tarvolenCore")
    if not os.access(core_exe, os.X_OK):
        raise SystemExit(f"build {core_exe} first (target tarvolenCore)")

    work = tempfile.mkdtemp(prefix="core-delay-")
    procs = []
    pipe = None
    web = Web(("127.0.0.1", free_port()), Answer)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{web.server_address[1]}/generate_204"
    try:
        micro = free_port()
        procs.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(micro)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(micro)
        home = os.path.join(work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write("log-level: warning\nproxies:\n"
                    f"  - {{name: socks, type: socks5, server: 127.0.0.1, port: {micro}}}\n"
                    "rules:\n  - MATCH,DIRECT\n")
        pipe = Pipe(core_exe, work)
        assert pipe.call("initVexlo", json.dumps({"home-dir": home})) is True
        assert pipe.call("setupConfig", "{}") == ""

        single = []
        for _ in range(max(runs, 1) * 10):
            params = json.dumps({"proxy-name": "DIRECT", "test-url": url, "timeout": 5000})
            start = time.perf_counter()
            json.loads(pipe.call("asyncTestDelay", params))
            single.append(time.perf_counter() - start)
        print(f"one test, DIRECT: median {statistics.median(single) * 1000:.2f} ms over {len(single)}")

        for label, proxy, wait in (("DIRECT", "DIRECT", 0.0), ("microsocks", "socks", 0.0),
                                   (f"DIRECT, answers held {hold * 1000:.0f} ms", "DIRECT", hold)):
            web.hold = wait
            times = []
            for _ in range(runs):
                took, ok = batch(pipe, proxy, url)
                if ok != 60:
                    raise SystemExit(f"{label}: only {ok} of 60 tests answered with a delay")
                times.append(took)
            print(f"60 tests at once, {label}: median {statistics.median(times) * 1000:.1f} ms, "
                  f"best {min(times) * 1000:.1f} ms over {runs} runs")
    finally:
        if pipe:
            pipe.close()
        for p in procs:
            p.terminate()
            p.wait()
        web.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

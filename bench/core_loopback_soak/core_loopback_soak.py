#!/usr/bin/python3
"""Soak of the real core's mixed port (MATCH,DIRECT to a loopback nginx), all at once:
- FETCHES small HTTP fetches (default 20,000) from THREADS client threads (default 200), each a SOCKS5 CONNECT;
- RESETS clients (default 2,000) that start a 16 MiB download and reset the connection part-way;
- GARBAGE connections (default 3,000) that send the port bytes no protocol speaks, in several forms.
None of the fetches may fail or be refused as a loop (Linux gives one local port to connections with different
peers, so a client of the mixed port may hold the local port of one of the core's own outbound connections).
After each of two rounds the core's descriptors must return to their idle count, no connection may be left,
and its RSS (read after "forceGc") must come back near its idle figure and not grow from round to round; idle is
taken after a short warm-up, once the core's pools and threads exist.

Usage: bench/core_loopback_soak/core_loopback_soak.py <build dir> [fetches] [threads] [resets] [garbage]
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

BIG = 16 << 20
# RSS may stay this far above idle after the first round (the allocator keeps some freed pages per arena);
# each later round, as heavy, may add at most RSS_GROWTH_KIB to it.
RSS_SLACK_KIB = 16 << 10
RSS_GROWTH_KIB = 2 << 10
ROUNDS = 2


def socks_connect(mixed, web, timeout=30):
    s = socket.create_connection(("127.0.0.1", mixed), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        s.close()
        return None
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + web.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            break
        reply += chunk
    if len(reply) < 10 or reply[1] != 0:
        s.close()
        return None
    return s


def fetch(mixed, web):
    s = socks_connect(mixed, web)
    if s is None:
        return False
    with s:
        s.sendall(b"GET /page.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        return got.startswith(b"HTTP/1.1 200") and got.endswith(b"soak\n")


def reset_download(mixed, web, rng):
    s = socks_connect(mixed, web)
    if s is None:
        return False
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    want, got = rng.randint(1, 2 << 20), 0
    while got < want:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # a reset, with most of the body still on its way
    return got >= want


def garbage(mixed, rng):
    kind = rng.randrange(6)
    s = socket.create_connection(("127.0.0.1", mixed), timeout=30)
    try:
        if kind == 0:  # bytes of no protocol
            s.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 600))))
        elif kind == 1:  # a SOCKS5 greeting, then a request of nonsense
            s.sendall(b"\x05\x01\x00")
            s.recv(2)
            s.sendall(b"\x05" + bytes(rng.randrange(256) for _ in range(rng.randint(1, 40))))
        elif kind == 2:  # a SOCKS4 request to a host name that never ends
            s.sendall(b"\x04\x01\x00\x50\x00\x00\x00\x01user\x00" + b"x" * rng.randint(1, 300))
        elif kind == 3:  # an HTTP request head cut short
            s.sendall(b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: " + b"y" * rng.randint(1, 300))
        elif kind == 4:  # an HTTP request line of control bytes
            s.sendall(b"G\x00T /\x01\x02 HTTP/9.9\r\n\r\n")
            s.recv(4096)
        # kind 5: connect and reset at once
        if rng.random() < 0.5:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass  # the core may close first
    finally:
        s.close()


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def run_pool(threads, total, job):
    lock = threading.Lock()
    state = {"next": 0, "failed": 0}

    def worker(seed):
        rng = random.Random(seed)
        while True:
            with lock:
                if state["next"] >= total:
                    return
                state["next"] += 1
            try:
                ok = job(rng)
            except OSError:
                ok = False
            if not ok:
                with lock:
                    state["failed"] += 1

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    return pool, state


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    resets = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    junk = int(sys.argv[5]) if len(sys.argv) > 5 else 3000
    core_exe = os.path.join(build, "core", "tarvolenCore")
    if not os.access(core_exe, os.X_OK):
        raise SystemExit(f"build {core_exe} first (target tarvolenCore)")
    with open(core_exe, "rb") as f:
        instrumented = b"AddressSanitizer" in f.read()
    if instrumented:
        # ASan keeps freed blocks in quarantine and its allocator returns pages only now and then: without
        # these its RSS says nothing about the core's.
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [
            os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0", "thread_local_quarantine_size_kb=0",
            "allocator_release_to_os_interval_ms=100"]))
    work = tempfile.mkdtemp(prefix="core-soak-")
    procs, pipe = [], None
    try:
        os.makedirs(os.path.join(work, "www"))
        with open(os.path.join(work, "www", "page.txt"), "w") as f:
            f.write("soak\n")
        with open(os.path.join(work, "www", "big.bin"), "wb") as f:
            f.write(os.urandom(BIG))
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
        pid = pipe.proc.pid
        pipe.call("initVexlo", '{"home-dir": "%s"}' % work)
        pipe.call("setupConfig", "{}")
        pipe.call("startListener", True)
        wait_port(mixed)

        def settle(limit, target=None):
            """The core's descriptor count once it holds still for a second (or reaches target)."""
            end = time.monotonic() + limit
            last, since = fds(pid), time.monotonic()
            while time.monotonic() < end:
                time.sleep(0.2)
                now = fds(pid)
                if target is not None and now <= target:
                    return now
                if now != last:
                    last, since = now, time.monotonic()
                elif target is None and time.monotonic() - since >= 1.0:
                    return now
            return fds(pid)

        def rss_after_gc():
            pipe.call("forceGc")
            time.sleep(0.5)
            return rss_kib(pid)

        # Warm-up: every thread, pool and cache of the core exists before idle is read.
        for jobs in (run_pool(20, 400, lambda rng: fetch(mixed, web))[0],
                     run_pool(10, 20, lambda rng: reset_download(mixed, web, rng))[0],
                     run_pool(10, 60, lambda rng: garbage(mixed, rng) or True)[0]):
            for t in jobs:
                t.join()
        idle_fds = settle(60)
        idle_rss = rss_after_gc()

        peak = {"fds": idle_fds, "rss": idle_rss}
        watching = threading.Event()

        def watch():
            while not watching.is_set():
                try:
                    peak["fds"] = max(peak["fds"], fds(pid))
                    peak["rss"] = max(peak["rss"], rss_kib(pid))
                except OSError:
                    pass
                time.sleep(0.1)

        watcher = threading.Thread(target=watch)
        watcher.start()
        failed, rounds = False, []
        for n in range(ROUNDS):
            start = time.monotonic()
            fetchers, fetched = run_pool(threads, total, lambda rng: fetch(mixed, web))
            resetters, reset = run_pool(20, resets, lambda rng: reset_download(mixed, web, rng))
            junkers, _ = run_pool(20, junk, lambda rng: garbage(mixed, rng) or True)
            for t in fetchers + resetters + junkers:
                t.join()
            took = time.monotonic() - start
            end_fds = settle(120, idle_fds)
            end_rss = rss_after_gc()
            snapshot = json.loads(pipe.call("getConnections"))
            live = len(snapshot.get("connections") or [])
            rounds.append(end_rss)
            print(f"round {n + 1}: fetches {total} from {threads} threads, {resets} resetting downloads and {junk} "
                  f"garbage connections in {took:.1f} s: fetches failed {fetched['failed']}, downloads cut short "
                  f"by the core {reset['failed']}; after it {end_fds} descriptors, RSS {end_rss / 1024:.1f} MiB, "
                  f"connections left {live}", flush=True)
            failed = failed or fetched["failed"] or reset["failed"] or end_fds > idle_fds or live
        watching.set()
        watcher.join()
        pipe.close()
        pipe = None
        with open(os.path.join(work, "core.log"), errors="replace") as f:
            log = f.read()
        rejected = log.count("reject loopback connection")
        sanitizer = "ERROR: AddressSanitizer" in log or "ERROR: LeakSanitizer" in log or "runtime error:" in log
        if sanitizer:
            print(log[log.find("ERROR"):][:4000])
        print(f"descriptors idle {idle_fds}, peak {peak['fds']}; RSS idle {idle_rss / 1024:.1f} MiB, "
              f"peak {peak['rss'] / 1024:.1f} MiB, after each round " +
              ", ".join(f"{r / 1024:.1f}" for r in rounds) + " MiB; refused as loops " + str(rejected) +
              ("; sanitizer build, quarantine off" if instrumented else ""))
        # The first round may leave the allocator holding some of its peak; a later round must add nothing.
        grew = any(r > rounds[0] + RSS_GROWTH_KIB for r in rounds[1:])
        if failed or rejected or sanitizer or rounds[0] > idle_rss + RSS_SLACK_KIB or grew:
            print("FAILED")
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

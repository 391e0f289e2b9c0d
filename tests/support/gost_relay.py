#!/usr/bin/python3
"""A relay server of the gost relay protocol (version 1) for tests: TCP connect and UDP associations to loopback
targets only, optionally inside TLS and an smux (version 1) session, with fault modes.

Started with "--port P --log FILE"; says "READY <port>" once it listens, then serves until killed.
  --tls CERT KEY      wrap every connection in TLS
  --mux               expect an smux session with one stream
  --forward HOST:PORT target of requests that name none
  --user NAME:PASS    require these credentials (status 0x02 otherwise)
  --record FILE       append each request's bytes (hex, one line per request) to FILE
  --fault MODE        bad-version | status9 | extra3 (a success reply with 3 feature bytes) | silent
"""
import argparse
import ipaddress
import queue
import socket
import ssl
import struct
import sys
import threading


def read_exact(r, n):
    out = b""
    while len(out) < n:
        chunk = r.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


class SmuxStream:
    """The single stream of a version 1 smux session carried by sock."""

    def __init__(self, sock):
        self.sock = sock
        self.q = queue.Queue()
        self.buf = b""
        self.sid = None
        self.lock = threading.Lock()
        self.opened = threading.Event()
        threading.Thread(target=self._reader, daemon=True).start()
        self.opened.wait(10)

    def _reader(self):
        try:
            while True:
                ver, cmd, length, sid = struct.unpack("<BBHI", read_exact(self.sock, 8))
                body = read_exact(self.sock, length) if length else b""
                if ver != 1:
                    break
                if cmd == 0 and self.sid is None:
                    self.sid = sid
                    self.opened.set()
                elif cmd == 2 and sid == self.sid and body:
                    self.q.put(body)
                elif cmd == 1 and sid == self.sid:
                    break
        except (EOFError, OSError):
            pass
        self.opened.set()
        self.q.put(b"")

    def recv(self, n):
        if not self.buf:
            self.buf = self.q.get()
            if not self.buf:
                self.q.put(b"")
                return b""
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def sendall(self, data):
        with self.lock:
            for i in range(0, len(data), 32768):
                part = data[i:i + 32768]
                self.sock.sendall(struct.pack("<BBHI", 1, 2, len(part), self.sid or 0) + part)

    def shutdown(self, how):
        with self.lock:
            self.sock.sendall(struct.pack("<BBHI", 1, 1, 0, self.sid or 0))

    def close(self):
        try:
            with self.lock:
                self.sock.sendall(struct.pack("<BBHI", 1, 1, 0, self.sid or 0))
        except OSError:
            pass
        self.sock.close()


def parse_addr(data):
    kind = data[0]
    if kind == 1:
        return str(ipaddress.IPv4Address(data[1:5])), struct.unpack(">H", data[5:7])[0]
    if kind == 4:
        return str(ipaddress.IPv6Address(data[1:17])), struct.unpack(">H", data[17:19])[0]
    if kind == 3:
        n = data[1]
        return data[2:2 + n].decode(), struct.unpack(">H", data[2 + n:4 + n])[0]
    raise ValueError("address type")


def loopback(host):
    try:
        return ipaddress.ip_address(socket.gethostbyname(host) if host == "localhost" else host).is_loopback
    except ValueError:
        return False


def reply(c, status, extra=b""):
    c.sendall(struct.pack(">BBH", args.version, status, len(extra)) + extra)


def pump(src, dst):
    try:
        while True:
            d = src.recv(65536)
            if not d:
                break
            dst.sendall(d)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except (OSError, AttributeError):
        pass


def serve(raw):
    c = raw
    try:
        if tls_ctx:
            c = tls_ctx.wrap_socket(raw, server_side=True)
        if args.mux:
            c = SmuxStream(c)
        head = read_exact(c, 4)
        ver, cmd, flen = struct.unpack(">BBH", head)
        feats = read_exact(c, flen)
        if args.record:
            with open(args.record, "a") as f:
                f.write((head + feats).hex() + "\n")
        if args.fault == "silent":
            return
        if args.fault == "bad-version":
            c.sendall(struct.pack(">BBH", 2, 0, 0))
            return
        if args.fault == "status9":
            reply(c, 9)
            return
        target, user, udp = None, None, cmd & 0x80 != 0
        off = 0
        while off < len(feats):
            t, n = struct.unpack(">BH", feats[off:off + 3])
            data = feats[off + 3:off + 3 + n]
            off += 3 + n
            if t == 1:
                ul = data[0]
                user = data[1:1 + ul].decode() + ":" + data[2 + ul:2 + ul + data[1 + ul]].decode()
            elif t == 2:
                target = parse_addr(data)
        if args.user and user != args.user:
            reply(c, 2)
            return
        if target is None and args.forward:
            h, p = args.forward.rsplit(":", 1)
            target = (h, int(p))
        if target is None or not loopback(target[0]):
            reply(c, 3)
            return
        extra = b"abc" if args.fault == "extra3" else b""
        if udp:
            u = socket.socket(socket.AF_INET6 if ":" in target[0] else socket.AF_INET, socket.SOCK_DGRAM)
            u.connect(target)
            reply(c, 0, extra)

            def back():
                try:
                    while True:
                        d = u.recv(65535)
                        c.sendall(struct.pack(">H", len(d)) + d)
                except OSError:
                    pass
            threading.Thread(target=back, daemon=True).start()
            while True:
                n = struct.unpack(">H", read_exact(c, 2))[0]
                u.send(read_exact(c, n))
        try:
            t = socket.create_connection(target, timeout=5)
        except OSError:
            reply(c, 6)
            return
        t.settimeout(None)
        reply(c, 0, extra)
        back = threading.Thread(target=pump, args=(t, c), daemon=True)
        back.start()
        pump(c, t)
        # The client's end is only a half-close: the answer still comes back before the pair closes.
        back.join()
    except (EOFError, OSError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            c.close()
        except OSError:
            pass


ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--log")
ap.add_argument("--tls", nargs=2)
ap.add_argument("--mux", action="store_true")
ap.add_argument("--forward")
ap.add_argument("--user")
ap.add_argument("--record")
ap.add_argument("--fault", default="")
ap.add_argument("--version", type=int, default=1)
args = ap.parse_args()
tls_ctx = None
if args.tls:
    tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls_ctx.load_cert_chain(args.tls[0], args.tls[1])

    def note_sni(sock, name, ctx):
        if args.log:
            with open(args.log, "a") as f:
                f.write("sni %s\n" % name)
    tls_ctx.sni_callback = note_sni
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", args.port))
srv.listen(64)
print("READY %d" % srv.getsockname()[1], flush=True)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()

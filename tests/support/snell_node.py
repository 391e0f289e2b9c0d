#!/usr/bin/python3
"""An independent Snell node for tests, versions 1 to 4, relaying to loopback only.

Server role (--role server): serves TCP requests (connect, connect with reuse, ping) and UDP sessions. Each
request is logged to --log as "conn <n> tcp <host>:<port> cmd=<c> client=<id>" with <n> the connection's number,
UDP packets as "conn <n> udp <host>:<port> <length>", and refusals as "refused <reason>".
Client role (--role client --server <port> --target <host:port>): every TCP connection accepted on --port becomes
one request for the target through the server on 127.0.0.1:<server> (with --reuse, idle streams are kept and used
again); with --udp-target, datagrams to the same port number over UDP go through one UDP session.
Prints "READY <port>" once it listens.
"""
import argparse
import ipaddress
import os
import random
import secrets
import socket
import struct
import threading
import time

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

MAX = 16383
LOG_LOCK = threading.Lock()
LOG = ""


def log(line):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


def subkey(psk, salt):
    return hash_secret_raw(psk, salt, time_cost=3, memory_cost=8, parallelism=1, hash_len=32, type=Type.ID)


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError()
        out += b
    return bytes(out)


class ZeroChunk(Exception):
    pass


class Nonce:
    def __init__(self):
        self.n = 0

    def next(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v


def aead_of(version, psk, salt):
    key = subkey(psk, salt)
    if version == 1:
        return ChaCha20Poly1305(key)
    return AESGCM(key[:16])


class Stream:
    """One direction pair of a Snell connection: the chunk stream (1-3) or the padded frames (4)."""

    def __init__(self, sock, psk, version):
        self.s, self.psk, self.v = sock, psk, version
        self.wa = self.ra = None
        self.wn, self.rn = Nonce(), Nonce()
        self.wlock = threading.Lock()
        self.pad = 256 + secrets.randbelow(256)
        self.salt_sent = False
        self.last = None
        self.limit = 0

    # --- writing
    def _init_writer(self):
        self.salt = os.urandom(16)
        self.wa = aead_of(1 if self.v == 1 else 2, self.psk, self.salt) if self.v < 4 else AESGCM(
            subkey(self.psk, self.salt)[:16])

    def write(self, data):
        with self.wlock:
            if self.wa is None:
                self._init_writer()
            if self.v < 4:
                out = bytearray()
                if not self.salt_sent:
                    out += self.salt
                    self.salt_sent = True
                if not data:
                    out += self.wa.encrypt(self.wn.next(), b"\0\0", None)
                for i in range(0, len(data), MAX):
                    piece = data[i:i + MAX]
                    out += self.wa.encrypt(self.wn.next(), struct.pack(">H", len(piece)), None)
                    out += self.wa.encrypt(self.wn.next(), piece, None)
                self.s.sendall(out)
                return
            if not data:
                self._frame(b"", 0)
                return
            at = 0
            while at < len(data):
                n = min(len(data) - at, self._next_limit())
                self._frame(data[at:at + n], 0 if self.salt_sent else self.pad)
                at += n

    def write_packet(self, pkt):
        with self.wlock:
            if self.wa is None:
                self._init_writer()
            if self.v < 4:
                self.salt_sent_write(pkt)
                return
            self._frame(pkt, self.pad if not self.salt_sent and pkt else 0)

    def salt_sent_write(self, pkt):
        out = bytearray()
        if not self.salt_sent:
            out += self.salt
            self.salt_sent = True
        out += self.wa.encrypt(self.wn.next(), struct.pack(">H", len(pkt)), None)
        out += self.wa.encrypt(self.wn.next(), pkt, None)
        self.s.sendall(out)

    def _next_limit(self):
        now = time.monotonic()
        if self.last is None:
            limit = 1405 - self.pad
        elif now - self.last > 30:
            limit = 1421
        else:
            limit = self.limit
        self.last = now
        self.limit = MAX if limit > MAX - 1 else min(limit + 1421, MAX)
        return MAX if limit == 0 or limit > MAX else limit

    def _frame(self, payload, padding):
        head = bytes([4, 0, 0]) + struct.pack(">HH", padding, len(payload))
        sealed_head = self.wa.encrypt(self.wn.next(), head, None)
        sealed = bytearray(self.wa.encrypt(self.wn.next(), payload, None)) if payload else bytearray()
        pad = bytearray(padding_for(bytes(sealed), padding))
        for j in range(0, min(len(pad), len(sealed)), 2):
            pad[j], sealed[j] = sealed[j], pad[j]
        out = bytearray()
        if not self.salt_sent:
            out += self.salt
            self.salt_sent = True
        out += sealed_head + pad + sealed
        self.s.sendall(out)

    # --- reading
    def _init_reader(self):
        salt = recv_exact(self.s, 16)
        self.ra = aead_of(1 if self.v == 1 else 2, self.psk, salt) if self.v < 4 else AESGCM(
            subkey(self.psk, salt)[:16])

    def read(self):
        """One chunk or frame; ZeroChunk at the end-of-request marker, EOFError when the stream ends."""
        if self.ra is None:
            self._init_reader()
        if self.v < 4:
            n = struct.unpack(">H", self.ra.decrypt(self.rn.next(), recv_exact(self.s, 18), None))[0] & MAX
            if n == 0:
                raise ZeroChunk()
            return self.ra.decrypt(self.rn.next(), recv_exact(self.s, n + 16), None)
        head = self.ra.decrypt(self.rn.next(), recv_exact(self.s, 23), None)
        if len(head) != 7 or head[0] != 4:
            raise ValueError("invalid frame header")
        padding, n = struct.unpack(">HH", head[3:7])
        if n == 0 and padding == 0:
            raise ZeroChunk()
        if n == 0 or n > MAX or padding > MAX:
            raise ValueError("bad frame")
        body = bytearray(recv_exact(self.s, padding + n + 16))
        pad, sealed = body[:padding], body[padding:]
        for j in range(0, min(len(pad), len(sealed)), 2):
            pad[j], sealed[j] = sealed[j], pad[j]
        return self.ra.decrypt(self.rn.next(), bytes(sealed), None)


def padding_for(sealed, n):
    if n <= 0:
        return b""
    counted = len(sealed) // 4 * 4
    ones = sum(bin(b).count("1") for b in sealed[:counted])
    zeros = 8 * len(sealed) - ones
    if zeros <= 0 or ones / zeros <= 0.5 or ones / zeros >= 1.6:
        return os.urandom(n)
    r = secrets.randbelow(1 << 53) / float(1 << 53)
    d = 0.4 + r / 10 if ones > zeros else 1.6 + r / 10
    e = int(8 * (len(sealed) + n) * d / (1 + d) - ones)
    if not 0 <= e <= 8 * n:
        return os.urandom(n)
    slots = [1] * e + [0] * (8 * n - e)
    for i in range(len(slots) - 1, 0, -1):
        j = secrets.randbelow(i + 1)
        slots[i], slots[j] = slots[j], slots[i]
    out = bytearray(n)
    for i, bit in enumerate(slots):
        out[i // 8] |= bit << (i % 8)
    return bytes(out)


def loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


# --- server role

class Reader:
    """Buffered reads of the request header over the stream's chunks."""

    def __init__(self, st):
        self.st, self.buf = st, b""

    def take(self, n):
        while len(self.buf) < n:
            self.buf += self.st.read()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def rest(self):
        out, self.buf = self.buf, b""
        return out


CONNS = [0]


def serve(sock, args, cid):
    st = Stream(sock, args.psk.encode(), args.version)
    try:
        while True:
            r = Reader(st)
            v = r.take(1)[0]
            if v != 1:
                log("refused version %d" % v)
                return
            cmd = r.take(1)[0]
            if cmd == 0:
                st.write(b"\x01")
                return
            client = r.take(r.take(1)[0]).decode()
            if cmd == 6:
                if args.version < 3:
                    log("refused udp on version %d" % args.version)
                    return
                st.write(b"\x00")
                udp_session(st, r, cid)
                return
            if cmd not in (1, 5):
                log("refused command %d" % cmd)
                return
            host = r.take(r.take(1)[0]).decode()
            port = struct.unpack(">H", r.take(2))[0]
            log("conn %d tcp %s:%d cmd=%d client=%s" % (cid, host, port, cmd, client))
            if not tcp_request(st, r, host, port, cmd == 5):
                return
    except (EOFError, ZeroChunk, InvalidTag, ValueError, OSError):
        return
    finally:
        # A thread still reading the stream would keep it open past close alone.
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


def error_reply(st, code, msg):
    m = msg.encode()[:255]
    st.write(bytes([2, code, len(m)]) + m)


def tcp_request(st, r, host, port, reuse):
    """Relays one request; True when the stream goes on to the next."""
    if not loopback(host):
        log("refused target %s" % host)
        error_reply(st, 101, "Remote EOF")
        return False
    try:
        t = socket.create_connection((host, port), timeout=5)
        t.settimeout(None)
    except OSError:
        error_reply(st, 101, "Remote EOF")
        # The rest of this request's upload is still to come on the stream.
        return False
    first = r.rest()
    upload_done = threading.Event()

    def up():
        try:
            if first:
                t.sendall(first)
            while True:
                t.sendall(st.read())
        except (ZeroChunk, EOFError):
            # The marker, or the client's own half-close without reuse: the upload is over, the reply goes on.
            try:
                t.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        except (InvalidTag, ValueError, OSError):
            try:
                t.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        upload_done.set()

    th = threading.Thread(target=up, daemon=True)
    th.start()
    replied = False
    try:
        while True:
            b = t.recv(65536)
            if not b:
                break
            st.write((b"" if replied else b"\x00") + b)
            replied = True
    except OSError:
        pass
    t.close()
    if not replied:
        error_reply(st, 101, "Remote EOF")
        return False
    if not reuse:
        return False
    st.write(b"")
    upload_done.wait(30)
    return upload_done.is_set()


def udp_session(st, r, cid):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))

    def back():
        while True:
            try:
                data, (ip, port) = u.recvfrom(65536)
            except OSError:
                return
            try:
                st.write_packet(b"\x04" + socket.inet_aton(ip) + struct.pack(">H", port) + data)
            except OSError:
                return

    threading.Thread(target=back, daemon=True).start()
    pending = r.rest()
    try:
        while True:
            pkt = pending or st.read()
            pending = b""
            if pkt[0] != 1:
                return
            if pkt[1] > 0:
                n = pkt[1]
                host, port, payload = pkt[2:2 + n].decode(), struct.unpack(">H", pkt[2 + n:4 + n])[0], pkt[4 + n:]
            elif pkt[2] == 4:
                host, port, payload = socket.inet_ntoa(pkt[3:7]), struct.unpack(">H", pkt[7:9])[0], pkt[9:]
            else:
                return
            log("conn %d udp %s:%d %d" % (cid, host, port, len(payload)))
            if loopback(host):
                u.sendto(payload, ("127.0.0.1" if host == "localhost" else host, port))
            else:
                log("refused target %s" % host)
    except (EOFError, ZeroChunk, InvalidTag, ValueError, OSError):
        pass
    finally:
        u.close()


# --- client role

IDLE = []
IDLE_LOCK = threading.Lock()


def client_stream(args):
    if args.reuse or args.version == 2:
        with IDLE_LOCK:
            while IDLE:
                st, at = IDLE.pop(0)
                if time.monotonic() - at <= 15:
                    return st
                st.s.close()
    s = socket.create_connection(("127.0.0.1", args.server))
    return Stream(s, args.psk.encode(), args.version)


def client_tcp(c, args):
    host, port = args.target.rsplit(":", 1)
    st = client_stream(args)
    reuse = args.reuse or args.version == 2
    st.write(bytes([1, 5 if reuse else 1, 0, len(host)]) + host.encode() + struct.pack(">H", int(port)))
    up_ended = threading.Event()

    def up():
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                st.write(b)
            st.write(b"")
        except OSError:
            pass
        up_ended.set()

    threading.Thread(target=up, daemon=True).start()
    clean = False
    try:
        reply = st.read()
        if reply[0] == 2:
            log("client error %d %s" % (reply[1], reply[3:3 + reply[2]].decode()))
        elif reply[0] == 0:
            if len(reply) > 1:
                c.sendall(reply[1:])
            while True:
                c.sendall(st.read())
    except ZeroChunk:
        clean = True
    except (EOFError, InvalidTag, ValueError, OSError):
        pass
    try:
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    up_ended.wait(30)
    c.close()
    if reuse and clean and up_ended.is_set():
        with IDLE_LOCK:
            if len(IDLE) < 10:
                IDLE.append((st, time.monotonic()))
                return
    st.s.close()


def client_udp(u, args):
    host, port = args.udp_target.rsplit(":", 1)
    st = Stream(socket.create_connection(("127.0.0.1", args.server)), args.psk.encode(), args.version)
    st.write(bytes([1, 6, 0]))
    peers = {}

    def back():
        try:
            first = True
            while True:
                b = st.read()
                if first:
                    first = False
                    if b[0] != 0:
                        return
                    b = b[1:]
                    if not b:
                        continue
                off = 7 if b[0] == 4 else 19
                for p in list(peers):
                    u.sendto(b[off:], p)
        except (EOFError, ZeroChunk, InvalidTag, ValueError, OSError):
            return

    threading.Thread(target=back, daemon=True).start()
    while True:
        data, peer = u.recvfrom(65536)
        peers[peer] = True
        st.write_packet(bytes([1, 0, 4]) + socket.inet_aton(host) + struct.pack(">H", int(port)) + data)


def main():
    global LOG
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", default="")
    p.add_argument("--role", default="server", choices=["server", "client"])
    p.add_argument("--version", type=int, default=4)
    p.add_argument("--psk", required=True)
    p.add_argument("--server", type=int, default=0, help="client: the server's port on 127.0.0.1")
    p.add_argument("--target", default="", help="client: host:port each TCP connection asks for")
    p.add_argument("--udp-target", default="", help="client: host:port the UDP datagrams go to")
    p.add_argument("--reuse", action="store_true")
    args = p.parse_args()
    if args.version == 5:
        args.version = 4
    LOG = args.log
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(64)
    if args.role == "client" and args.udp_target:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", args.port))
        threading.Thread(target=client_udp, args=(u, args), daemon=True).start()
    print("READY %d" % args.port, flush=True)
    while True:
        c, _ = srv.accept()
        if args.role == "server":
            CONNS[0] += 1
            threading.Thread(target=serve, args=(c, args, CONNS[0]), daemon=True).start()
        else:
            threading.Thread(target=client_tcp, args=(c, args), daemon=True).start()


if __name__ == "__main__":
    main()

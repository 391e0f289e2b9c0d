#!/usr/bin/python3
"""An independent Sudoku client for tests, forwarding local connections to a Sudoku server.

Every TCP connection accepted on 127.0.0.1:--port becomes a request for --target through the server on
127.0.0.1:--server: a connection of its own with an "open TCP" session message, or with --mux a stream of one
shared multiplex session. With --udp-target, datagrams to UDP 127.0.0.1:--port go to that target over UDP over
TCP, one session per local sender, and the answers come back to the sender.

The client builds its single table from the key (a passphrase; the table generator's constants are read from
the checked-in korvel/transport/sudoku/obfs/sudoku/lagged_table.inc), sends the legacy HTTP head unless
--no-head, writes its uplink with random padding (--padding percent) and reads a pure or (--packed) packed
downlink under aes-128-gcm, chacha20-poly1305 or none.

--log gets "dial <n>" for every connection to the server, "udp <n> <host:port> <length>" for every answer
datagram, and "error <text>" for every failure; a failed handshake as "error handshake after <n> bytes sent: ...". Prints "READY <port>" once it listens.
"""
import argparse
import base64
import hashlib
import hmac
import ipaddress
import itertools
import os
import random
import re
import secrets
import socket
import struct
import threading
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HERE = os.path.dirname(os.path.abspath(__file__))
LAGGED = os.path.join(HERE, "..", "..", "korvel", "transport", "sudoku", "obfs", "sudoku", "lagged_table.inc")

LOG_LOCK = threading.Lock()
LOG = ""


def log(line):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


# ---- grids, layouts and tables ------------------------------------------------------------------------------

def all_grids():
    grid = [0] * 16
    out = []

    def ok(cell, d):
        r, c = divmod(cell, 4)
        for i in range(4):
            if grid[r * 4 + i] == d or grid[i * 4 + c] == d:
                return False
        br, bc = r // 2 * 2, c // 2 * 2
        for rr in (br, br + 1):
            for cc in (bc, bc + 1):
                if grid[rr * 4 + cc] == d:
                    return False
        return True

    def fill(cell):
        if cell == 16:
            out.append(tuple(grid))
            return
        for d in (1, 2, 3, 4):
            if ok(cell, d):
                grid[cell] = d
                fill(cell + 1)
                grid[cell] = 0

    fill(0)
    return out


class LaggedRand:
    """The table generator: additive lagged Fibonacci over 607 words, seeded through a 31-bit LCG."""

    M31 = 2147483647

    def __init__(self, seed):
        text = open(LAGGED, encoding="utf-8").read()
        k = [int(w, 16) for w in re.findall(r"0x([0-9A-Fa-f]{16})ULL", text)]
        if len(k) != 607:
            raise ValueError("lagged table has %d words" % len(k))
        r = abs(seed) % self.M31
        if seed < 0:
            r = -r
        if r < 0:
            r += self.M31
        if r == 0:
            r = 89482311
        x = r

        def step(x):
            hi, lo = divmod(x, 44488)
            x = 48271 * lo - 3399 * hi
            if x < 0:
                x += self.M31
            return x

        for _ in range(20):
            x = step(x)
        mask = (1 << 64) - 1
        self.w = [0] * 607
        for i in range(607):
            x = step(x)
            a = x
            x = step(x)
            b = x
            x = step(x)
            c = x
            self.w[i] = (((a << 40) & mask) ^ ((b << 20) & mask) ^ c ^ k[i]) & mask
        self.tap, self.feed = 0, 334

    def output(self):
        self.tap = (self.tap - 1) % 607
        self.feed = (self.feed - 1) % 607
        v = (self.w[self.feed] + self.w[self.tap]) & ((1 << 64) - 1)
        self.w[self.feed] = v
        return v

    def u32(self):
        return (self.output() & ((1 << 63) - 1)) >> 31

    def below(self, n):
        m = self.u32() * n
        if m & 0xFFFFFFFF < n:
            t = ((1 << 32) - n) % n
            while m & 0xFFFFFFFF < t:
                m = self.u32() * n
        return m >> 32


class Layout:
    def __init__(self, token, pattern):
        self.encode_hint = [[0] * 16 for _ in range(4)]
        self.encode_group = [0] * 64
        self.is_hint = [False] * 256
        self.group = [None] * 256
        if token == "ascii":
            for d in range(4):
                for c in range(16):
                    b = 0x40 | d * 16 | c
                    self.encode_hint[d][c] = 0x0A if b == 0x7F else b
            for b in range(256):
                if b & 0x40:
                    self.is_hint[b], self.group[b] = True, b & 0x3F
            self.is_hint[0x0A], self.group[0x0A] = True, 63
            self.pool = list(range(0x20, 0x40))
            self.marker = 0x3F
        elif not pattern.strip():
            for d in range(4):
                for c in range(16):
                    self.encode_hint[d][c] = d * 32 + c
            for b in range(256):
                if b & 0x90 == 0:
                    self.is_hint[b], self.group[b] = True, (b & 0x0F) | (((b >> 5) * 16) & 0x3F)
            self.pool = [v for i in range(8) for v in (0x80 + i, 0x10 + i)]
            self.marker = 0x80
        else:
            p = pattern.strip().replace(" ", "").lower()
            if len(p) != 8 or sorted(p) != sorted("xxppvvvv"):
                raise ValueError("bad custom pattern " + pattern)
            bits = {ch: [1 << (7 - i) for i, c in enumerate(p) if c == ch] for ch in "xpv"}
            x = bits["x"][0] | bits["x"][1]
            pb, vb = bits["p"], bits["v"]

            def make(top2, low4):
                b = x
                b |= pb[0] if top2 & 2 else 0
                b |= pb[1] if top2 & 1 else 0
                for i in range(4):
                    b |= vb[i] if low4 & (8 >> i) else 0
                return b

            for d in range(4):
                for c in range(16):
                    self.encode_hint[d][c] = make(d, c)
            for g in range(64):
                self.encode_group[g] = make(g >> 4, g & 0x0F)
            for b in range(256):
                if b & x == x:
                    g = (0x20 if b & pb[0] else 0) | (0x10 if b & pb[1] else 0)
                    for i in range(4):
                        g |= (8 >> i) if b & vb[i] else 0
                    self.is_hint[b], self.group[b] = True, g
            pool = set()
            for xb in bits["x"]:
                for b in range(256):
                    if b & x == xb and bin(b).count("1") >= 5:
                        pool.add(b)
            self.pool = sorted(pool)
            self.marker = self.pool[0]
            return
        for g in range(64):
            if token == "ascii":
                b = 0x40 | g
                self.encode_group[g] = 0x0A if b == 0x7F else b
            else:
                self.encode_group[g] = (g & 0x0F) | ((g & 0x30) * 2)


GRIDS = None
CELL_SETS = list(itertools.combinations(range(16), 4))


def unique_counts():
    counts = []
    for cs in CELL_SETS:
        seen = {}
        for g in GRIDS:
            key = tuple(g[c] for c in cs)
            seen[key] = seen.get(key, 0) + 1
        counts.append(seen)
    return counts


class Table:
    """One direction: every byte's hint sets, and a decoder keyed by all 24 orders of each set."""

    def __init__(self, seed, token, pattern, counts):
        self.layout = Layout(token, pattern)
        digest = hashlib.sha256(seed.encode()).digest()
        s = struct.unpack(">q", digest[:8])[0]
        rng = LaggedRand(s)
        grids = list(GRIDS)
        for i in range(287, 0, -1):
            j = rng.below(i + 1)
            grids[i], grids[j] = grids[j], grids[i]
        self.encode = [[] for _ in range(256)]
        self.decode = {}
        for k in range(256):
            g = grids[k]
            for cs, seen in zip(CELL_SETS, counts):
                digits = tuple(g[c] for c in cs)
                if seen[digits] != 1:
                    continue
                hint = bytes(self.layout.encode_hint[digits[i] - 1][cs[i]] for i in range(4))
                self.encode[k].append(hint)
                for perm in itertools.permutations(hint):
                    self.decode[bytes(perm)] = k
        self.hint_bytes = bytes(b for b in range(256) if self.layout.is_hint[b])
        self.non_hint = bytes(b for b in range(256) if not self.layout.is_hint[b])


def tables_for(seed, table_type, pattern):
    global GRIDS
    if GRIDS is None:
        GRIDS = all_grids()
    counts = unique_counts()
    t = table_type.strip().lower()
    words = {"ascii": "ascii", "prefer_ascii": "ascii", "entropy": "entropy", "prefer_entropy": "entropy",
             "": "entropy"}
    if t in words:
        up = down = words[t]
    else:
        m = re.fullmatch(r"up_(.*?)_down_(.*)", t)
        up, down = words[m.group(1).strip()], words[m.group(2).strip()]
    uplink = Table(seed, up, pattern if up == "entropy" else "", counts)
    if up == down:
        return uplink, uplink
    return uplink, Table(seed, down, pattern if down == "entropy" else "", counts)


# ---- the obfuscated stream ----------------------------------------------------------------------------------

class SudokuStream:
    """Writes the uplink as hint sets with padding; reads the downlink, pure or packed."""

    def __init__(self, sock, up, down, padding, packed):
        self.sock, self.up, self.down, self.padding, self.packed = sock, up, down, padding / 100.0, packed
        self.buf = bytearray()      # decoded downlink bytes not yet taken
        self.hints = b""            # pure: 0 to 3 hint bytes of a set being collected
        self.bits, self.nbits = 0, 0  # packed: bits not yet a byte
        self.rng = random.Random(secrets.randbits(64))
        self.wlock = threading.Lock()
        self.sent = 0

    def write(self, data):
        out = bytearray()
        pool, pad, rnd = self.up.layout.pool, self.padding, self.rng.random
        for b in data:
            sets = self.up.encode[b]
            hint = list(sets[self.rng.randrange(len(sets))])
            self.rng.shuffle(hint)
            for h in hint:
                if rnd() < pad:
                    out.append(pool[self.rng.randrange(len(pool))])
                out.append(h)
        if rnd() < pad:
            out.append(pool[self.rng.randrange(len(pool))])
        with self.wlock:
            self.sock.sendall(bytes(out))
            self.sent += len(out)

    def _fill(self):
        raw = self.sock.recv(65536)
        if not raw:
            raise EOFError("end of stream")
        if self.packed:
            self._unpack(raw)
        else:
            data = self.hints + raw.translate(None, self.down.non_hint)
            whole = len(data) - len(data) % 4
            dec = self.down.decode
            try:
                self.buf += bytes(dec[data[i:i + 4]] for i in range(0, whole, 4))
            except KeyError:
                raise ValueError("downlink hint set not in the table")
            self.hints = data[whole:]

    def _unpack(self, raw):
        lay = self.down.layout
        group, marker = lay.group, lay.marker
        bits, nbits, out = self.bits, self.nbits, self.buf
        for b in raw:
            g = group[b]
            if g is not None:
                bits = ((bits << 6) | g) & 0xFFF
                nbits += 6
                if nbits >= 8:
                    nbits -= 8
                    out.append((bits >> nbits) & 0xFF)
            elif b == marker:
                bits, nbits = 0, 0
        self.bits, self.nbits = bits, nbits

    def read_some(self):
        while not self.buf:
            self._fill()
        out = bytes(self.buf)
        self.buf.clear()
        return out

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


# ---- the record layer ---------------------------------------------------------------------------------------

def hkdf_expand(prk, info, n=32):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def psk_bases(seed):
    k = hashlib.sha256(seed.encode()).digest()
    return hkdf_expand(k, b"sudoku-psk-c2s"), hkdf_expand(k, b"sudoku-psk-s2c")


def session_bases(seed, secret, nonce):
    prk = hmac.new(hashlib.sha256(seed.encode()).digest(), secret + nonce, hashlib.sha256).digest()
    return hkdf_expand(prk, b"sudoku-session-c2s"), hkdf_expand(prk, b"sudoku-session-s2c")


def nonzero(bits):
    while True:
        v = secrets.randbits(bits)
        if v not in (0, (1 << bits) - 1):
            return v


class Records:
    EPOCH_BYTES = 32 << 20

    def __init__(self, stream, method, send, recv):
        self.s, self.method = stream, method
        self.wlock = threading.Lock()
        self.rekey(send, recv)

    def rekey(self, send, recv):
        self.send_base, self.recv_base = send, recv
        self.epoch, self.seq, self.sent, self.bumps = nonzero(32), nonzero(64), 0, 0
        self.recv_epoch, self.recv_seq, self.recv_init = 0, 0, False
        self.plain = bytearray()
        self.ciphers = {}

    def _aead(self, base, epoch):
        key = (base, epoch)
        if key not in self.ciphers:
            k = hmac.new(base, b"sudoku-record:" + self.method.encode() + struct.pack(">I", epoch),
                         hashlib.sha256).digest()
            self.ciphers[key] = AESGCM(k[:16]) if self.method == "aes-128-gcm" else ChaCha20Poly1305(k)
        return self.ciphers[key]

    def write(self, data):
        if self.method == "none":
            self.s.write(data)
            return
        with self.wlock:
            for off in range(0, len(data), 65507):
                chunk = data[off:off + 65507]
                nonce = struct.pack(">IQ", self.epoch, self.seq)
                self.seq = (self.seq + 1) & ((1 << 64) - 1)
                ct = self._aead(self.send_base, self.epoch).encrypt(nonce, bytes(chunk), nonce)
                self.s.write(struct.pack(">H", 12 + len(ct)) + nonce + ct)
                self.sent += len(chunk)
                if self.sent >= self.EPOCH_BYTES * (self.bumps + 1):
                    self.epoch, self.bumps, self.seq = (self.epoch + 1) & 0xFFFFFFFF, self.bumps + 1, nonzero(64)

    def _record(self):
        n = struct.unpack(">H", self.s.read_exact(2))[0]
        if n < 12:
            raise ValueError("record too short: %d" % n)
        body = self.s.read_exact(n)
        epoch, seq = struct.unpack(">IQ", body[:12])
        if self.recv_init:
            if epoch < self.recv_epoch:
                raise ValueError("record from an old epoch")
            if epoch == self.recv_epoch and seq != self.recv_seq:
                raise ValueError("record out of order: got %d want %d" % (seq, self.recv_seq))
            if epoch - self.recv_epoch > 8:
                raise ValueError("record epoch jump")
        plain = self._aead(self.recv_base, epoch).decrypt(body[:12], body[12:], body[:12])
        self.recv_epoch, self.recv_seq, self.recv_init = epoch, seq + 1, True
        return plain

    def read_some(self):
        if self.method == "none":
            return self.s.read_some()
        while not self.plain:
            self.plain += self._record()
        out = bytes(self.plain)
        self.plain.clear()
        return out

    def read_exact(self, n):
        if self.method == "none":
            return self.s.read_exact(n)
        while len(self.plain) < n:
            self.plain += self._record()
        out = bytes(self.plain[:n])
        del self.plain[:n]
        return out


# ---- messages, addresses and the handshake ------------------------------------------------------------------

def kip(rec, typ, payload=b""):
    rec.write(b"kip" + bytes([typ]) + struct.pack(">H", len(payload)))
    if payload:
        rec.write(payload)


def read_kip(rec):
    head = rec.read_exact(6)
    if head[:3] != b"kip":
        raise ValueError("bad message magic")
    n = struct.unpack(">H", head[4:6])[0]
    return head[3], rec.read_exact(n) if n else b""


def encode_addr(text):
    host, port = text.rsplit(":", 1)
    host = host.strip("[]")
    try:
        ip = ipaddress.ip_address(host)
        if ip.version == 6 and ip.ipv4_mapped:
            ip = ip.ipv4_mapped
        head = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        head = b"\x03" + bytes([len(host)]) + host.encode()
    return head + struct.pack(">H", int(port))


def decode_addr(b):
    t = b[0]
    if t == 1:
        return "%s:%d" % (ipaddress.ip_address(b[1:5]), struct.unpack(">H", b[5:7])[0])
    if t == 4:
        return "[%s]:%d" % (ipaddress.ip_address(b[1:17]), struct.unpack(">H", b[17:19])[0])
    if t == 3:
        n = b[1]
        return "%s:%d" % (b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0])
    raise ValueError("address type %d" % t)


USER_AGENTS = ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
               "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0"]
PATHS = ["/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update", "/v2/events",
         "/v1/telemetry", "/session", "/stream", "/ws"]


def legacy_head(host):
    rng = random.Random()
    path = rng.choice(PATHS)
    common = ("Host: %s\r\nUser-Agent: %s\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.9\r\n"
              "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
              "Pragma: no-cache\r\n" % (host, rng.choice(USER_AGENTS)))
    bare = host.rsplit(":", 1)[0]
    if rng.randrange(10) >= 2:
        return ("POST %s HTTP/1.1\r\n%sContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                "Referer: https://%s/\r\n\r\n" % (path, common, 4096 + rng.randrange(10481665), bare)).encode()
    key = base64.b64encode(bytes(rng.randrange(256) for _ in range(16))).decode()
    return ("GET %s HTTP/1.1\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: %s\r\nOrigin: https://%s\r\n\r\n" % (path, common, key, bare)).encode()


def user_hash(key):
    k = key.strip()
    if not k:
        return bytes(8)
    try:
        raw = bytes.fromhex(k)
    except ValueError:
        raw = b""
    return hashlib.sha256(raw if raw else k.encode()).digest()[:8]


DIALS = itertools.count(1)


class HandshakeError(Exception):
    pass


def connect(cfg):
    """A fresh connection to the server, handshaken and under the session keys."""
    log("dial %d" % next(DIALS))
    sock = socket.create_connection(("127.0.0.1", cfg.server), timeout=60)
    sock.settimeout(None)
    head = legacy_head("127.0.0.1:%d" % cfg.server) if cfg.head else b""
    sock.sendall(head)
    stream = SudokuStream(sock, cfg.up, cfg.down, cfg.padding, cfg.packed)
    try:
        return sock, handshake(cfg, stream)
    except Exception as e:  # noqa: BLE001
        sock.close()
        raise HandshakeError("after %d bytes sent: %r" % (len(head) + stream.sent, e))


def handshake(cfg, stream):
    c2s, s2c = psk_bases(cfg.seed)
    rec = Records(stream, cfg.aead, c2s, s2c)
    priv = X25519PrivateKey.generate()
    pub = priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    nonce = secrets.token_bytes(16)
    hello = struct.pack(">Q", int(time.time())) + user_hash(cfg.key) + nonce + pub + struct.pack(">I", 0x17)
    kip(rec, 0x01, hello)
    typ, payload = read_kip(rec)
    if typ != 0x02 or len(payload) != 52:
        raise ValueError("server hello: type %d, %d bytes" % (typ, len(payload)))
    if payload[:16] != nonce:
        raise ValueError("server hello echoes another nonce")
    if struct.unpack(">I", payload[48:52])[0] & ~0x17:
        raise ValueError("server selected features it was not offered")
    secret = priv.exchange(X25519PublicKey.from_public_bytes(payload[16:48]))
    rec.rekey(*session_bases(cfg.seed, secret, nonce))
    return rec


def pump_local_to(sock_in, send, done):
    try:
        while True:
            b = sock_in.recv(65536)
            if not b:
                break
            send(b)
    except (OSError, ValueError) as e:
        log("error uplink: %s" % e)
    finally:
        done()


def serve_tcp(cfg, local):
    try:
        sock, rec = connect(cfg)
        kip(rec, 0x10, encode_addr(cfg.target))
    except Exception as e:  # noqa: BLE001 - every failure goes to the log
        log("error handshake %s" % e)
        local.close()
        return

    def up_done():
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=pump_local_to, args=(local, rec.write, up_done), daemon=True).start()
    try:
        while True:
            local.sendall(rec.read_some())
    except EOFError:
        pass
    except Exception as e:  # noqa: BLE001
        log("error downlink: %r" % e)
    local.close()
    sock.close()


class Mux:
    """One multiplex session; each local connection is a stream of it."""

    def __init__(self, cfg):
        self.sock, self.rec = connect(cfg)
        kip(self.rec, 0x11)
        self.lock = threading.Lock()
        self.streams = {}
        self.next_id = 0
        threading.Thread(target=self.read_loop, daemon=True).start()

    def frame(self, typ, sid, payload=b""):
        with self.lock:
            self.rec.write(bytes([typ]) + struct.pack(">II", sid, len(payload)) + payload)

    def open(self, local, target):
        with self.lock:
            self.next_id += 1
            sid = self.next_id
            self.streams[sid] = local
        self.frame(1, sid, encode_addr(target))

        def send(b):
            for off in range(0, len(b), 131072):
                self.frame(2, sid, b[off:off + 131072])

        def done():
            self.frame(3, sid)

        threading.Thread(target=pump_local_to, args=(local, send, done), daemon=True).start()

    def read_loop(self):
        try:
            while True:
                typ, sid, n = struct.unpack(">BII", self.rec.read_exact(9))
                if n > 262144:
                    raise ValueError("mux frame of %d bytes" % n)
                payload = self.rec.read_exact(n) if n else b""
                local = self.streams.get(sid)
                if typ == 2 and local is not None:
                    try:
                        local.sendall(payload)
                    except OSError:
                        pass
                elif typ in (3, 4) and local is not None:
                    del self.streams[sid]
                    local.close()
                elif typ not in (1, 2, 3, 4):
                    raise ValueError("mux frame type %d" % typ)
        except Exception as e:  # noqa: BLE001
            if not isinstance(e, EOFError):
                log("error mux: %r" % e)
            for s in list(self.streams.values()):
                s.close()


def serve_udp(cfg, port):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    sessions = {}
    answers = itertools.count(1)

    def replies(peer, rec):
        try:
            while True:
                alen, plen = struct.unpack(">HH", rec.read_exact(4))
                src = decode_addr(rec.read_exact(alen))
                payload = rec.read_exact(plen) if plen else b""
                log("udp %d %s %d" % (next(answers), src, len(payload)))
                udp.sendto(payload, peer)
        except Exception as e:  # noqa: BLE001
            if not isinstance(e, EOFError):
                log("error uot: %r" % e)

    while True:
        data, peer = udp.recvfrom(65536)
        rec = sessions.get(peer)
        if rec is None:
            try:
                _, rec = connect(cfg)
                kip(rec, 0x12)
            except Exception as e:  # noqa: BLE001
                log("error handshake %s" % e)
                continue
            sessions[peer] = rec
            threading.Thread(target=replies, args=(peer, rec), daemon=True).start()
        addr = encode_addr(cfg.udp_target)
        rec.write(struct.pack(">HH", len(addr), len(data)) + addr + data)


def main():
    global LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--server", type=int, required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--target", default="")
    ap.add_argument("--udp-target", default="")
    ap.add_argument("--aead", default="chacha20-poly1305")
    ap.add_argument("--table-type", default="")
    ap.add_argument("--custom-table", default="")
    ap.add_argument("--padding", type=float, default=20)
    ap.add_argument("--packed", action="store_true")
    ap.add_argument("--no-head", dest="head", action="store_false")
    ap.add_argument("--mux", action="store_true")
    cfg = ap.parse_args()
    LOG = cfg.log
    cfg.seed = cfg.key.strip()
    try:
        if len(bytes.fromhex(cfg.seed)) in (32, 64):
            raise SystemExit("keys in point or scalar form are not supported here")
    except ValueError:
        pass
    cfg.up, cfg.down = tables_for(cfg.seed, cfg.table_type, cfg.custom_table)

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", cfg.port))
    srv.listen(64)
    if cfg.udp_target:
        threading.Thread(target=serve_udp, args=(cfg, cfg.port), daemon=True).start()
    mux = [None]
    mux_lock = threading.Lock()
    print("READY %d" % cfg.port, flush=True)
    while True:
        local, _ = srv.accept()
        if not cfg.mux:
            threading.Thread(target=serve_tcp, args=(cfg, local), daemon=True).start()
            continue
        try:
            with mux_lock:
                if mux[0] is None:
                    mux[0] = Mux(cfg)
            mux[0].open(local, cfg.target)
        except Exception as e:  # noqa: BLE001
            log("error mux: %r" % e)
            local.close()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An independent mieru client for tests, written from the protocol's published description.

Every TCP connection accepted on 127.0.0.1:--port becomes one mieru session over a TCP underlay of its own to
127.0.0.1:--server: keys from --user/--password and the current 120-second slot, XChaCha20-Poly1305 with a running
nonce whose last 4 bytes carry the user hint, an openSessionRequest carrying the SOCKS5 CONNECT for --target, the
server's SOCKS5 reply read and checked, then data segments both ways until either side closes.

With --no-hint the nonce carries no user hint (its last 4 bytes stay random). With --low-entropy MODE (1-4) and
--rotation R the client's data goes as low-entropy segments (type 10): the open request carries nothing, the
SOCKS5 request follows as data; low-entropy segments from the server (type 11) are taken back as well.

--log gets "session <id> reply <rep>" per session, "session <id> low-entropy <n> plain <m>" when it ends (the
server's data segments of each form), and "error <text>" per failure. Prints "READY <port>" once it listens.
"""
import argparse
import hashlib
import os
import socket
import struct
import threading
import time

from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)

LOG_LOCK = threading.Lock()
LOG = ""


def log(line):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


def key_for(user, password, now):
    hashed = hashlib.sha256(password.encode() + b"\x00" + user.encode()).digest()
    slot = (int(now) + 60) // 120 * 120
    salt = hashlib.sha256(struct.pack(">Q", slot)).digest()
    return hashlib.pbkdf2_hmac("sha256", hashed, salt, 64, 32)


def inc(nonce):
    n = (int.from_bytes(nonce, "big") + 1) % (1 << 192)
    return n.to_bytes(24, "big")


def minutes():
    return int(time.time()) // 60


OPEN_REQ, OPEN_RESP, CLOSE_REQ, CLOSE_RESP, DATA_C2S, DATA_S2C = 2, 3, 4, 5, 6, 7
DATA_C2S_LE, DATA_S2C_LE = 10, 11


def masks(half, rotation, count):
    """The 64-bit masks of count chunks: the half-mask twice, turned by the rotation once per chunk."""
    m = half << 32 | half
    right, left = (rotation, 0) if rotation <= 15 else (0, rotation // 16)
    out = []
    for _ in range(count):
        out.append(m)
        if right:
            m = (m >> right | m << (64 - right)) & (1 << 64) - 1
        elif left:
            m = (m << left | m >> (64 - left)) & (1 << 64) - 1
    return out


def bits_of(m):
    return [i for i in range(64) if m >> i & 1]


def le_encode(mode, half, rotation, pad, src):
    c = mode + 3
    chunks = (len(src) + c - 1) // c
    out = bytearray()
    cache = {}
    for i, m in enumerate(masks(half, rotation, chunks)):
        part = src[i * c:(i + 1) * c]
        v = int.from_bytes(part, "big")
        w = ~m & (1 << 64) - 1 if pad else 0
        pos = cache.setdefault(m, bits_of(m))
        for j, b in enumerate(pos):
            if v >> j & 1:
                w |= 1 << b
        out += w.to_bytes(8, "big")
    return bytes(out)


def le_decode(mode, half, rotation, n, enc):
    c = mode + 3
    out = bytearray()
    cache = {}
    for i, m in enumerate(masks(half, rotation, len(enc) // 8)):
        w = int.from_bytes(enc[8 * i:8 * i + 8], "big")
        pos = cache.setdefault(m, bits_of(m))
        v = 0
        for j, b in enumerate(pos):
            if w >> b & 1:
                v |= 1 << j
        k = min(c, n - i * c)
        out += v.to_bytes(c, "big")[c - k:]
    return bytes(out[:n])


def random_half_mask(mode):
    pos = list(range(32))
    r = os.urandom(32)
    for i in range(31, 0, -1):
        j = r[i] % (i + 1)
        pos[i], pos[j] = pos[j], pos[i]
    m = 0
    for p in pos[:12 + 4 * mode]:
        m |= 1 << p
    return m


def session_meta(ptype, sid, seq, payload_len):
    return struct.pack(">BBIIIBHB14x", ptype, 0, minutes(), sid, seq, 0, payload_len, 0)


def data_meta(ptype, sid, seq, payload_len):
    return struct.pack(">BBIIIIHBBHB7x", ptype, 0, minutes(), sid, seq, 0, 0, 0, 0, payload_len, 0)


def le_meta(sid, seq, mode, half, rotation, n):
    enc = (n + mode + 2) // (mode + 3) * 8
    return struct.pack(">BBIIIIHBBHBIHB", DATA_C2S_LE, mode, minutes(), sid, seq, 0, 0, 0, 0, enc, 0, half, n,
                       rotation)


class Underlay:
    def __init__(self, sock, key, user, hint=True, low_entropy=0, rotation=0):
        self.sock, self.key = sock, key
        self.low_entropy, self.rotation, self.pad = low_entropy, rotation, os.urandom(1)[0] & 1
        n = bytearray(os.urandom(24))
        if hint:
            n[20:24] = hashlib.sha256(user.encode() + bytes(n[:16])).digest()[:4]
        self.send_nonce, self.sent_nonce = bytes(n), False
        self.recv_nonce = None
        self.seq = 0
        self.lock = threading.Lock()

    def seal(self, plain):
        c = crypto_aead_xchacha20poly1305_ietf_encrypt(plain, None, self.send_nonce, self.key)
        self.send_nonce = inc(self.send_nonce)
        return c

    def open(self, sealed):
        p = crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, None, self.recv_nonce, self.key)
        self.recv_nonce = inc(self.recv_nonce)
        return p

    def send(self, ptype, sid, payload=b""):
        with self.lock:
            out = b""
            if not self.sent_nonce:
                out += self.send_nonce
                self.sent_nonce = True
            if ptype == DATA_C2S_LE:
                half = random_half_mask(self.low_entropy)
                meta = le_meta(sid, self.seq, self.low_entropy, half, self.rotation, len(payload))
            elif ptype <= 5:
                meta = session_meta(ptype, sid, self.seq, len(payload))
            else:
                meta = data_meta(ptype, sid, self.seq, len(payload))
            self.seq += 1
            out += self.seal(meta)
            if payload and ptype == DATA_C2S_LE:
                # Sealed as usual, then only the ciphertext body spread out; the tag follows as it is.
                sealed = self.seal(payload)
                out += le_encode(self.low_entropy, half, self.rotation, self.pad, sealed[:-16]) + sealed[-16:]
            elif payload:
                out += self.seal(payload)
            self.sock.sendall(out)

    def read_exact(self, n):
        b = b""
        while len(b) < n:
            c = self.sock.recv(n - len(b))
            if not c:
                raise EOFError("underlay closed")
            b += c
        return b

    def recv(self):
        """One segment: (type, session id, payload)."""
        if self.recv_nonce is None:
            self.recv_nonce = self.read_exact(24)
        meta = self.open(self.read_exact(48))
        ptype = meta[0]
        ts, sid = struct.unpack(">II", meta[2:10])
        if abs(ts - minutes()) > 1:
            raise ValueError("timestamp out of range")
        if ptype <= 5:
            plen, suffix = struct.unpack(">H", meta[15:17])[0], meta[17]
            prefix = 0
        else:
            prefix = meta[21]
            plen = struct.unpack(">H", meta[22:24])[0]
            suffix = meta[24]
        self.read_exact(prefix)
        payload = b""
        if plen and ptype == DATA_S2C_LE:
            mode, half, n, rotation = meta[1], struct.unpack(">I", meta[25:29])[0], \
                struct.unpack(">H", meta[29:31])[0], meta[31]
            if not 1 <= mode <= 4 or bin(half).count("1") != 12 + 4 * mode or plen != (n + mode + 2) // (mode + 3) * 8:
                raise ValueError("inconsistent low-entropy fields")
            region = self.read_exact(plen + 16)
            payload = self.open(le_decode(mode, half, rotation, n, region[:plen]) + region[plen:])
        elif plen:
            payload = self.open(self.read_exact(plen + 16))
        self.read_exact(suffix)
        return ptype, sid, payload


def socks_target(target):
    host, port = target.rsplit(":", 1)
    try:
        addr = b"\x01" + socket.inet_aton(host)
    except OSError:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    return addr + struct.pack(">H", int(port))


def serve(local, args):
    sid = struct.unpack(">I", os.urandom(4))[0] or 1
    try:
        sock = socket.create_connection(("127.0.0.1", args.server), timeout=30)
        sock.settimeout(None)
        u = Underlay(sock, key_for(args.user, args.password, time.time()), args.user, not args.no_hint,
                     args.low_entropy, args.rotation)
        request = b"\x05\x01\x00" + socks_target(args.target)
        data_type = DATA_C2S_LE if args.low_entropy else DATA_C2S
        if args.low_entropy:
            u.send(OPEN_REQ, sid)
            u.send(data_type, sid, request)
        else:
            u.send(OPEN_REQ, sid, request)
        forms = {DATA_S2C: 0, DATA_S2C_LE: 0}
        pending = b""
        while True:
            ptype, got, payload = u.recv()
            if got != sid:
                continue
            if ptype == OPEN_RESP:
                continue
            if ptype in (CLOSE_REQ, CLOSE_RESP):
                raise EOFError("closed before the reply")
            if ptype in forms:
                forms[ptype] += 1
            pending += payload
            if len(pending) >= 10:
                break
        if pending[0] != 5 or pending[3] != 1:
            raise ValueError("bad reply")
        log("session %d reply %d" % (sid, pending[1]))
        if pending[1] != 0:
            raise ValueError("reply %d" % pending[1])
        rest = pending[10:]
        if rest:
            local.sendall(rest)

        def up():
            try:
                while True:
                    b = local.recv(16384)
                    if not b:
                        break
                    u.send(data_type, sid, b)
                # The local side is done: the session ends with it.
                u.send(CLOSE_REQ, sid)
            except OSError:
                pass

        threading.Thread(target=up, daemon=True).start()
        while True:
            ptype, got, payload = u.recv()
            if got != sid:
                continue
            if ptype in forms:
                forms[ptype] += 1
                local.sendall(payload)
            elif ptype == CLOSE_REQ:
                u.send(CLOSE_RESP, sid)
                break
            elif ptype == CLOSE_RESP:
                break
        log("session %d low-entropy %d plain %d" % (sid, forms[DATA_S2C_LE], forms[DATA_S2C]))
    except Exception as e:  # noqa: BLE001 - every failure goes to the log
        log("error %s" % e)
    finally:
        local.close()
        try:
            sock.close()
        except Exception:  # noqa: BLE001
            pass


def main():
    global LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--server", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--no-hint", action="store_true")
    ap.add_argument("--low-entropy", type=int, default=0, choices=range(0, 5))
    ap.add_argument("--rotation", type=int, default=0)
    args = ap.parse_args()
    LOG = args.log
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", args.port))
    ls.listen(64)
    print("READY %d" % args.port, flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c, args), daemon=True).start()


if __name__ == "__main__":
    main()

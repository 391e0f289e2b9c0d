#!/usr/bin/python3
"""An independent VMess client and a byte-exact echo check, for tests.

Each run starts its own echo sink on loopback (it reads a 4-byte length, then that many bytes, and sends them
back), pushes --size seeded random bytes to it and compares the SHA-256 of what came back with what went out.
The path to the sink is either a SOCKS5 proxy (--socks <port>) or a VMess server (--vmess <port> with --uuid and
--security none|zero|aes-128-gcm|chacha20-poly1305, optionally --padding and --auth-length), spoken here with
the AEAD header and the body framings as the protocol's public description gives them.
Prints "same <sha256>" or "differ <sent sha256> <got sha256> <got length>"; anything else is a failure.
"""
import argparse
import hashlib
import hmac
import os
import random
import socket
import struct
import sys
import threading
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        b = s.recv(min(n - len(out), 1 << 16))
        if not b:
            raise EOFError("stream ended after %d of %d bytes" % (len(out), n))
        out += b
    return bytes(out)


def sink(listener):
    while True:
        c, _ = listener.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()


def echo(c):
    try:
        n = struct.unpack(">I", recv_exact(c, 4))[0]
        c.sendall(recv_exact(c, n))
    except (EOFError, OSError):
        pass
    # Stays open: the far side decides when the stream ends.
    time.sleep(30)
    c.close()


# --- VMess, from the public description ---------------------------------------------------------------------

def hmac_with(inner, key, msg):
    """HMAC (block size 64) over an arbitrary hash function 'inner'."""
    if len(key) > 64:
        key = inner(key)
    key = key.ljust(64, b"\0")
    ipad = bytes(k ^ 0x36 for k in key)
    opad = bytes(k ^ 0x5C for k in key)
    return inner(opad + inner(ipad + msg))


def kdf(key, *path):
    h = lambda m: hmac.new(b"VMess AEAD KDF", m, hashlib.sha256).digest()
    for p in path:
        h = (lambda prev, k: (lambda m: hmac_with(prev, k, m)))(h, p)
    return h(key)


def kdf16(key, *path):
    return kdf(key, *path)[:16]


def fnv1a32(b):
    h = 0x811C9DC5
    for x in b:
        h = ((h ^ x) * 0x01000193) & 0xFFFFFFFF
    return h


class Shake:
    def __init__(self, iv):
        self.iv, self.buf, self.at = iv, b"", 0

    def next(self):
        if self.at + 2 > len(self.buf):
            self.buf = hashlib.shake_128(self.iv).digest(max(4096, 2 * len(self.buf)))
        v = struct.unpack(">H", self.buf[self.at:self.at + 2])[0]
        self.at += 2
        return v


def chacha_key(k):
    a = hashlib.md5(k).digest()
    return a + hashlib.md5(a).digest()


def aead_for(security, key):
    if security == 3:
        return AESGCM(key)
    if security == 4:
        return ChaCha20Poly1305(chacha_key(key))
    return None


class Nonces:
    def __init__(self, iv):
        self.iv, self.n = iv, 0

    def next(self):
        out = struct.pack(">H", self.n & 0xFFFF) + self.iv[2:12]
        self.n += 1
        return out


class Body:
    """One direction's framing."""

    def __init__(self, security, option, key, iv):
        self.chunked = bool(option & 0x01)
        self.shake = Shake(iv) if option & 0x04 else None
        self.aead = aead_for(security, key)
        # Streams without an authenticator carry no padding.
        self.padding = bool(option & 0x08) and self.aead is not None
        self.nonces = Nonces(iv)
        self.len_aead = aead_for(security, kdf16(key, b"auth_len")) if option & 0x10 and self.aead else None
        self.len_nonces = Nonces(iv)
        self.overhead = 16 if self.aead else 0

    def pad(self):
        return self.shake.next() % 64 if self.padding else 0

    def encode_size(self, size):
        if self.len_aead:
            return self.len_aead.encrypt(self.len_nonces.next(), struct.pack(">H", size - 16), b"")
        mask = self.shake.next() if self.shake else 0
        return struct.pack(">H", size ^ mask)

    def seal(self, plain):
        if not self.chunked:
            return plain
        pad = self.pad()
        sealed = self.aead.encrypt(self.nonces.next(), plain, b"") if self.aead else plain
        return self.encode_size(len(sealed) + pad) + sealed + os.urandom(pad)

    def open_from(self, s):
        """The next chunk's payload from socket s; None at the end chunk."""
        pad = self.pad()
        if self.len_aead:
            raw = self.len_aead.decrypt(self.len_nonces.next(), recv_exact(s, 18), b"")
            size = struct.unpack(">H", raw)[0] + 16
        else:
            mask = self.shake.next() if self.shake else 0
            size = struct.unpack(">H", recv_exact(s, 2))[0] ^ mask
        if size == self.overhead + pad:
            return None
        data = recv_exact(s, size)[:size - pad]
        return self.aead.decrypt(self.nonces.next(), data, b"") if self.aead else data


SECURITY = {"aes-128-gcm": 3, "chacha20-poly1305": 4, "none": 5, "zero": 5}


def vmess_dial(port, uuid, security, padding, auth_length, dst_port):
    sec = SECURITY[security]
    if security == "zero":
        option = 0
    else:
        option = 0x01 | 0x04
        if padding:
            option |= 0x08
        if auth_length and sec in (3, 4):
            option |= 0x10
    cmd_key = hashlib.md5(bytes.fromhex(uuid.replace("-", "")) + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()
    body_key, body_iv, resp_auth = os.urandom(16), os.urandom(16), os.urandom(1)[0]
    pad_len = random.randrange(16)
    head = bytes([1]) + body_iv + body_key + bytes([resp_auth, option, pad_len << 4 | sec, 0, 1])
    head += struct.pack(">H", dst_port) + bytes([1, 127, 0, 0, 1]) + os.urandom(pad_len)
    head += struct.pack(">I", fnv1a32(head))

    auth = struct.pack(">Q", int(time.time())) + os.urandom(4)
    auth += struct.pack(">I", zlib.crc32(auth))
    enc = Cipher(algorithms.AES(kdf16(cmd_key, b"AES Auth ID Encryption")), modes.ECB()).encryptor()
    auth_id = enc.update(auth) + enc.finalize()
    nonce = os.urandom(8)
    sealed_len = AESGCM(kdf16(cmd_key, b"VMess Header AEAD Key_Length", auth_id, nonce)).encrypt(
        kdf(cmd_key, b"VMess Header AEAD Nonce_Length", auth_id, nonce)[:12], struct.pack(">H", len(head)), auth_id)
    sealed_head = AESGCM(kdf16(cmd_key, b"VMess Header AEAD Key", auth_id, nonce)).encrypt(
        kdf(cmd_key, b"VMess Header AEAD Nonce", auth_id, nonce)[:12], head, auth_id)

    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(auth_id + sealed_len + nonce + sealed_head)
    resp_key, resp_iv = hashlib.sha256(body_key).digest()[:16], hashlib.sha256(body_iv).digest()[:16]
    return s, Body(sec, option, body_key, body_iv), (sec, option, resp_key, resp_iv, resp_auth)


def vmess_read_response_head(s, resp):
    sec, option, key, iv, want_auth = resp
    n = AESGCM(kdf16(key, b"AEAD Resp Header Len Key")).decrypt(
        kdf(iv, b"AEAD Resp Header Len IV")[:12], recv_exact(s, 18), b"")
    head = AESGCM(kdf16(key, b"AEAD Resp Header Key")).decrypt(
        kdf(iv, b"AEAD Resp Header IV")[:12], recv_exact(s, struct.unpack(">H", n)[0] + 16), b"")
    if head[0] != want_auth:
        raise ValueError("response authentication byte differs")
    return Body(sec, option, key, iv)


def socks5_dial(port, dst_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise ValueError("socks: no method")
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", dst_port))
    r = recv_exact(s, 10)
    if r[1] != 0:
        raise ValueError("socks: reply %d" % r[1])
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socks", type=int)
    ap.add_argument("--vmess", type=int)
    ap.add_argument("--uuid")
    ap.add_argument("--security", default="aes-128-gcm")
    ap.add_argument("--padding", action="store_true")
    ap.add_argument("--auth-length", action="store_true")
    ap.add_argument("--size", type=int, default=3 << 20)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    threading.Thread(target=sink, args=(listener,), daemon=True).start()
    dst = listener.getsockname()[1]
    data = random.Random(a.seed).randbytes(a.size)
    msg = struct.pack(">I", len(data)) + data
    got = bytearray()
    if a.socks:
        s = socks5_dial(a.socks, dst)
        threading.Thread(target=s.sendall, args=(msg,), daemon=True).start()
        got = recv_exact(s, len(data))
    else:
        s, up, resp = vmess_dial(a.vmess, a.uuid, a.security, a.padding, a.auth_length, dst)

        def send():
            step = 8192 if up.chunked else 1 << 16
            for i in range(0, len(msg), step):
                s.sendall(up.seal(msg[i:i + step]))

        threading.Thread(target=send, daemon=True).start()
        down = vmess_read_response_head(s, resp)
        while len(got) < len(data):
            if not down.chunked:
                b = s.recv(1 << 16)
                if not b:
                    break
                got += b
                continue
            chunk = down.open_from(s)
            if chunk is None:
                break
            got += chunk
    want, have = hashlib.sha256(data).hexdigest(), hashlib.sha256(got).hexdigest()
    print("same " + want if want == have else "differ %s %s %d" % (want, have, len(got)))
    s.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - the test reads the line
        print("error %s: %s" % (type(e).__name__, e))
        sys.exit(1)

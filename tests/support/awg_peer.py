#!/usr/bin/python3
# An AmneziaWG responder for tests, written from WireGuard's protocol description (Noise_IKpsk2 over X25519,
# ChaCha20-Poly1305 and BLAKE2s) and AmneziaWG's changes to its wire: Jc junk datagrams of Jmin to Jmax bytes
# before each initiation, S1 (S2) random bytes before an initiation (a response), H1 to H4 in place of the four
# message types. It runs in a network namespace, with a TUN device for the tunnel's packets, and checks what it
# is sent: an initiation without its junk, or any message in WireGuard's own framing, is counted and ignored.
# Its counts go to --stats as JSON after each change.
import argparse
import base64
import fcntl
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def h(*parts):
    d = hashlib.blake2s()
    for p in parts:
        d.update(p)
    return d.digest()


def mac(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def hm(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(c, data, n):
    t0 = hm(c, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hm(t0, prev + bytes([i]))
        out.append(prev)
    return out


def aead(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def unaead(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, pub_bytes):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub_bytes))


class Peer:
    def __init__(self, a):
        self.a = a
        self.priv = X25519PrivateKey.from_private_bytes(base64.b64decode(a.private_key))
        self.pub = raw(self.priv.public_key())
        self.client = base64.b64decode(a.client_public_key)
        self.psk = base64.b64decode(a.psk) if a.psk else b"\0" * 32
        self.session = None  # (local index, remote index, send key, recv key, send counter)
        self.endpoint = None
        self.junk = []  # sizes of the datagrams since the last message
        self.stats = {"initiations": 0, "junk_ok": 0, "junk_bad": 0, "plain_framing": 0, "transport_in": 0,
                      "transport_out": 0, "unknown": 0, "junk_sizes": []}

    def save(self):
        tmp = self.a.stats + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.stats, f)
        os.replace(tmp, self.a.stats)

    def initiation(self, m, sock, src):
        a = self.a
        ci = h(CONSTRUCTION)
        hi = h(ci, IDENTIFIER)
        hi = h(hi, self.pub)
        if mac(h(b"mac1----", self.pub), m[:116]) != m[116:132]:
            return False
        sender = struct.unpack("<I", m[4:8])[0]
        eph = m[8:40]
        ci = kdf(ci, eph, 1)[0]
        hi = h(hi, eph)
        ci, k = kdf(ci, dh(self.priv, eph), 2)
        spub = unaead(k, 0, m[40:88], hi)
        if spub != self.client:
            return False
        hi = h(hi, m[40:88])
        ci, k = kdf(ci, dh(self.priv, spub), 2)
        unaead(k, 0, m[88:116], hi)
        hi = h(hi, m[88:116])
        # The response.
        e = X25519PrivateKey.generate()
        epub = raw(e.public_key())
        local = struct.unpack("<I", os.urandom(4))[0]
        cr = kdf(ci, epub, 1)[0]
        hr = h(hi, epub)
        cr = kdf(cr, dh(e, eph), 1)[0]
        cr = kdf(cr, dh(e, spub), 1)[0]
        cr, tau, k = kdf(cr, self.psk, 3)
        hr = h(hr, tau)
        empty = aead(k, 0, b"", hr)
        msg = struct.pack("<III", a.h2, local, sender) + epub + empty
        msg += mac(h(b"mac1----", spub), msg) + b"\0" * 16
        recv, send = kdf(cr, b"", 2)
        self.session = [local, sender, send, recv, 0]
        self.endpoint = src
        sock.sendto(os.urandom(a.s2) + msg, src)
        return True

    def datagram(self, d, sock, src, tun):
        a = self.a
        st = self.stats
        if len(d) >= 4 and struct.unpack("<I", d[:4])[0] in (1, 2, 3, 4) and a.h1 != 1:
            st["plain_framing"] += 1
            return
        if len(d) == 148 + a.s1 and struct.unpack("<I", d[a.s1:a.s1 + 4])[0] == a.h1:
            st["initiations"] += 1
            sizes, self.junk = self.junk, []
            # Exactly Jc junk datagrams of Jmin to Jmax bytes came before it, or it is not taken.
            if len(sizes) != a.jc or not all(a.jmin <= n <= a.jmax for n in sizes):
                st["junk_bad"] += 1
                return
            st["junk_ok"] += 1
            st["junk_sizes"] += sizes
            self.initiation(d[a.s1:], sock, src)
            return
        if len(d) >= 32 and struct.unpack("<I", d[:4])[0] == a.h4 and self.session:
            local, remote, send, recv, _ = self.session
            if struct.unpack("<I", d[4:8])[0] != local:
                st["unknown"] += 1
                return
            counter = struct.unpack("<Q", d[8:16])[0]
            try:
                plain = unaead(recv, counter, d[16:], b"")
            except Exception:
                st["unknown"] += 1
                return
            st["transport_in"] += 1
            self.endpoint = src
            if plain:
                # The IP packet's own length; the rest is the padding to 16 bytes.
                n = struct.unpack(">H", plain[2:4])[0] if plain[0] >> 4 == 4 else 40 + struct.unpack(">H", plain[4:6])[0]
                os.write(tun, plain[:n])
            return
        self.junk.append(len(d))

    def packet(self, p, sock):
        if not self.session or not self.endpoint:
            return
        s = self.session
        plain = p + b"\0" * (-len(p) % 16)
        msg = struct.pack("<IIQ", self.a.h4, s[1], s[4]) + aead(s[2], s[4], plain, b"")
        s[4] += 1
        self.stats["transport_out"] += 1
        sock.sendto(msg, self.endpoint)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--private-key", required=True)
    p.add_argument("--client-public-key", required=True)
    p.add_argument("--psk", default="")
    p.add_argument("--tun", required=True)
    p.add_argument("--address", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--stats", required=True)
    for k in ("jc", "jmin", "jmax", "s1", "s2"):
        p.add_argument("--" + k, type=int, default=0)
    for i, k in enumerate(("h1", "h2", "h3", "h4")):
        p.add_argument("--" + k, type=int, default=i + 1)
    a = p.parse_args()

    tun = os.open("/dev/net/tun", os.O_RDWR)
    # TUNSETIFF, IFF_TUN | IFF_NO_PI
    fcntl.ioctl(tun, 0x400454CA, struct.pack("16sH", a.tun.encode(), 0x0001 | 0x1000))
    for cmd in (["ip", "addr", "add", a.address + "/32", "dev", a.tun], ["ip", "link", "set", a.tun, "up"],
                ["ip", "route", "add", a.client + "/32", "dev", a.tun]):
        subprocess.run(cmd, check=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", a.port))
    peer = Peer(a)
    peer.save()
    last = time.monotonic()
    while True:
        r, _, _ = select.select([sock, tun], [], [], 0.5)
        if sock in r:
            d, src = sock.recvfrom(65535)
            peer.datagram(d, sock, src, tun)
        if tun in r:
            peer.packet(os.read(tun, 65535), sock)
        if time.monotonic() - last >= 0.5:
            peer.save()
            last = time.monotonic()


if __name__ == "__main__":
    main()

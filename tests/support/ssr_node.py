#!/usr/bin/python3
"""An independent ShadowsocksR node for tests: the server side of every obfs method (plain, http_simple,
http_post, random_head, tls1.2_ticket_auth/fastauth), every protocol (origin, auth_sha1_v4, auth_aes128_md5,
auth_aes128_sha1, auth_chain_a, auth_chain_b) and the stream ciphers none, aes-*-cfb, aes-*-ctr, chacha20-ietf,
chacha20 and rc4-md5, over TCP and UDP, relaying to loopback only.

Prints "READY <port>" once it listens on TCP and UDP. Each request is logged to --log: "tcp <destination>",
"udp <destination> <length>", "auth uid=<id> conn=<connection id>" for the authenticating protocols, "http
<method> host=<host>" and "tls sni=<name>" for the obfs methods; refused requests as "refused <reason>". --fault
makes the node's side wrong in one chosen way (see FAULTS).
"""
import argparse
import base64
import hashlib
import hmac
import ipaddress
import os
import random
import socket
import struct
import threading
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FAULTS = {
    "http-split": "the response header arrives in two pieces, the first without its blank line",
    "silent": "random_head and tls1.2_ticket_auth: the node never answers the client's head",
    "tls-short": "a server hello of 75 bytes",
    "tls-hmac-random": "the server random's HMAC is wrong",
    "tls-hmac-tail": "the HMAC at the end of the server hello is wrong",
    "tls-magic": "the first record after the handshake is not application data",
    "frame-split": "server frames go out a byte at a time",
    "bad-crc": "auth_sha1_v4: the first frame's length CRC is wrong",
    "bad-length": "the first frame's length is out of range (auth_sha1_v4 and auth_aes128 T = 6, auth_chain "
                  "d + R = 4096), then raw bytes follow",
    "bad-adler": "auth_sha1_v4: the first frame's Adler-32 is wrong",
    "bad-mac": "auth_aes128: the first frame's length MAC is wrong",
    "bad-checksum": "auth_aes128 / auth_chain: the first frame's checksum is wrong",
    "short-first": "auth_chain: the first frame carries one byte",
    "udp-short": "the UDP reply is shorter than the protocol's trailer (auth_aes128: 3 bytes, auth_chain: 8)",
    "udp-checksum": "the UDP reply's check is wrong",
    "udp-short-pad": "auth_chain: a UDP reply shorter than 8 + R",
    "udp-domain": "the UDP reply's source is a domain name",
}
RAW_MARK = b"RAW-AFTER-ERROR"
M64 = (1 << 64) - 1


def kdf(password, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:n]


def hmac_md5(k, d):
    return hmac.new(k, d, hashlib.md5).digest()


def hmac_sha1(k, d):
    return hmac.new(k, d, hashlib.sha1).digest()


def b64(b):
    return base64.b64encode(b)


class XorShift:
    def __init__(self):
        self.s0 = self.s1 = 0

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & M64
        x ^= x >> 17
        x ^= y ^ (y >> 26)
        self.s1 = x
        return (x + y) & M64

    def init_bin(self, b):
        self.s0 = int.from_bytes(b[0:8], "little")
        self.s1 = int.from_bytes(b[8:16], "little")

    def init_len(self, b, n):
        c = bytearray(b[:16])
        c[0], c[1] = n & 0xFF, (n >> 8) & 0xFF
        self.init_bin(c)
        for _ in range(4):
            self.next()


class RC4:
    def __init__(self, key):
        self.c = Cipher(algorithms.ARC4(key), None).encryptor()

    def xor(self, d):
        return self.c.update(d)


# ---- stream ciphers -------------------------------------------------------------------------------------------

CIPHERS = {
    "none": (16, 0), "dummy": (16, 0),
    "aes-128-cfb": (16, 16), "aes-192-cfb": (24, 16), "aes-256-cfb": (32, 16),
    "aes-128-ctr": (16, 16), "aes-192-ctr": (24, 16), "aes-256-ctr": (32, 16),
    "chacha20-ietf": (32, 12), "chacha20": (32, 8), "rc4-md5": (16, 16),
}


def keystream(method, key, iv):
    if method.endswith("-cfb"):
        return Cipher(algorithms.AES(key), modes.CFB(iv))
    if method.endswith("-ctr"):
        return Cipher(algorithms.AES(key), modes.CTR(iv))
    if method == "chacha20-ietf":
        return Cipher(algorithms.ChaCha20(key, b"\0" * 4 + iv), None)
    if method == "chacha20":
        return Cipher(algorithms.ChaCha20(key, b"\0" * 8 + iv), None)
    if method == "rc4-md5":
        return Cipher(algorithms.ARC4(hashlib.md5(key + iv).digest()), None)
    raise ValueError(method)


class StreamCipher:
    """One connection's two directions: the client's IV opens its bytes, ours opens our first write."""

    def __init__(self, method, key):
        self.method, self.key = method, key
        self.ivlen = CIPHERS[method][1]
        self.client_iv = None if self.ivlen else b""
        self.pending = b""
        self.dec = self.enc = None

    def decrypt(self, data):
        if not self.ivlen:
            return data
        if self.dec is None:
            self.pending += data
            if len(self.pending) < self.ivlen:
                return b""
            self.client_iv, data = self.pending[:self.ivlen], self.pending[self.ivlen:]
            self.dec = keystream(self.method, self.key, self.client_iv).decryptor()
        return self.dec.update(data)

    def encrypt(self, data):
        if not self.ivlen:
            return data
        if self.enc is None:
            iv = os.urandom(self.ivlen)
            self.enc = keystream(self.method, self.key, iv).encryptor()
            return iv + self.enc.update(data)
        return self.enc.update(data)

    def open_packet(self, pkt):
        if not self.ivlen:
            return pkt
        iv = pkt[:self.ivlen]
        return keystream(self.method, self.key, iv).decryptor().update(pkt[self.ivlen:])

    def seal_packet(self, data):
        if not self.ivlen:
            return data
        iv = os.urandom(self.ivlen)
        return iv + keystream(self.method, self.key, iv).encryptor().update(data)


# ---- obfs, server side ----------------------------------------------------------------------------------------

class Refused(Exception):
    pass


class Plain:
    def __init__(self, sock, node):
        self.sock, self.node = sock, node

    def read(self):
        return self.sock.recv(65536)

    def write(self, data):
        self.sock.sendall(data)


class HTTPObfs(Plain):
    def __init__(self, sock, node):
        super().__init__(sock, node)
        self.got_header = False

    def read(self):
        if self.got_header:
            return self.sock.recv(65536)
        buf = b""
        while b"\r\n\r\n" not in buf:
            more = self.sock.recv(65536)
            if not more:
                raise Refused("http request ended early")
            buf += more
        head, body = buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        method, path, _ = lines[0].split(b" ", 2)
        host = b""
        for ln in lines[1:]:
            if ln.lower().startswith(b"host: "):
                host = ln[6:]
        want = b"POST" if self.node.args.obfs == "http_post" else b"GET"
        if method != want or not path.startswith(b"/"):
            raise Refused("http request line")
        hexes = path[1:].split(b"%")
        if hexes[0] != b"" or any(len(h) != 2 for h in hexes[1:]):
            raise Refused("http url")
        data = bytes(int(h, 16) for h in hexes[1:])
        self.node.log("http %s host=%s headers=%d" % (method.decode(), host.decode(), len(lines) - 1))
        self.got_header = True
        reply = (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
                 b"Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n")
        if self.node.fault == "http-split":
            self.sock.sendall(reply[:20])
            time.sleep(0.3)
            self.sock.sendall(reply[20:])
        else:
            self.sock.sendall(reply)
        return data + body


class RandomHead(Plain):
    def __init__(self, sock, node):
        super().__init__(sock, node)
        self.answered = False

    def read(self):
        if self.answered:
            return self.sock.recv(65536)
        head = self.sock.recv(65536)
        if len(head) < 8 or (zlib.crc32(head[:-4]) ^ 0xFFFFFFFF) != struct.unpack("<I", head[-4:])[0]:
            raise Refused("random head crc")
        if self.node.fault == "silent":
            self.node.drain(self.sock)
            raise Refused("silent")
        self.answered = True
        self.sock.sendall(os.urandom(random.randint(8, 96)))
        return None


class TLSTicket(Plain):
    def __init__(self, sock, node):
        super().__init__(sock, node)
        self.done = False
        self.buf = b""
        self.key = node.key

    def recv_exact(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(65536)
            if not more:
                raise Refused("tls stream ended")
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def hmac10(self, client_id, data):
        return hmac_sha1(self.key + client_id, data)[:10]

    def handshake(self):
        hdr = self.recv_exact(5)
        if hdr[:3] != b"\x16\x03\x01":
            raise Refused("tls record")
        hello = hdr + self.recv_exact(struct.unpack(">H", hdr[3:5])[0])
        if hello[5] != 1 or struct.unpack(">H", hello[7:9])[0] + 4 != len(hello) - 5 or hello[43] != 0x20:
            raise Refused("tls hello layout")
        client_id = hello[44:76]
        if self.hmac10(client_id, hello[11:33]) != hello[33:43]:
            raise Refused("tls hello hmac")
        ext_len = struct.unpack(">H", hello[108:110])[0]
        ext = hello[110:]
        if ext_len != len(ext):
            raise Refused("tls extensions length")
        at, sni, ticket = 0, None, 0
        while at < len(ext):
            t, n = struct.unpack(">HH", ext[at:at + 4])
            if t == 0:
                sni = ext[at + 9:at + 4 + n].decode()
            if t == 0x23:
                ticket = n
            at += 4 + n
        self.node.log("tls sni=%s ticket=%d ext=%d" % (sni, ticket, ext_len))
        if self.node.fault == "silent":
            self.node.drain(self.sock)
            raise Refused("silent")
        rnd = struct.pack(">I", int(time.time())) + os.urandom(18)
        rnd += self.hmac10(client_id, rnd)
        if self.node.fault == "tls-hmac-random":
            rnd = rnd[:-1] + bytes([rnd[-1] ^ 1])
        body = b"\x03\x03" + rnd + b"\x20" + client_id + b"\xc0\x2f\x00" + b"\x00\x09\xff\x01\x00\x01\x00\x00\x17\x00\x00"
        sh = b"\x16\x03\x03" + struct.pack(">H", len(body) + 4) + b"\x02\x00" + struct.pack(">H", len(body)) + body
        sh += b"\x14\x03\x03\x00\x01\x01" + b"\x16\x03\x03\x00\x20" + os.urandom(22)
        sh += self.hmac10(client_id, sh)
        if self.node.fault == "tls-hmac-tail":
            sh = sh[:-1] + bytes([sh[-1] ^ 1])
        if self.node.fault == "tls-short":
            sh = sh[:75]
        self.sock.sendall(sh)
        fin = self.recv_exact(43)
        if fin[:11] != b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20" or self.hmac10(client_id, fin[:33]) != fin[33:]:
            raise Refused("tls finish")
        self.done = True

    def read(self):
        if not self.done:
            self.handshake()
        if not self.buf:
            more = self.sock.recv(65536)
            if not more:
                return b""  # the client's end, between records
            self.buf = more
        hdr = self.recv_exact(5)
        if hdr[:3] != b"\x17\x03\x03":
            raise Refused("tls application record")
        return self.recv_exact(struct.unpack(">H", hdr[3:5])[0])

    def write(self, data):
        out = b""
        for at in range(0, len(data), 16384):
            chunk = data[at:at + 16384]
            kind = b"\x17"
            if self.node.fault == "tls-magic":
                kind = b"\x15"
            out += kind + b"\x03\x03" + struct.pack(">H", len(chunk)) + chunk
        self.sock.sendall(out)


OBFS = {"plain": Plain, "http_simple": HTTPObfs, "http_post": HTTPObfs, "random_head": RandomHead,
        "tls1.2_ticket_auth": TLSTicket, "tls1.2_ticket_fastauth": TLSTicket}
OBFS_OVERHEAD = {"tls1.2_ticket_auth": 5, "tls1.2_ticket_fastauth": 5}


# ---- protocols, server side -----------------------------------------------------------------------------------

def rand_prefix(r, big):
    if r < 128:
        return bytes([r + 1]) + os.urandom(r)
    return b"\xff" + struct.pack(">H" if big else "<H", r + 3) + os.urandom(r)


def skip_prefix(f, big):
    if f[0] == 0xFF:
        return struct.unpack(">H" if big else "<H", f[1:3])[0]
    return f[0]


def user_of(param, salt, key, digest):
    """The user id and key the node expects, by the same "id:key" rule the client applies."""
    parts = param.split(":")
    if len(parts) >= 2 and parts[0].isdigit() and int(parts[0]) < 1 << 32:
        k = parts[1].encode()
        if digest:
            return int(parts[0]), digest(k).digest()
        if k:
            return int(parts[0]), k
    return None, key


class Origin:
    overhead = 0

    def __init__(self, node, cipher):
        self.node, self.cipher = node, cipher

    def feed(self, data):
        return data

    def encode(self, data):
        return data

    def open_packet(self, pkt):
        return pkt

    def seal_packet(self, data):
        return data

    def bad_frames(self):
        return None


class Framed(Origin):
    """Shared by the authenticating protocols: buffered decoding and the fault frames."""

    def __init__(self, node, cipher):
        super().__init__(node, cipher)
        self.buf = b""
        self.first = True
        self.sent = 0

    def feed(self, data):
        self.buf += data
        out = b""
        while True:
            got = self.take()
            if got is None:
                return out
            out += got


class AuthSHA1V4(Framed):
    overhead = 7

    def take(self):
        b = self.buf
        key = self.node.key
        if self.first:
            if len(b) < 6:
                return None
            t = struct.unpack(">H", b[:2])[0]
            if struct.unpack("<I", b[2:6])[0] != zlib.crc32(b[:2] + b"auth_sha1_v4" + key):
                raise Refused("auth_sha1_v4 head crc")
            if len(b) < t:
                return None
            f = b[:t]
            if hmac_sha1(self.cipher.client_iv + key, f[:-10])[:10] != f[-10:]:
                raise Refused("auth_sha1_v4 head hmac")
            at = 6 + skip_prefix(f[6:], True)
            (conn,) = struct.unpack("<4xI", f[at + 4:at + 12])
            self.node.log("auth uid=- conn=%d" % conn)
            self.first = False
            self.buf = b[t:]
            return f[at + 12:-10]
        if len(b) < 4:
            return None
        t = struct.unpack(">H", b[:2])[0]
        if struct.unpack("<H", b[2:4])[0] != zlib.crc32(b[:2]) & 0xFFFF:
            raise Refused("auth_sha1_v4 crc")
        if len(b) < t:
            return None
        f = b[:t]
        if struct.unpack("<I", f[-4:])[0] != zlib.adler32(f[:-4]):
            raise Refused("auth_sha1_v4 adler")
        self.buf = b[t:]
        return f[4 + skip_prefix(f[4:], True):-4]

    def frame(self, d, r=None, length=None):
        r = random.randint(0, 64) if r is None else r
        t = len(d) + r + (9 if r < 128 else 11) if length is None else length
        f = struct.pack(">H", t)
        f += struct.pack("<H", zlib.crc32(f) & 0xFFFF) + rand_prefix(r, True) + d
        return f + struct.pack("<I", zlib.adler32(f))

    def encode(self, data):
        out = b""
        for at in range(0, len(data), 8100):
            f = self.frame(data[at:at + 8100])
            if self.sent == 0 and self.node.fault in ("bad-crc", "bad-length", "bad-adler"):
                if self.node.fault == "bad-crc":
                    f = f[:2] + bytes([f[2] ^ 1]) + f[3:]
                elif self.node.fault == "bad-adler":
                    f = f[:-1] + bytes([f[-1] ^ 1])
                else:
                    f = self.frame(b"", 0, 6)
            self.sent += 1
            out += f
        return out


class AuthAES128(Framed):
    overhead = 9

    def __init__(self, node, cipher):
        super().__init__(node, cipher)
        md5 = node.args.protocol.endswith("md5")
        self.salt = node.args.protocol.encode()
        self.mac = hmac_md5 if md5 else hmac_sha1
        self.uid, self.user_key = user_of(node.args.protocol_param, self.salt, node.key,
                                          hashlib.md5 if md5 else hashlib.sha1)
        self.recv_id = self.pack_id = 1

    def take(self):
        b = self.buf
        key = self.node.key
        if self.first:
            if len(b) < 31:
                return None
            k1 = self.cipher.client_iv + key
            if self.mac(k1, b[:1])[:6] != b[1:7] or self.mac(k1, b[7:27])[:4] != b[27:31]:
                raise Refused("auth_aes128 head mac")
            uid = struct.unpack("<I", b[7:11])[0]
            if self.uid is not None and uid != self.uid:
                raise Refused("auth_aes128 user")
            aes = Cipher(algorithms.AES(kdf(b64(self.user_key) + self.salt, 16)), modes.CBC(b"\0" * 16))
            block = aes.decryptor().update(b[11:27])
            _, _, conn, total, r = struct.unpack("<I4sIHH", block)
            if len(b) < total:
                return None
            f = b[:total]
            if self.mac(self.user_key, f[:-4])[:4] != f[-4:]:
                raise Refused("auth_aes128 head checksum")
            self.node.log("auth uid=%d conn=%d" % (uid, conn))
            self.first = False
            self.buf = b[total:]
            return f[31 + r:-4]
        if len(b) < 4:
            return None
        k = self.user_key + struct.pack("<I", self.recv_id)
        if self.mac(k, b[:2])[:2] != b[2:4]:
            raise Refused("auth_aes128 mac")
        t = struct.unpack("<H", b[:2])[0]
        if len(b) < t:
            return None
        f = b[:t]
        if self.mac(k, f[:-4])[:4] != f[-4:]:
            raise Refused("auth_aes128 checksum")
        self.recv_id += 1
        self.buf = b[t:]
        return f[4 + skip_prefix(f[4:], False):-4]

    def frame(self, d, r=None, length=None):
        r = random.randint(0, 64) if r is None else r
        k = self.user_key + struct.pack("<I", self.pack_id)
        self.pack_id += 1
        t = len(d) + r + (9 if r < 128 else 11) if length is None else length
        f = struct.pack("<H", t)
        f += self.mac(k, f)[:2] + rand_prefix(r, False) + d
        return f + self.mac(k, f)[:4]

    def encode(self, data):
        out = b""
        for at in range(0, len(data), 8100):
            if self.sent == 0 and self.node.fault == "bad-length":
                f = self.frame(b"", 0, 6)
            else:
                f = self.frame(data[at:at + 8100])
            if self.sent == 0 and self.node.fault == "bad-mac":
                f = f[:2] + bytes([f[2] ^ 1]) + f[3:]
            if self.sent == 0 and self.node.fault == "bad-checksum":
                f = f[:-1] + bytes([f[-1] ^ 1])
            self.sent += 1
            out += f
        return out

    def open_packet(self, pkt):
        if len(pkt) < 8 or self.mac(self.user_key, pkt[:-4])[:4] != pkt[-4:]:
            raise Refused("auth_aes128 udp checksum")
        return pkt[:-8]

    def seal_packet(self, data):
        if self.node.fault == "udp-short":
            return os.urandom(3)
        mac = self.mac(self.node.key, data)[:4]
        if self.node.fault == "udp-checksum":
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        return data + mac


class AuthChain(Framed):
    overhead = 4

    def __init__(self, node, cipher):
        super().__init__(node, cipher)
        self.b = node.args.protocol == "auth_chain_b"
        self.salt = node.args.protocol.encode()
        self.uid, self.user_key = user_of(node.args.protocol_param, self.salt, node.key, None)
        self.recv_id = self.pack_id = 1
        self.total_overhead = OBFS_OVERHEAD.get(node.args.obfs, 0) + self.overhead
        self.rnd_client, self.rnd_server = XorShift(), XorShift()
        self.lists = self.sizes(node.key) if self.b else None

    @staticmethod
    def sizes(key):
        g = XorShift()
        g.init_bin(key)
        one = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 8 + 4))
        two = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 16 + 8))
        return one, two

    @staticmethod
    def range_a(n, g):
        if n > 1300:
            return g.next() % 31
        if n > 900:
            return g.next() % 127
        if n > 400:
            return g.next() % 521
        return g.next() % 1021

    def rand_len(self, n, h, g):
        if not self.b:
            if n > 1440:
                return 0
            g.init_len(h, n)
            return self.range_a(n, g)
        if n >= 1440:
            return 0
        g.init_len(h, n)
        o = self.total_overhead
        one, two = self.lists
        p1 = next((i for i, v in enumerate(one) if v >= n + o), len(one))
        f1 = p1 + g.next() % len(one)
        if f1 < len(one):
            return one[f1] - n - o
        p2 = next((i for i, v in enumerate(two) if v >= n + o), len(two))
        f2 = p2 + g.next() % len(two)
        if f2 < len(two):
            return two[f2] - n - o
        if f2 < p2 + len(two) - 1:
            return 0
        return self.range_a(n, g)

    def take(self):
        b = self.buf
        if self.first:
            if len(b) < 36:
                return None
            k1 = self.cipher.client_iv + self.node.key
            nonce = b[:4]
            h = hmac_md5(k1, nonce)
            if h[:8] != b[4:12]:
                raise Refused("auth_chain head hash")
            uid = struct.unpack("<I", b[12:16])[0] ^ struct.unpack("<I", h[8:12])[0]
            if self.uid is not None and uid != self.uid:
                raise Refused("auth_chain user")
            self.last_server = hmac_md5(self.user_key, b[12:32])
            if self.last_server[:4] != b[32:36]:
                raise Refused("auth_chain head check")
            aes = Cipher(algorithms.AES(kdf(b64(self.user_key) + self.salt, 16)), modes.CBC(b"\0" * 16))
            _, _, conn, over, zero = struct.unpack("<I4sIHH", aes.decryptor().update(b[16:32]))
            if over != self.total_overhead or zero != 0:
                raise Refused("auth_chain head overhead %d" % over)
            self.node.log("auth uid=%d conn=%d" % (uid, conn))
            self.last_client = h
            key = kdf(b64(self.user_key) + b64(h), 16)
            self.dec, self.enc = RC4(key), RC4(key)
            self.first = False
            self.buf = b = b[36:]
        if len(b) < 4:
            return None
        d = struct.unpack("<H", b[:2])[0] ^ struct.unpack("<H", self.last_client[14:16])[0]
        g = self.rnd_client
        r = self.rand_len(d, self.last_client, g)
        if len(b) < d + r + 4:
            return None
        k = self.user_key + struct.pack("<I", self.recv_id)
        h = hmac_md5(k, b[:d + r + 2])
        if h[:2] != b[d + r + 2:d + r + 4]:
            raise Refused("auth_chain checksum")
        p = 2
        if d > 0 and r > 0:
            p = (g.next() % 8589934609) % r + 2
        self.last_client = h
        self.recv_id += 1
        out = self.dec.xor(b[p:p + d])
        self.buf = b[d + r + 4:]
        return out

    def frame(self, d, masked=None):
        k = self.user_key + struct.pack("<I", self.pack_id)
        self.pack_id += 1
        n = len(d) if masked is None else masked
        f = struct.pack("<H", n ^ struct.unpack("<H", self.last_server[14:16])[0])
        g = self.rnd_server
        r = self.rand_len(n, self.last_server, g)
        if not d:
            f += os.urandom(r)
        elif r < 1:
            f += self.enc.xor(d)
        else:
            s = (g.next() % 8589934609) % r
            f += os.urandom(s) + self.enc.xor(d) + os.urandom(r - s)
        self.last_server = hmac_md5(k, f)
        return f + self.last_server[:2]

    def encode(self, data):
        if self.sent == 0:
            if self.node.fault == "bad-length":
                self.sent += 1
                return self.frame(b"", 4096)[:2] + os.urandom(8)
            if self.node.fault == "short-first":
                self.sent += 1
                return self.frame(b"x")
            data = os.urandom(2) + data
        out = b""
        for at in range(0, len(data), 2800):
            f = self.frame(data[at:at + 2800])
            if self.sent == 0 and self.node.fault == "bad-checksum":
                f = f[:-1] + bytes([f[-1] ^ 1])
            self.sent += 1
            out += f
        return out

    def open_packet(self, pkt):
        if len(pkt) < 9 or hmac_md5(self.user_key, pkt[:-1])[0] != pkt[-1]:
            raise Refused("auth_chain udp check")
        m = hmac_md5(self.node.key, pkt[-8:-5])
        uid = struct.unpack("<I", pkt[-5:-1])[0] ^ struct.unpack("<I", m[:4])[0]
        if self.uid is not None and uid != self.uid:
            raise Refused("auth_chain udp user")
        g = XorShift()
        g.init_bin(m)
        r = g.next() % 127
        return RC4(kdf(b64(self.user_key) + b64(m), 16)).xor(pkt[:len(pkt) - 8 - r])

    def seal_packet(self, data):
        if self.node.fault == "udp-short":
            return os.urandom(8)
        while True:
            x = os.urandom(7)
            m = hmac_md5(self.node.key, x)
            g = XorShift()
            g.init_bin(m)
            r = g.next() % 127
            if self.node.fault != "udp-short-pad" or r >= 2:
                break
        if self.node.fault == "udp-short-pad":
            body = os.urandom(1) + x
        else:
            body = RC4(kdf(b64(self.user_key) + b64(m), 16)).xor(data) + os.urandom(r) + x
        check = hmac_md5(self.user_key, body)[0]
        if self.node.fault == "udp-checksum":
            check ^= 1
        return body + bytes([check])


PROTOCOLS = {"origin": Origin, "auth_sha1_v4": AuthSHA1V4, "auth_aes128_md5": AuthAES128,
             "auth_aes128_sha1": AuthAES128, "auth_chain_a": AuthChain, "auth_chain_b": AuthChain}


# ---- the node -------------------------------------------------------------------------------------------------

def parse_addr(b):
    """(host, port, length) of the SOCKS address b starts with, or None while incomplete."""
    if not b:
        return None
    t = b[0] & 7
    if t == 1:
        if len(b) < 7:
            return None
        return str(ipaddress.IPv4Address(b[1:5])), struct.unpack(">H", b[5:7])[0], 7
    if t == 4:
        if len(b) < 19:
            return None
        return str(ipaddress.IPv6Address(b[1:17])), struct.unpack(">H", b[17:19])[0], 19
    if t == 3:
        if len(b) < 2 or len(b) < 4 + b[1]:
            return None
        return b[2:2 + b[1]].decode(), struct.unpack(">H", b[2 + b[1]:4 + b[1]])[0], 4 + b[1]
    raise Refused("address type %d" % t)


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Node:
    def __init__(self, args):
        self.args = args
        self.fault = args.fault
        keylen = CIPHERS[args.cipher][0]
        self.key = kdf(args.password.encode(), keylen)
        self.lock = threading.Lock()

    def log(self, line):
        with self.lock, open(self.args.log, "a") as f:
            f.write(line + "\n")

    @staticmethod
    def drain(sock):
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass

    def serve_tcp(self, sock):
        up = None
        if self.fault == "frame-split":
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            obfs = OBFS[self.args.obfs](sock, self)
            cipher = StreamCipher(self.args.cipher, self.key)
            proto = PROTOCOLS[self.args.protocol](self, cipher)
            plain = b""
            while True:
                data = obfs.read()
                if data is None:
                    continue
                if not data:
                    return
                plain += proto.feed(cipher.decrypt(data))
                addr = parse_addr(plain)
                if addr:
                    break
            host, port, n = addr
            if not loopback(host):
                raise Refused("destination %s" % host)
            self.log("tcp %s:%d" % (host, port))
            up = socket.create_connection((host, port), timeout=10)
            up.settimeout(None)
            if plain[n:]:
                up.sendall(plain[n:])

            def down():
                try:
                    while True:
                        d = up.recv(65536)
                        if not d:
                            break
                        out = cipher.encrypt(proto.encode(d))
                        if self.fault == "frame-split":
                            for i in range(len(out)):
                                obfs.write(out[i:i + 1])
                        else:
                            obfs.write(out)
                        if self.fault == "bad-length":
                            time.sleep(0.3)
                            obfs.write(cipher.encrypt(RAW_MARK))
                            break
                except OSError:
                    pass
                try:
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            t = threading.Thread(target=down, daemon=True)
            t.start()
            while True:
                data = obfs.read()
                if not data:
                    break
                up.sendall(proto.feed(cipher.decrypt(data)))
            up.shutdown(socket.SHUT_WR)
            t.join()
        except Refused as e:
            self.log("refused %s" % e)
        except (OSError, struct.error, ValueError, IndexError) as e:
            self.log("refused %s" % e)
        finally:
            if up:
                up.close()
            sock.close()

    def serve_udp(self, udp, pkt, peer):
        try:
            cipher = StreamCipher(self.args.cipher, self.key)
            proto = PROTOCOLS[self.args.protocol](self, cipher)
            data = proto.open_packet(cipher.open_packet(pkt))
            host, port, n = parse_addr(data) or (None, 0, 0)
            if host is None or not loopback(host):
                raise Refused("udp destination %s" % host)
            self.log("udp %s:%d %d" % (host, port, len(data) - n))
            fam = socket.AF_INET6 if ":" in host else socket.AF_INET
            with socket.socket(fam, socket.SOCK_DGRAM) as s:
                s.settimeout(3)
                s.sendto(data[n:], (host, port))
                reply, src = s.recvfrom(65536)
            if self.fault == "udp-domain":
                head = b"\x03\x09localhost" + struct.pack(">H", src[1])
            elif fam == socket.AF_INET:
                head = b"\x01" + socket.inet_pton(fam, src[0]) + struct.pack(">H", src[1])
            else:
                head = b"\x04" + socket.inet_pton(fam, src[0]) + struct.pack(">H", src[1])
            udp.sendto(cipher.seal_packet(proto.seal_packet(head + reply)), peer)
        except (Refused, OSError, struct.error, ValueError, IndexError) as e:
            self.log("refused %s" % e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", default="/dev/null")
    ap.add_argument("--password", required=True)
    ap.add_argument("--cipher", default="none", choices=sorted(CIPHERS))
    ap.add_argument("--obfs", default="plain", choices=sorted(OBFS))
    ap.add_argument("--protocol", default="origin", choices=sorted(PROTOCOLS))
    ap.add_argument("--protocol-param", default="")
    ap.add_argument("--fault", default="", choices=[""] + sorted(FAULTS))
    args = ap.parse_args()
    node = Node(args)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", args.port))
    tcp.listen(64)
    port = tcp.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))

    def udp_loop():
        while True:
            pkt, peer = udp.recvfrom(65536)
            threading.Thread(target=node.serve_udp, args=(udp, pkt, peer), daemon=True).start()

    threading.Thread(target=udp_loop, daemon=True).start()
    print("READY %d" % port, flush=True)
    while True:
        c, _ = tcp.accept()
        threading.Thread(target=node.serve_tcp, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An independent Shadowsocks node for tests: the 2022 methods (TCP and UDP, with one identity key; the
ChaCha8 one with its own 8-round ChaCha, which no Python library has), aes-128-gcm and chacha8-ietf-poly1305, UDP-over-TCP versions 1 and 2, relaying to loopback only.

Prints "READY <port>" once it listens on TCP and UDP. Each request is logged to --log as "tcp <destination>",
"uot <version> connect=<0|1> <destination>", "uot-packet <destination> <length>" or "udp <destination> <length>";
refused requests as "refused <reason>". --fault makes every reply wrong in one chosen way.
"""
import argparse
import base64
import ipaddress
import os
import secrets
import socket
import struct
import subprocess
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.poly1305 import Poly1305
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)

class InvalidTag(Exception):
    pass


def _chacha_block(state, rounds):
    x = list(state)
    m = 0xFFFFFFFF

    def q(a, b, c, d):
        x[a] = (x[a] + x[b]) & m; x[d] ^= x[a]; x[d] = ((x[d] << 16) | (x[d] >> 16)) & m
        x[c] = (x[c] + x[d]) & m; x[b] ^= x[c]; x[b] = ((x[b] << 12) | (x[b] >> 20)) & m
        x[a] = (x[a] + x[b]) & m; x[d] ^= x[a]; x[d] = ((x[d] << 8) | (x[d] >> 24)) & m
        x[c] = (x[c] + x[d]) & m; x[b] ^= x[c]; x[b] = ((x[b] << 7) | (x[b] >> 25)) & m
    for _ in range(rounds // 2):
        q(0, 4, 8, 12); q(1, 5, 9, 13); q(2, 6, 10, 14); q(3, 7, 11, 15)
        q(0, 5, 10, 15); q(1, 6, 11, 12); q(2, 7, 8, 13); q(3, 4, 9, 14)
    return x


def _chacha_state(key, counter, nonce12):
    return [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(struct.unpack("<8I", key)) + \
        [counter] + list(struct.unpack("<3I", nonce12))


def chacha_xor(key, nonce12, counter, data, rounds):
    out = bytearray()
    for at in range(0, len(data), 64):
        st = _chacha_state(key, counter + at // 64, nonce12)
        ks = struct.pack("<16I", *[(a + b) & 0xFFFFFFFF for a, b in zip(_chacha_block(st, rounds), st)])
        out += bytes(c ^ k for c, k in zip(data[at:at + 64], ks))
    return bytes(out)


def hchacha(key, nonce16, rounds):
    x = _chacha_block(_chacha_state(key, struct.unpack("<I", nonce16[:4])[0], nonce16[4:]), rounds)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))


class ChaCha8Poly1305:
    """RFC 8439's AEAD over 8-round ChaCha; with a 24-byte nonce the extended form (HChaCha of 8 rounds)."""
    ROUNDS = 8

    def __init__(self, key):
        self.key = key

    def _keys(self, nonce):
        if len(nonce) == 24:
            return hchacha(self.key, nonce[:16], self.ROUNDS), b"\0\0\0\0" + nonce[16:]
        return self.key, nonce

    def _tag(self, key, nonce, ct, aad):
        aad = aad or b""
        mac = Poly1305(chacha_xor(key, nonce, 0, b"\0" * 32, self.ROUNDS))
        mac.update(aad + b"\0" * (-len(aad) % 16) + ct + b"\0" * (-len(ct) % 16) + struct.pack("<QQ", len(aad), len(ct)))
        return mac.finalize()

    def encrypt(self, nonce, data, aad):
        key, n12 = self._keys(nonce)
        ct = chacha_xor(key, n12, 1, data, self.ROUNDS)
        return ct + self._tag(key, n12, ct, aad)

    def decrypt(self, nonce, data, aad):
        key, n12 = self._keys(nonce)
        ct, tag = data[:-TAG], data[-TAG:]
        if len(data) < TAG or not secrets.compare_digest(self._tag(key, n12, ct, aad), tag):
            raise InvalidTag()
        return chacha_xor(key, n12, 1, ct, self.ROUNDS)


METHODS = {
    "2022-blake3-aes-128-gcm": (16, AESGCM, True),
    "2022-blake3-aes-256-gcm": (32, AESGCM, True),
    "2022-blake3-aes-128-ccm": (16, AESCCM, True),
    "2022-blake3-aes-256-ccm": (32, AESCCM, True),
    "2022-blake3-chacha20-poly1305": (32, ChaCha20Poly1305, False),
    "2022-blake3-chacha8-poly1305": (32, ChaCha8Poly1305, False),
    "aes-128-gcm": (16, AESGCM, None),
    "chacha8-ietf-poly1305": (32, ChaCha8Poly1305, None),
}
FAULTS = ("", "wrong-salt", "old-time", "bad-tag", "wrong-session")
UOT_V1 = "sp.udp-over-tcp.arpa"
UOT_V2 = "sp.v2.udp-over-tcp.arpa"
TAG = 16


class Refused(Exception):
    pass


_b3cache = {}
_b3lock = threading.Lock()


def b3(data, length, context=None):
    """BLAKE3 by b3sum: the plain hash, or key derivation with the context."""
    key = (data, length, context)
    with _b3lock:
        if key in _b3cache:
            return _b3cache[key]
    args = ["b3sum", "--raw", "--length", str(length)]
    if context is not None:
        args += ["--derive-key", context]
    out = subprocess.run(args, input=data, capture_output=True, check=True).stdout
    with _b3lock:
        _b3cache[key] = out
    return out


def aes_block(key, block, decrypt=False):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(block) + op.finalize()


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        d = s.recv(n - len(buf))
        if not d:
            raise EOFError
        buf += d
    return buf


def socks_addr(host, port):
    try:
        ip = ipaddress.ip_address(host)
        return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed + struct.pack(">H", port)
    except ValueError:
        h = host.encode()
        return b"\x03" + bytes([len(h)]) + h + struct.pack(">H", port)


def parse_socks(b, off=0):
    t = b[off]
    if t == 1:
        return str(ipaddress.ip_address(b[off + 1:off + 5])), struct.unpack(">H", b[off + 5:off + 7])[0], off + 7
    if t == 4:
        return str(ipaddress.ip_address(b[off + 1:off + 17])), struct.unpack(">H", b[off + 17:off + 19])[0], off + 19
    if t == 3:
        n = b[off + 1]
        return b[off + 2:off + 2 + n].decode(), struct.unpack(">H", b[off + 2 + n:off + 4 + n])[0], off + 4 + n
    raise Refused("address type %d" % t)


def uot_addr(host, port):
    ip = ipaddress.ip_address(host)
    return (b"\x00" if ip.version == 4 else b"\x01") + ip.packed + struct.pack(">H", port)


def read_uot_addr(s):
    t = recv_exact(s, 1)[0]
    if t == 0:
        return str(ipaddress.ip_address(recv_exact(s, 4))), struct.unpack(">H", recv_exact(s, 2))[0]
    if t == 1:
        return str(ipaddress.ip_address(recv_exact(s, 16))), struct.unpack(">H", recv_exact(s, 2))[0]
    if t == 2:
        n = recv_exact(s, 1)[0]
        return recv_exact(s, n).decode(), struct.unpack(">H", recv_exact(s, 2))[0]
    raise Refused("uot address type %d" % t)


def loopback(host):
    if host == "localhost":
        return "127.0.0.1"
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise Refused("not a loopback target: " + host)


class Node:
    def __init__(self, a):
        self.method = a.method
        self.key_len, self.aead, self.aes = METHODS[a.method]
        self.psk = base64.b64decode(a.password) if self.aes is not None else self.kdf(a.password, self.key_len)
        self.ipsk = base64.b64decode(a.identity) if a.identity else None
        self.fault = a.fault
        self.log_path = a.log
        self.log_lock = threading.Lock()

    @staticmethod
    def kdf(password, n):
        import hashlib
        out, prev = b"", b""
        while len(out) < n:
            prev = hashlib.md5(prev + password.encode()).digest()
            out += prev
        return out[:n]

    def log(self, line):
        if self.log_path:
            with self.log_lock, open(self.log_path, "a") as f:
                f.write(line + "\n")

    def now(self):
        return int(time.time()) - (100 if self.fault == "old-time" else 0)

    def subkey(self, psk, salt):
        if self.aes is None:
            return HKDF(algorithm=hashes.SHA1(), length=self.key_len, salt=salt, info=b"ss-subkey").derive(psk)
        return b3(psk + salt, self.key_len, "shadowsocks 2022 session subkey")

    # TCP: a stream reader and writer with a counting nonce.
    class Dir:
        def __init__(self, aead_cls, key):
            self.a = aead_cls(key)
            self.n = 0

        def nonce(self):
            v = self.n.to_bytes(12, "little")
            self.n += 1
            return v

        def seal(self, data):
            return self.a.encrypt(self.nonce(), data, None)

        def open(self, data):
            return self.a.decrypt(self.nonce(), data, None)

    def tcp(self, s):
        try:
            self.tcp_session(s)
        except (EOFError, ConnectionError, OSError):
            pass
        except Refused as e:
            self.log("refused " + str(e))
        except Exception as e:  # an authentication failure, a bad header
            self.log("refused " + type(e).__name__)
        finally:
            # A close alone sends no FIN while the upstream thread still sits in recv on s.
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def tcp_session(self, s):
        salt = recv_exact(s, self.key_len)
        psk = self.psk
        if self.ipsk:
            eih = recv_exact(s, 16)
            sub = b3(self.ipsk + salt, self.key_len, "shadowsocks 2022 identity subkey")
            if aes_block(sub, eih, True) != b3(self.psk, 16):
                raise Refused("unknown identity")
        r = self.Dir(self.aead, self.subkey(psk, salt))
        first = b""
        if self.aes is None:
            n = struct.unpack(">H", r.open(recv_exact(s, 2 + TAG)))[0] & 0x3FFF
            head = r.open(recv_exact(s, n + TAG))
            host, port, off = parse_socks(head)
            first = head[off:]
        else:
            fixed = r.open(recv_exact(s, 11 + TAG))
            if fixed[0] != 0:
                raise Refused("request type")
            if abs(struct.unpack(">Q", fixed[1:9])[0] - int(time.time())) > 30:
                raise Refused("timestamp")
            var = r.open(recv_exact(s, struct.unpack(">H", fixed[9:11])[0] + TAG))
            host, port, off = parse_socks(var)
            pad = struct.unpack(">H", var[off:off + 2])[0]
            first = var[off + 2 + pad:]
            if pad == 0 and not first:
                raise Refused("neither payload nor padding")
        w = Responder(self, s, salt, psk)

        def read_chunk():
            if self.aes is None:
                n = struct.unpack(">H", r.open(recv_exact(s, 2 + TAG)))[0] & 0x3FFF
            else:
                n = struct.unpack(">H", r.open(recv_exact(s, 2 + TAG)))[0]
            return r.open(recv_exact(s, n + TAG))

        if host in (UOT_V1, UOT_V2):
            self.uot(s, host == UOT_V2, first, read_chunk, w)
            return
        target = socket.create_connection((loopback(host), port))
        self.log("tcp %s:%d" % (host, port))
        if first:
            target.sendall(first)

        def up():
            try:
                while True:
                    target.sendall(read_chunk())
            except EOFError:
                pass
            except Exception as e:
                self.log("refused upstream " + type(e).__name__)
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=up, daemon=True).start()
        while True:
            d = target.recv(16384)
            if not d:
                break
            w.send(d)
        target.close()

    def uot(self, s, v2, first, read_chunk, w):
        buf = bytearray(first)

        class feed:
            @staticmethod
            def recv(n):
                while not buf:
                    buf.extend(read_chunk())
                out = bytes(buf[:n])
                del buf[:n]
                return out

        connect = False
        dest = None
        if v2:
            connect = recv_exact(feed, 1)[0] == 1
            t = recv_exact(feed, 1)[0]
            if t == 1:
                host = str(ipaddress.ip_address(recv_exact(feed, 4)))
            elif t == 4:
                host = str(ipaddress.ip_address(recv_exact(feed, 16)))
            elif t == 3:
                host = recv_exact(feed, recv_exact(feed, 1)[0]).decode()
            else:
                raise Refused("uot request address type %d" % t)
            dest = (host, struct.unpack(">H", recv_exact(feed, 2))[0])
        self.log("uot %d connect=%d %s" % (2 if v2 else 1, 1 if connect else 0,
                                            "%s:%d" % dest if dest else "-"))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))

        def back():
            while True:
                try:
                    data, src = udp.recvfrom(65535)
                except OSError:
                    return
                frame = struct.pack(">H", len(data)) + data
                if not connect:
                    frame = uot_addr(*src) + frame
                w.send(frame)

        threading.Thread(target=back, daemon=True).start()
        try:
            while True:
                if connect:
                    to = dest
                else:
                    to = read_uot_addr(feed)
                n = struct.unpack(">H", recv_exact(feed, 2))[0]
                data = recv_exact(feed, n)
                self.log("uot-packet %s:%d %d" % (to[0], to[1], n))
                udp.sendto(data, (loopback(to[0]), to[1]))
        finally:
            udp.close()

    # UDP
    def udp_loop(self, sock):
        sessions = {}
        while True:
            pkt, client = sock.recvfrom(65535)
            try:
                self.udp_packet(sock, pkt, client, sessions)
            except Refused as e:
                self.log("refused " + str(e))
            except Exception as e:
                self.log("refused " + type(e).__name__)

    def udp_packet(self, sock, pkt, client, sessions):
        if self.aes is None:
            salt = pkt[:self.key_len]
            plain = self.aead(self.subkey(self.psk, salt)).decrypt(b"\0" * 12, pkt[self.key_len:], None)
            host, port, off = parse_socks(plain)
            sid = client
            payload = plain[off:]
        elif self.aes:
            key0 = self.ipsk or self.psk
            header = aes_block(key0, pkt[:16], True)
            body = pkt[16:]
            if self.ipsk:
                eih = aes_block(self.ipsk, body[:16], True)
                if bytes(x ^ y for x, y in zip(eih, header)) != b3(self.psk, 16):
                    raise Refused("unknown identity")
                body = body[16:]
            sid = header[:8]
            plain = self.aead(self.subkey(self.psk, sid)).decrypt(header[4:16], body, None)
        else:
            plain = ChaChaUDP.open(self.aead, self.psk, pkt)
            sid = plain[:8]
            plain = plain[16:]
        if self.aes is not None:
            if plain[0] != 0 or abs(struct.unpack(">Q", plain[1:9])[0] - int(time.time())) > 30:
                raise Refused("udp header")
            pad = struct.unpack(">H", plain[9:11])[0]
            host, port, off = parse_socks(plain, 11 + pad)
            payload = plain[off:]
        self.log("udp %s:%d %d" % (host, port, len(payload)))
        sess = sessions.get(sid)
        if sess is None:
            sess = UDPSession(self, sock, sid)
            sessions[sid] = sess
        sess.client = client
        sess.out.sendto(payload, (loopback(host), port))


class ChaChaUDP:
    """The extended-nonce packets of the ChaCha methods, keyed with the PSK."""
    @staticmethod
    def open(aead, psk, pkt):
        if aead is ChaCha8Poly1305:
            return ChaCha8Poly1305(psk).decrypt(pkt[:24], pkt[24:], None)
        return crypto_aead_xchacha20poly1305_ietf_decrypt(pkt[24:], None, pkt[:24], psk)

    @staticmethod
    def seal(aead, psk, plain):
        nonce = os.urandom(24)
        if aead is ChaCha8Poly1305:
            return nonce + ChaCha8Poly1305(psk).encrypt(nonce, plain, None)
        return nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(plain, None, nonce, psk)


class UDPSession:
    def __init__(self, node, sock, client_sid):
        self.node, self.sock, self.client_sid = node, sock, client_sid
        self.sid = os.urandom(8)
        self.pid = 0
        self.client = None
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out.bind(("127.0.0.1", 0))
        threading.Thread(target=self.back, daemon=True).start()

    def back(self):
        n = self.node
        while True:
            data, src = self.out.recvfrom(65535)
            addr = socks_addr(*src)
            if n.aes is None:
                salt = os.urandom(n.key_len)
                pkt = salt + n.aead(n.subkey(n.psk, salt)).encrypt(b"\0" * 12, addr + data, None)
            else:
                echoed = os.urandom(8) if n.fault == "wrong-session" else self.client_sid
                main = b"\x01" + struct.pack(">Q", n.now()) + echoed + b"\0\0" + addr + data
                header = self.sid + struct.pack(">Q", self.pid)
                self.pid += 1
                if n.aes:
                    body = n.aead(n.subkey(n.psk, self.sid)).encrypt(header[4:16], main, None)
                    pkt = aes_block(n.psk, header) + body
                else:
                    pkt = ChaChaUDP.seal(n.aead, n.psk, header + main)
                if n.fault == "bad-tag":
                    pkt = pkt[:-1] + bytes([pkt[-1] ^ 1])
            self.sock.sendto(pkt, self.client)


class Responder:
    """The response stream: salt and header with the first payload, then chunks."""

    def __init__(self, node, s, req_salt, psk):
        self.node, self.s, self.req_salt, self.psk = node, s, req_salt, psk
        self.w = None
        self.lock = threading.Lock()

    def send(self, data):
        n = self.node
        with self.lock:
            out = b""
            if self.w is None:
                salt = os.urandom(n.key_len)
                self.w = Node.Dir(n.aead, n.subkey(self.psk, salt))
                out = salt
                if n.aes is not None:
                    echoed = os.urandom(n.key_len) if n.fault == "wrong-salt" else self.req_salt
                    first, data = data[:0xFFFF], data[0xFFFF:]
                    out += self.w.seal(b"\x01" + struct.pack(">Q", n.now()) + echoed + struct.pack(">H", len(first)))
                    out += self.w.seal(first)
            limit = 0x3FFF if n.aes is None else 0xFFFF
            while data:
                piece, data = data[:limit], data[limit:]
                out += self.w.seal(struct.pack(">H", len(piece))) + self.w.seal(piece)
            if n.fault == "bad-tag" and out:
                out = out[:-1] + bytes([out[-1] ^ 1])
            self.s.sendall(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--method", required=True, choices=sorted(METHODS))
    p.add_argument("--password", required=True, help="the user key (base64), or the password of a classic method")
    p.add_argument("--identity", default="", help="the node's identity key (base64): expect one identity header")
    p.add_argument("--fault", default="", choices=FAULTS)
    p.add_argument("--log", default="")
    a = p.parse_args()
    node = Node(a)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", a.port))
    tcp.listen(64)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", a.port))
    threading.Thread(target=node.udp_loop, args=(udp,), daemon=True).start()
    print("READY %d" % a.port, flush=True)
    while True:
        c, _ = tcp.accept()
        threading.Thread(target=node.tcp, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()

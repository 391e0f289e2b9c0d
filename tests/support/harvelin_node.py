#!/usr/bin/python3
"""An independent harvelin node for tests: key exchange, request check, TCP and UDP relay to loopback only.

Prints "READY <port> <public key, base64>" once it listens. Every request it reads is logged to --log as
"request <length> <command> <destination>". --fault makes it misbehave in one chosen way.
"""
import argparse
import base64
import hashlib
import ipaddress
import os
import secrets
import socket
import ssl
import struct
import sys
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt,
                           crypto_aead_xchacha20poly1305_ietf_encrypt)

INFO = b"anytls-native-v1\x00"
MAX_PAYLOAD = 16382
FAULTS = ("", "silent", "reply-64", "reply-66", "reply-02", "wrong-direction", "wrong-context", "zero-ephemeral",
          "close-after-flight")


class RecordError(Exception):
    pass


def sha256(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p)
    return h.digest()


def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class State:
    def __init__(self, length_key, body_key):
        self.length_key = length_key
        self.body_key = body_key
        self.seq = 0

    def nonce(self):
        return b"\x00" * 16 + struct.pack(">Q", self.seq)

    def seal(self, payload, ad=b"", padding=None):
        if padding is None:
            padding = secrets.randbelow(33)
        inner = struct.pack(">H", len(payload)) + payload + os.urandom(padding)
        header = crypto_aead_xchacha20poly1305_ietf_encrypt(struct.pack(">H", len(inner) + 16), ad, self.nonce(),
                                                            self.length_key)
        body = crypto_aead_xchacha20poly1305_ietf_encrypt(inner, ad + header, self.nonce(), self.body_key)
        self.seq += 1
        return header + body

    def read(self, sock, ad=b""):
        header = read_exact(sock, 18)
        if header is None:
            return None
        try:
            length = crypto_aead_xchacha20poly1305_ietf_decrypt(header, ad, self.nonce(), self.length_key)
        except Exception:
            raise RecordError("bad header")
        (body_len,) = struct.unpack(">H", length)
        if body_len < 18 or body_len > 16656:
            raise RecordError("bad length")
        body = read_exact(sock, body_len)
        if body is None:
            raise RecordError("end inside a record")
        try:
            inner = crypto_aead_xchacha20poly1305_ietf_decrypt(body, ad + header, self.nonce(), self.body_key)
        except Exception:
            raise RecordError("bad body")
        (n,) = struct.unpack(">H", inner[:2])
        if n > MAX_PAYLOAD or n > len(inner) - 2 or len(inner) - 2 - n > 256:
            raise RecordError("bad inner length")
        self.seq += 1
        return inner[2:2 + n]


def derive(ikm, salt, label):
    okm = HKDF(algorithm=hashes.SHA256(), length=128, salt=salt, info=INFO + label).derive(ikm)
    keys = [okm[i * 32:(i + 1) * 32] for i in range(4)]
    return State(keys[0], keys[1]), State(keys[2], keys[3])


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            if data:
                raise RecordError("unexpected end")
            return None
        data += chunk
    return data


class Stream:
    """Plain bytes over the record layer."""

    def __init__(self, sock, reader, writer):
        self.sock, self.reader, self.writer = sock, reader, writer
        self.buf = b""
        self.wlock = threading.Lock()

    def recv_some(self):
        while not self.buf:
            p = self.reader.read(self.sock)
            if p is None:
                return b""
            self.buf = p
        out, self.buf = self.buf, b""
        return out

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            if not self.buf:
                p = self.reader.read(self.sock)
                if p is None:
                    raise RecordError("end of stream")
                self.buf = p
            take = min(n - len(out), len(self.buf))
            out += self.buf[:take]
            self.buf = self.buf[take:]
        return out

    def send(self, data):
        with self.wlock:
            for i in range(0, max(len(data), 1), MAX_PAYLOAD):
                self.sock.sendall(self.writer.seal(data[i:i + MAX_PAYLOAD]))


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def read_socks_addr(s):
    t = s.read_exact(1)[0]
    if t == 1:
        host = socket.inet_ntop(socket.AF_INET, s.read_exact(4))
    elif t == 4:
        host = socket.inet_ntop(socket.AF_INET6, s.read_exact(16))
    elif t == 3:
        host = s.read_exact(s.read_exact(1)[0]).decode()
    else:
        raise RecordError("bad address type")
    (port,) = struct.unpack(">H", s.read_exact(2))
    return host, port


def parse_socks_addr(b):
    t = b[0]
    if t == 1:
        return socket.inet_ntop(socket.AF_INET, b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if t == 4:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], 19
    if t == 3:
        n = b[1]
        return b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0], 4 + n
    raise RecordError("bad address type")


class Node:
    def __init__(self, args):
        self.args = args
        self.key = X25519PrivateKey.from_private_bytes(bytes.fromhex(args.private_key)) if args.private_key \
            else X25519PrivateKey.generate()
        self.digest = sha256(args.password.encode())
        self.log_lock = threading.Lock()
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.cert, args.key)

    def log(self, line):
        if not self.args.log:
            return
        with self.log_lock, open(self.args.log, "a") as f:
            f.write(line + "\n")

    def handshake(self, sock):
        fault = self.args.fault
        header = read_exact(sock, 64)
        if header is None:
            return None
        client_eph = X25519PublicKey.from_public_bytes(header[:32])
        static = self.key.exchange(client_eph)
        hs_a, _ = derive(static, header[32:], b"handshake")
        flight_start = b""
        # The flight record, kept raw for the digest.
        rec_header = read_exact(sock, 18)
        length = crypto_aead_xchacha20poly1305_ietf_decrypt(rec_header, header, hs_a.nonce(), hs_a.length_key)
        body = read_exact(sock, struct.unpack(">H", length)[0])
        inner = crypto_aead_xchacha20poly1305_ietf_decrypt(body, header + rec_header, hs_a.nonce(), hs_a.body_key)
        (n,) = struct.unpack(">H", inner[:2])
        if n != 33 or inner[2] != 1:
            raise RecordError("bad flight")
        self.log("flight %d" % (64 + 18 + len(body)))
        if fault == "silent":
            threading.Event().wait(30)
            return None
        if fault == "close-after-flight":
            return None
        flight_digest = sha256(header, flight_start, rec_header, body)
        node_random = os.urandom(32)
        rctx = flight_digest + node_random
        rdigest = sha256(rctx)
        resp_a, resp_b = derive(static, rdigest, b"response")
        eph = X25519PrivateKey.generate()
        eph_pub = b"\x00" * 32 if fault == "zero-ephemeral" else raw(eph.public_key())
        payload = b"\x01" + eph_pub + os.urandom(32)
        if fault == "reply-64":
            payload = payload[:64]
        elif fault == "reply-66":
            payload = payload + b"\x00"
        elif fault == "reply-02":
            payload = b"\x02" + payload[1:]
        sealer = resp_a if fault == "wrong-direction" else resp_b
        ad = os.urandom(64) if fault == "wrong-context" else rctx
        sock.sendall(node_random + sealer.seal(payload, ad, padding=secrets.randbelow(257)))
        if fault in ("reply-64", "reply-66", "reply-02", "wrong-direction", "wrong-context", "zero-ephemeral"):
            threading.Event().wait(2)
            return None
        eph_secret = eph.exchange(client_eph)
        salt = sha256(rdigest, payload)
        ta, tb = derive(static + eph_secret, salt, b"traffic")
        return Stream(sock, ta, tb)

    def serve(self, sock):
        try:
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_side=True)
            s = self.handshake(sock)
            if s is None:
                return
            req = s.reader.read(sock)
            if req is None:
                return
            if len(req) < 34 or req[0] != 2 or req[2:34] != self.digest:
                self.log("refused %d" % len(req))
                return
            cmd = req[1]
            if cmd == 1:
                host, port, _ = parse_socks_addr(req[34:])
                self.log("request %d %d %s:%d" % (len(req), cmd, host, port))
                if not loopback(host):
                    return
                self.relay_tcp(s, host, port)
            elif cmd == 2:
                self.log("request %d %d" % (len(req), cmd))
                self.relay_udp(s)
        except (RecordError, OSError, ValueError, ssl.SSLError) as e:
            self.log("error %s" % e)
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def relay_tcp(self, s, host, port):
        up = socket.create_connection((host, port), timeout=10)
        up.settimeout(None)

        def down():
            try:
                while True:
                    b = up.recv(65536)
                    if not b:
                        break
                    s.send(b)
            except OSError:
                pass
            finally:
                try:
                    s.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=down, daemon=True)
        t.start()
        try:
            while True:
                b = s.recv_some()
                if not b:
                    break
                up.sendall(b)
            up.shutdown(socket.SHUT_WR)
        except (OSError, RecordError):
            pass
        t.join(30)
        up.close()

    def relay_udp(self, s):
        connect = s.read_exact(1)[0]
        initial = read_socks_addr(s)
        self.log("uot connect=%d initial=%s:%d" % (connect, initial[0], initial[1]))
        udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        udp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        udp.bind(("::", 0))

        def down():
            try:
                while True:
                    data, src = udp.recvfrom(65535)
                    host = src[0]
                    if host.startswith("::ffff:"):
                        host = host[7:]
                    ip = ipaddress.ip_address(host)
                    addr = (b"\x00" + ip.packed) if ip.version == 4 else (b"\x01" + ip.packed)
                    s.send(addr + struct.pack(">HH", src[1], len(data)) + data)
            except OSError:
                pass

        threading.Thread(target=down, daemon=True).start()
        try:
            while True:
                t = s.read_exact(1)[0]
                if t == 0:
                    host = socket.inet_ntop(socket.AF_INET, s.read_exact(4))
                elif t == 1:
                    host = socket.inet_ntop(socket.AF_INET6, s.read_exact(16))
                elif t == 2:
                    host = s.read_exact(s.read_exact(1)[0]).decode()
                else:
                    raise RecordError("bad packet address")
                port, n = struct.unpack(">HH", s.read_exact(4))
                data = s.read_exact(n)
                self.log("packet %s:%d %d" % (host, port, n))
                if not loopback(host):
                    continue
                if host == "localhost":
                    host = "127.0.0.1"
                target = ("::ffff:" + host) if ":" not in host else host
                udp.sendto(data, (target, port))
        finally:
            udp.close()

    def run(self):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.args.port))
        ls.listen(64)
        pub = base64.b64encode(raw(self.key.public_key())).decode()
        print("READY %d %s" % (ls.getsockname()[1], pub), flush=True)
        while True:
            c, _ = ls.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--password", required=True)
    p.add_argument("--private-key", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--log", default="")
    p.add_argument("--fault", default="", choices=FAULTS)
    args = p.parse_args()
    Node(args).run()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A restls server for tests, written from the protocol's published description (TLS 1.3 and TLS 1.2).

Each connection accepted on 127.0.0.1:--port is relayed to the real TLS server on 127.0.0.1:--real (a loopback
`openssl s_server` or `gnutls-serv`). TLS 1.3: the client is authenticated by its session id (BLAKE3 keyed hash of
its key shares and PSK identities under the password's secret) and gets the first encrypted record after the
server's change_cipher_spec masked with KH(ServerRandom)[0..16]. TLS 1.2: the curve comes from the real server's
ServerKeyExchange, the client's ClientKeyExchange point is checked against that curve's slot of the session id, and
the real server's Finished is masked (after its explicit nonce when that is 0 under AES-GCM: "parrot" mode); a
session the real server resumes by the client's ticket is checked by the session id's ticket slot instead, and the
client's Finished (which then comes last) is remembered. Anyone else gets a transparent relay. After the client's
change_cipher_spec and Finished (relayed; remembered for TLS 1.3), the next record must be a valid restls record:
from then on the client's records are checked and unmasked (with the explicit nonce counter + 1 under TLS 1.2
AES-GCM) and their data goes to --forward, the forward target's bytes come back in restls records shaped by --script,
Response commands are honoured both ways (owed replies carry the data that waits), and records the real server
still sends are relayed and counted (renumbered in parrot mode).
With --await-replies the server sends nothing, not even replies it owes, until the client sent all the replies its
Response commands asked for: a client that holds owed replies back stalls.

--log gets "hello <hex>" (with --log-hello), "tls12 suite <hex> curve <n> parrot <0|1>", "auth ok" ("auth ok
resumed" for a TLS 1.2 session resumed by its ticket, checked by the session id's ticket slot), "auth failed",
"record <n> <len> cmd <c>" per client record, "send <n> data <len> pad <len> cmd <c>" per record sent (with
" reply queued <bytes>" for a reply the client asked for and the forward data waiting then), "bad record", "closed"
when the client ends its connection and "error <text>". Prints "READY <port>" once it listens.
"""
import argparse
import hmac
import os
import random
import socket
import struct
import threading

LOG_LOCK = threading.Lock()
LOG = ""


def log(line):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


# ---- BLAKE3 (keyed hash and key derivation), after BLAKE3's reference code ---------------------------------------

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT, KEYED_HASH, DERIVE_KEY_CONTEXT, DERIVE_KEY_MATERIAL = 1, 2, 4, 8, 16, 32, 64
M32 = 0xFFFFFFFF


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    s[d] = ((s[d] ^ s[a]) >> 16 | (s[d] ^ s[a]) << 16) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] = ((s[b] ^ s[c]) >> 12 | (s[b] ^ s[c]) << 20) & M32
    s[a] = (s[a] + s[b] + y) & M32
    s[d] = ((s[d] ^ s[a]) >> 8 | (s[d] ^ s[a]) << 24) & M32
    s[c] = (s[c] + s[d]) & M32
    s[b] = ((s[b] ^ s[c]) >> 7 | (s[b] ^ s[c]) << 25) & M32


def _compress(cv, block, counter, blen, flags):
    m = [int.from_bytes(block[i * 4:i * 4 + 4], "little") for i in range(16)]
    s = list(cv) + IV[:4] + [counter & M32, (counter >> 32) & M32, blen, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1]); _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5]); _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9]); _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13]); _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[PERM[i]] for i in range(16)]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


def _words(b):
    return [int.from_bytes(b[i * 4:i * 4 + 4], "little") for i in range(len(b) // 4)]


def _hash(data, key_words, flags, out_len=32):
    # Chunks of 1024 bytes, each to a chaining value, merged in a tree.
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)] or [b""]
    stack = []

    def chunk_output(ch, idx):
        cv = key_words
        blocks = [ch[i:i + 64] for i in range(0, len(ch), 64)] or [b""]
        for j, blk in enumerate(blocks):
            f = flags
            if j == 0:
                f |= CHUNK_START
            if j == len(blocks) - 1:
                f |= CHUNK_END
                return cv, blk.ljust(64, b"\0"), idx, len(blk), f
            cv = _compress(cv, blk, idx, 64, f)[:8]

    outputs = []
    for i, ch in enumerate(chunks):
        outputs.append(chunk_output(ch, i))
    # Tree: combine left to right as BLAKE3's stack does.
    nodes = outputs
    while len(nodes) > 1:
        nxt = []
        for i in range(0, len(nodes) - 1, 2):
            l, r = nodes[i], nodes[i + 1]
            lcv = _compress(*l)[:8] if isinstance(l, tuple) else l
            rcv = _compress(*r)[:8] if isinstance(r, tuple) else r
            blk = b"".join(x.to_bytes(4, "little") for x in lcv + rcv)
            nxt.append((key_words, blk, 0, 64, flags | PARENT))
        if len(nodes) % 2:
            nxt.append(nodes[-1])
        nodes = nxt
    cv, blk, counter, blen, f = nodes[0]
    out = b""
    c = 0
    while len(out) < out_len:
        w = _compress(cv, blk, c, blen, f | ROOT)
        out += b"".join(x.to_bytes(4, "little") for x in w)
        c += 1
    return out[:out_len]


def keyed_hash(key, data, out_len=32):
    return _hash(data, _words(key), KEYED_HASH, out_len)


def derive_key(context, material, out_len=32):
    ck = _hash(context.encode(), IV, DERIVE_KEY_CONTEXT, 32)
    return _hash(material, _words(ck), DERIVE_KEY_MATERIAL, out_len)


def blake3_plain(data, out_len=32):
    return _hash(data, IV, 0, out_len)


# ---- TLS records ---------------------------------------------------------------------------------------

HANDSHAKE, CCS, ALERT, APPDATA = 22, 20, 21, 23
HRR = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
DEFAULT_SCRIPT = "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200"


def read_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed")
        b += c
    return b


def read_record(s):
    h = read_exact(s, 5)
    return h + read_exact(s, struct.unpack(">H", h[3:5])[0])


def u16(b, i):
    return struct.unpack(">H", b[i:i + 2])[0]


def parse_client_hello(rec):
    """(session id, key_share bytes to hash, psk identities bytes, offers TLS 1.3, session ticket data)."""
    b = rec[5:]
    if rec[0] != HANDSHAKE or b[0] != 1:
        raise ValueError("no ClientHello")
    p = 4 + 2 + 32
    sid = b[p + 1:p + 1 + b[p]]
    p += 1 + b[p]
    p += 2 + u16(b, p)
    p += 1 + b[p]
    end = p + 2 + u16(b, p)
    p += 2
    shares, psk, tls13, ticket = b"", b"", False, b""
    while p + 4 <= end:
        t, n = u16(b, p), u16(b, p + 2)
        d = b[p + 4:p + 4 + n]
        p += 4 + n
        if t == 51:
            i = 2
            while i + 4 <= 2 + u16(d, 0):
                g, kl = d[i:i + 2], u16(d, i + 2)
                shares += g + d[i + 4:i + 4 + kl]
                i += 4 + kl
        elif t == 41:
            i, stop = 2, 2 + u16(d, 0)
            while i + 2 <= stop:
                il = u16(d, i)
                psk += d[i + 2:i + 2 + il]
                i += 2 + il + 4
        elif t == 43:
            tls13 = any(u16(d, 1 + 2 * k) == 0x0304 for k in range(d[0] // 2))
        elif t == 35:
            ticket = d
    return sid, shares, psk, tls13, ticket


def parse_server_hello(rec):
    """(server random, TLS 1.3, cipher suite, session id)."""
    b = rec[5:]
    if rec[0] != HANDSHAKE or b[0] != 2:
        raise ValueError("no ServerHello")
    rnd = b[6:38]
    p = 38
    sid = b[p + 1:p + 1 + b[p]]
    p += 1 + b[p]
    suite = u16(b, p)
    p += 2 + 1
    tls13 = False
    if p + 2 <= len(b):
        end = p + 2 + u16(b, p)
        p += 2
        while p + 4 <= end:
            t, n = u16(b, p), u16(b, p + 2)
            if t == 43 and n == 2 and u16(b, p + 4) == 0x0304:
                tls13 = True
            p += 4 + n
    return rnd, tls13, suite, sid


GCM12 = (0xC02F, 0xC02B, 0xC030, 0xC02C)
X25519, P256, P384 = 29, 23, 24


def session_id_slot(curve, has_ticket):
    """The session id bytes that commit to the client's key of this curve (TLS 1.2)."""
    slots = {X25519: (0, 8), P256: (8, 16), P384: (16, 24)} if has_ticket else \
        {X25519: (0, 11), P256: (11, 22), P384: (22, 32)}
    return slots.get(curve)


# ---- restls records ------------------------------------------------------------------------------------

def prefix(secret, server_random, c2s, counter):
    return server_random + (b"client-to-server" if c2s else b"server-to-client") + struct.pack(">Q", counter)


def seal(secret, server_random, c2s, counter, data, padding, cmd, client_finished=b"", nonce=False):
    body = data + os.urandom(padding)
    pre = prefix(secret, server_random, c2s, counter)
    mask = keyed_hash(secret, pre + body[:32])[:4]
    masked = struct.pack(">HH", len(data) ^ u16(mask, 0), cmd ^ u16(mask, 2))
    explicit = struct.pack(">Q", counter + 1) if nonce else b""
    header = bytes([APPDATA, 3, 3]) + struct.pack(">H", len(explicit) + 12 + len(body))
    auth = keyed_hash(secret, pre + client_finished + header + explicit + masked + body)[:8]
    return header + explicit + auth + masked + body


def open_record(secret, server_random, c2s, counter, rec, client_finished=b"", nonce=False):
    front = 13 if nonce else 5
    if rec[0] != APPDATA or len(rec) < front + 12:
        return None
    if nonce and rec[5:13] != struct.pack(">Q", counter + 1):
        return None
    body = rec[front + 12:]
    pre = prefix(secret, server_random, c2s, counter)
    auth = keyed_hash(secret, pre + client_finished + rec[:front] + rec[front + 8:front + 12] + body)[:8]
    if not hmac.compare_digest(auth, rec[front:front + 8]):
        return None
    mask = keyed_hash(secret, pre + body[:32])[:4]
    n, cmd = u16(rec, front + 8) ^ u16(mask, 0), u16(rec, front + 10) ^ u16(mask, 2)
    if n > len(body):
        return None
    return body[:n], cmd


def parse_script(text):
    out = []
    for item in text.replace(" ", "").split(","):
        if not item:
            continue
        resp = 0
        if "<" in item:
            item, r = item.split("<")
            resp = int(r)
        if "~" in item:
            a, b = item.split("~")
            out.append((int(a), int(b), True, resp))
        elif "?" in item:
            a, b = item.split("?")
            out.append((int(a) + random.randrange(int(b)), 0, False, resp))
        else:
            out.append((int(item), 0, False, resp))
    return out


class Conn:
    def __init__(self, client, real, args):
        self.client, self.real, self.args = client, real, args
        self.secret = derive_key("restls-traffic-key", args.password.encode())
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.s2c = 0
        self.c2s = 0
        self.phase = "hello"  # then "finished" (client Finished relayed, TLS 1.2: server Finished), then "data"
        self.tls13 = True
        self.authed = None    # TLS 1.2: decided by the ClientKeyExchange
        self.ccs_seen = False
        self.masked = False
        self.suite = 0
        self.curve = None
        self.hs = b""
        self.parrot = False
        self.small = None
        self.script = parse_script(args.script)
        # What goes to the client (under the lock): forward data queued, replies owed, whether a Response of ours
        # waits for the client's record, the forward target's end.
        self.outq = b""
        self.owed = 0
        self.waiting = False
        self.eof = False
        # With --await-replies nothing goes to the client while replies it owes are missing.
        self.expect = 0

    def blind(self, first_to_client=b""):
        if first_to_client:
            self.client.sendall(first_to_client)
        pipe(self.real, self.client)
        pipe(self.client, self.real)
        return "blind"

    def mask16(self):
        return keyed_hash(self.secret, self.server_random)[:16]

    def note_handshake12(self, rec):
        """The curve of the real server's ServerKeyExchange (messages may split or join records)."""
        self.hs += rec[5:]
        while len(self.hs) >= 4:
            n = int.from_bytes(self.hs[1:4], "big")
            if len(self.hs) < 4 + n:
                break
            mt, body, self.hs = self.hs[0], self.hs[4:4 + n], self.hs[4 + n:]
            if mt == 12 and len(body) >= 3 and body[0] == 3:
                self.curve = u16(body, 1)

    def real_to_client(self):
        real = self.real
        try:
            while True:
                rec = read_record(real)
                with self.lock:
                    if self.phase == "hello":
                        if rec[0] == CCS:
                            self.ccs_seen = True
                        elif not self.tls13 and rec[0] == HANDSHAKE and not self.ccs_seen:
                            self.note_handshake12(rec)
                        elif self.tls13 and rec[0] == APPDATA and self.ccs_seen and not self.masked:
                            m = self.mask16()
                            rec = rec[:5] + bytes(x ^ y for x, y in zip(rec[5:21], m)) + rec[21:]
                            self.masked = True
                        elif not self.tls13 and rec[0] == HANDSHAKE and self.ccs_seen and not self.masked:
                            # The server's Finished; the data phase counts from here.
                            self.masked = True
                            if self.authed:
                                at = 5
                                if self.suite in GCM12 and rec[5:13] == bytes(8):
                                    self.parrot = True
                                    at = 13
                                m = self.mask16()
                                rec = rec[:at] + bytes(x ^ y for x, y in zip(rec[at:at + 16], m)) + rec[at + 16:]
                                log("tls12 suite %04x curve %s parrot %d" % (self.suite, self.curve, self.parrot))
                                self.phase = "finished"
                        self.client.sendall(rec)
                        continue
                    if self.phase == "data" and len(rec) < 50:
                        self.small = rec
                        continue
                    if rec[0] == APPDATA:
                        if self.parrot:
                            rec = rec[:5] + struct.pack(">Q", self.s2c + 1) + rec[13:]
                        self.s2c += 1
                    self.client.sendall(rec)
        except (OSError, EOFError):
            pass
        finally:
            # Before the data phase the real server's end is the client's too.
            if self.phase == "hello":
                try:
                    self.client.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def retire_real(self):
        """The real server's connection ends once more than 5 records went both ways in the data phase."""
        with self.lock:
            if self.real is None or self.c2s + self.s2c <= 5:
                return
            real, self.real = self.real, None
        try:
            real.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        real.close()

    def sender(self):
        """Forward data to the client in records shaped by the script: replies the client asked for go out first,
        each carrying what is queued (a fake record only when nothing is); other records only while no Response
        of ours waits for the client."""
        try:
            while True:
                with self.cv:
                    while (self.args.await_replies and self.expect > 0) or \
                            not (self.owed > 0 or (self.outq and not self.waiting) or (self.eof and not self.outq)):
                        self.cv.wait()
                    if self.owed == 0 and not self.outq:
                        break
                    reply, queued = self.owed > 0, len(self.outq)
                    if reply:
                        self.owed -= 1
                    line = self.script[self.s2c] if self.s2c < len(self.script) else None
                    target = 0
                    if line:
                        target = line[0] + (random.randrange(line[1]) if line[2] and line[1] else 0)
                    room = 16384 - 12
                    n = min(len(self.outq), target if target > 0 else room, room)
                    chunk, self.outq = self.outq[:n], self.outq[n:]
                    if target > 0:
                        pad = max(0, min(target, room) - len(chunk))
                    else:
                        pad = max(0, 15 + random.randrange(100) - len(chunk))
                    cmd = 0x0100 | line[3] if line and line[3] else 0
                    rec = seal(self.secret, self.server_random, False, self.s2c, chunk, pad, cmd, nonce=self.parrot)
                    log("send %d data %d pad %d cmd %x%s" % (self.s2c, len(chunk), pad, cmd,
                                                            " reply queued %d" % queued if reply else ""))
                    self.s2c += 1
                    if cmd:
                        self.waiting = True
                        self.expect += cmd & 0xff
                    self.client.sendall(rec)
                self.retire_real()
        except OSError:
            pass
        finally:
            try:
                self.client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handshake12(self, sid, ticket):
        """TLS 1.2 up to the client's first application-data record; None when the client is not authenticated
        (the connection is then relayed as it is)."""
        rec = read_record(self.client)
        with self.lock:
            curve = self.curve
        slot = session_id_slot(curve, bool(ticket))
        authed = False
        if rec[0] == HANDSHAKE and rec[5] == 16 and slot and len(sid) == 32:
            point = rec[10:10 + rec[9]]
            a, b = slot
            authed = hmac.compare_digest(sid[a:b], keyed_hash(self.secret, point)[:b - a])
        with self.lock:
            self.authed = authed
        self.real.sendall(rec)
        if not authed:
            log("auth failed")
            pipe(self.client, self.real)
            return None
        log("auth ok")
        rec = read_record(self.client)
        if rec != b"\x14\x03\x03\x00\x01\x01":
            raise ValueError("malformed change_cipher_spec")
        self.real.sendall(rec)
        rec = read_record(self.client)
        if rec[0] != HANDSHAKE:
            raise ValueError("expected the client's Finished")
        self.real.sendall(rec)
        return read_record(self.client), b""

    def resumption12(self):
        """A resumed TLS 1.2 session: the client's change_cipher_spec and Finished (remembered) follow the
        server's; then its first application-data record. None when the ticket slot did not match."""
        if not self.authed:
            log("auth failed")
            pipe(self.client, self.real)
            return None
        log("auth ok resumed")
        rec = read_record(self.client)
        if rec != b"\x14\x03\x03\x00\x01\x01":
            raise ValueError("malformed change_cipher_spec")
        self.real.sendall(rec)
        fin = read_record(self.client)
        if fin[0] != HANDSHAKE:
            raise ValueError("expected the client's Finished")
        self.real.sendall(fin)
        return read_record(self.client), fin

    def serve(self):
        ch = read_record(self.client)
        if self.args.log_hello:
            log("hello " + ch[5:].hex())
        sid, shares, psk, tls13, ticket = parse_client_hello(ch)
        self.real.sendall(ch)
        sh = read_record(self.real)
        rnd, sh13, suite, sh_sid = parse_server_hello(sh)
        if len(sid) != 32 or not tls13 or rnd == HRR:
            log("auth failed")
            return self.blind(sh)
        self.server_random, self.tls13, self.suite = rnd, sh13, suite
        client_finished = b""
        if sh13:
            if not hmac.compare_digest(sid[:16], keyed_hash(self.secret, shares + psk)[:16]):
                log("auth failed")
                return self.blind(sh)
            log("auth ok")
            self.client.sendall(sh)
            threading.Thread(target=self.real_to_client, daemon=True).start()
            rec = read_record(self.client)
            if rec[0] == CCS:
                if rec != b"\x14\x03\x03\x00\x01\x01":
                    raise ValueError("malformed change_cipher_spec")
                self.real.sendall(rec)
                rec = read_record(self.client)
            if rec[0] != APPDATA:
                raise ValueError("expected the client's Finished")
            client_finished = rec
            with self.lock:
                self.phase = "finished"
            self.real.sendall(rec)
            rec = read_record(self.client)
        else:
            # The server echoing the session id of a hello with a ticket resumes: the ticket slot decides, before
            # the server's Finished (which comes first then) is masked.
            resumed = bool(ticket) and sh_sid == sid
            if resumed:
                self.authed = hmac.compare_digest(sid[24:32], keyed_hash(self.secret, ticket)[:8])
            self.note_handshake12(sh)
            self.client.sendall(sh)
            threading.Thread(target=self.real_to_client, daemon=True).start()
            got = self.resumption12() if resumed else self.handshake12(sid, ticket)
            if got is None:
                return "blind"
            rec, client_finished = got
        nonce_up = not sh13 and suite in GCM12
        c2s = 0
        opened = open_record(self.secret, self.server_random, True, c2s, rec, client_finished, nonce_up)
        if opened is None:
            log("bad record")
            return
        with self.lock:
            self.phase = "data"
        fwd_host, fwd_port = self.args.forward.rsplit(":", 1)
        fwd = socket.create_connection((fwd_host, int(fwd_port)))

        def down():
            try:
                while True:
                    b = fwd.recv(65536)
                    if not b:
                        break
                    with self.cv:
                        self.outq += b
                        self.cv.notify_all()
            except OSError:
                pass
            finally:
                with self.cv:
                    self.eof = True
                    self.cv.notify_all()

        threading.Thread(target=down, daemon=True).start()
        threading.Thread(target=self.sender, daemon=True).start()
        while True:
            data, cmd = opened
            log("record %d %d cmd %d" % (c2s, len(data), cmd))
            if cmd != 0 and cmd >> 8 != 1:
                raise ValueError("invalid command %d" % cmd)
            if data:
                fwd.sendall(data)
            with self.cv:
                self.waiting = False
                self.expect = max(0, self.expect - 1)
                self.owed += cmd & 0xff
                self.cv.notify_all()
            c2s += 1
            self.c2s = c2s
            self.retire_real()
            rec = read_record(self.client)
            if rec[0] == ALERT:
                break
            opened = open_record(self.secret, self.server_random, True, c2s, rec, nonce=nonce_up)
            if opened is None:
                log("bad record")
                break
        fwd.close()


def pipe(src, dst):
    def run():
        try:
            while True:
                b = src.recv(65536)
                if not b:
                    break
                dst.sendall(b)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    threading.Thread(target=run, daemon=True).start()


def handle(client, args):
    real = None
    blind = False
    try:
        real = socket.create_connection(("127.0.0.1", args.real))
        blind = Conn(client, real, args).serve() == "blind"
    except EOFError:
        log("closed")
    except Exception as e:  # noqa: BLE001 - every failure goes to the log
        log("error %s" % e)
    finally:
        if not blind:
            client.close()
            if real:
                real.close()


def main():
    global LOG
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", default="")
    ap.add_argument("--real", type=int, required=True)
    ap.add_argument("--forward", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--script", default=DEFAULT_SCRIPT)
    ap.add_argument("--log-hello", action="store_true")
    ap.add_argument("--await-replies", action="store_true")
    args = ap.parse_args()
    LOG = args.log
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", args.port))
    ls.listen(64)
    print("READY %d" % args.port, flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=handle, args=(c, args), daemon=True).start()


if __name__ == "__main__":
    main()

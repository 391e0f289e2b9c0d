#!/usr/bin/env python3
"""Checks a captured ShadowTLS exchange against the protocol on its own terms.

Usage: shadowtls_check.py <version 2|3> <password> <client-to-server file> <server-to-client file>
The files hold the bytes each side sent, as the client saw them. Exits 0 when the exchange carries what the
protocol says: version 2, an application-data record from the client opens with the first 8 bytes of
HMAC-SHA1(password, the server's bytes up to a record boundary); version 3, the ClientHello's session id ends in its
4-byte tag, the server's handshake application data is tagged (HMAC over ServerRandom and the masked payload),
the client's switch record and every later record carry tags chained through their running HMACs.
"""
import hashlib
import hmac
import sys


def records(data):
    out, at = [], 0
    while at + 5 <= len(data):
        n = int.from_bytes(data[at + 3:at + 5], "big")
        out.append((at, data[at], data[at + 5:at + 5 + n]))
        at += 5 + n
    if at != len(data):
        raise SystemExit("trailing bytes that are no whole record")
    return out


def fail(msg):
    print(msg)
    sys.exit(1)


def check_v2(pw, c2s, s2c):
    # Over TLS 1.3 the client's Finished is application data too: the switch is the record that carries the
    # HMAC of the server's bytes the client had read, some prefix ending at a record boundary.
    ends = [at + 5 + len(p) for at, _, p in records(s2c)]
    macs = {hmac.new(pw, s2c[:e], hashlib.sha1).digest()[:8] for e in ends}
    data = [p for _, t, p in records(c2s) if t == 0x17]
    if not data:
        fail("no application data from the client")
    if not any(p[:8] in macs for p in data):
        fail("no client record carries the HMAC of the server's handshake bytes")


def check_v3(pw, c2s, s2c):
    crec = records(c2s)
    at, t, ch = crec[0]
    if t != 0x16 or ch[0] != 1 or ch[38] != 32:
        fail("the first client record is no ClientHello with a 32-byte session id")
    zeroed = bytearray(ch)
    zeroed[39 + 28:39 + 32] = b"\0" * 4
    if hmac.new(pw, bytes(zeroed), hashlib.sha1).digest()[:4] != ch[39 + 28:39 + 32]:
        fail("the session id carries no tag of the hello")
    srec = records(s2c)
    sh = srec[0][2]
    if srec[0][1] != 0x16 or sh[0] != 2:
        fail("the first server record is no ServerHello")
    sr = sh[6:38]
    hs = hmac.new(pw, sr, hashlib.sha1)
    ss = hmac.new(pw, sr + b"S", hashlib.sha1)
    tagged, data_seen = 0, 0
    for _, t, p in srec[1:]:
        if t != 0x17:
            continue
        tag, rest = p[:4], p[4:]
        probe = ss.copy()
        probe.update(rest)
        if probe.digest()[:4] == tag:
            probe.update(tag)
            ss, data_seen = probe, data_seen + 1
            continue
        if data_seen:
            fail("a server data record after the switch is not chained")
        hs.update(rest)
        if hs.digest()[:4] != tag:
            fail("a handshake application-data record carries no HMAC_SR tag")
        tagged += 1
    if tagged == 0 or data_seen == 0:
        fail("the server sent no tagged handshake record or no data")
    cs = hmac.new(pw, sr + b"C", hashlib.sha1)
    switched = 0
    for _, t, p in crec[1:]:
        if t != 0x17:
            continue
        tag, rest = p[:4], p[4:]
        probe = cs.copy()
        probe.update(rest)
        if probe.digest()[:4] == tag:
            probe.update(tag)
            cs, switched = probe, switched + 1
        elif switched:
            fail("a client data record after the switch is not chained")
    if switched == 0:
        fail("the client never switched")


def main():
    version, pw = int(sys.argv[1]), sys.argv[2].encode()
    c2s, s2c = (open(f, "rb").read() for f in sys.argv[3:5])
    (check_v2 if version == 2 else check_v3)(pw, c2s, s2c)
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Builds the geodata seeds a new home starts with, from Debian's country data and our own lists.

make_seeds.py GEOIP_V4 GEOIP_V6 SITES ASN OUT_DIR writes OUT_DIR/GEOIP.dat and OUT_DIR/GEOSITE.dat (the list
files) and OUT_DIR/country.tsv and OUT_DIR/asn.tsv, the networks that write_mmdb.pl turns into GEOIP.orbdb and
ASN.mmdb. GEOIP_V4/V6 are the legacy country databases of Debian's geoip-database; their country numbers are
named by libGeoIP, which reads the same files.
"""
import ctypes
import ipaddress
import os
import sys

# The legacy country format: a binary tree of 3-byte little-endian record pairs; a record at or above this
# value is a leaf holding the country number above it.
COUNTRY_BEGIN = 16776960

# The ranges the private list names: loopback, private, link-local, shared and unique-local addresses.
PRIVATE_NETWORKS = ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                    "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32", "::/128", "::1/128",
                    "fc00::/7", "fe80::/10", "ff00::/8"]


def country_codes():
    lib = ctypes.CDLL("libGeoIP.so.1")
    lib.GeoIP_code_by_id.restype = ctypes.c_char_p
    lib.GeoIP_num_countries.restype = ctypes.c_uint
    return [(lib.GeoIP_code_by_id(i) or b"").decode() for i in range(lib.GeoIP_num_countries())]


def legacy_networks(path, bits, codes):
    """(network, code) for the tree's countries, a subtree of one country given as one network."""
    data = open(path, "rb").read()
    make = ipaddress.IPv4Network if bits == 32 else ipaddress.IPv6Network
    out = []

    def code_of(r):
        index = r - COUNTRY_BEGIN
        code = codes[index] if index < len(codes) else ""
        return "" if code == "--" else code

    def emit(code, value, prefix):
        if code:
            out.append((make((value, prefix)), code))

    def walk(r, value, depth):
        """The one code under record r standing for value/depth, or None when its leaves were emitted."""
        if r >= COUNTRY_BEGIN:
            return code_of(r)
        if depth == bits:
            return ""
        at = r * 6
        left = data[at] | data[at + 1] << 8 | data[at + 2] << 16
        right = data[at + 3] | data[at + 4] << 8 | data[at + 5] << 16
        high = value | 1 << (bits - 1 - depth)
        a = walk(left, value, depth + 1)
        b = walk(right, high, depth + 1)
        if a is not None and a == b:
            return a
        if a is not None:
            emit(a, value, depth + 1)
        if b is not None:
            emit(b, high, depth + 1)
        return None

    whole = walk(0, 0, 0)
    if whole is not None:
        emit(whole, 0, 0)
    return out


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, payload):
    """A length-delimited protobuf field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def geoip_entry(code, networks):
    body = field(1, code.encode())
    for net in networks:
        body += field(2, field(1, net.network_address.packed) + varint(2 << 3) + varint(net.prefixlen))
    return field(1, body)


# Domain types of the list file.
DOMAIN_TYPES = {"keyword": 0, "regexp": 1, "domain": 2, "full": 3}


def geosite_entry(code, domains):
    body = field(1, code.encode())
    for kind, value in domains:
        d = b"" if DOMAIN_TYPES[kind] == 0 else varint(1 << 3) + varint(DOMAIN_TYPES[kind])
        body += field(2, d + field(2, value.encode()))
    return field(1, body)


def read_lists(path):
    """Lines "code kind:value" ("#" starts a comment), grouped by code in first-seen order."""
    lists = {}
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        code, item = line.split()
        kind, value = item.split(":", 1)
        if kind not in DOMAIN_TYPES:
            sys.exit(f"{path}: unknown domain type {kind!r}")
        lists.setdefault(code, []).append((kind, value))
    return lists


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    v4, v6, sites, asn, out_dir = sys.argv[1:]
    codes = country_codes()
    networks = legacy_networks(v4, 32, codes)
    # The IPv6 file repeats the IPv4 space under the compatible, mapped, Teredo and 6to4 prefixes; the IPv4
    # file has it already, and a MaxMind tree answers those prefixes from its IPv4 part.
    v4_in_v6 = [ipaddress.IPv6Network(p) for p in ("::/96", "::ffff:0:0/96", "2001::/32", "2002::/16")]
    networks += [(n, c) for n, c in legacy_networks(v6, 128, codes)
                 if not any(n.overlaps(p) for p in v4_in_v6)]
    if len(networks) < 1000:
        sys.exit(f"{v4}, {v6}: only {len(networks)} networks read")

    by_code = {}
    for net, code in networks:
        by_code.setdefault(code, []).append(net)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "GEOIP.dat"), "wb") as f:
        for code in sorted(by_code):
            nets = sorted(by_code[code], key=lambda n: (n.version, n.network_address))
            f.write(geoip_entry(code, nets))
        f.write(geoip_entry("PRIVATE", [ipaddress.ip_network(n) for n in PRIVATE_NETWORKS]))
    with open(os.path.join(out_dir, "country.tsv"), "w") as f:
        for net, code in networks:
            f.write(f"{net}\t{code}\n")
    with open(os.path.join(out_dir, "GEOSITE.dat"), "wb") as f:
        for code, domains in read_lists(sites).items():
            f.write(geosite_entry(code.upper(), domains))
    with open(asn) as src, open(os.path.join(out_dir, "asn.tsv"), "w") as f:
        for line in src:
            line = line.split("#", 1)[0].strip()
            if line:
                net, number, org = line.split(None, 2)
                ipaddress.ip_network(net)
                f.write(f"{net}\t{int(number)}\t{org}\n")


if __name__ == "__main__":
    main()

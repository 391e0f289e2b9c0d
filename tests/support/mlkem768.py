#!/usr/bin/python3
"""ML-KEM-768 written from FIPS 203 alone (hashlib's SHA-3 and SHAKE), as an outside check of the kernel's copy.

Usage: mlkem768.py D Z M  (hex: 32-byte seed d, 32-byte seed z, 32-byte message m)
Prints, one per line in hex: ek, dk, the ciphertext and shared key of encapsulating m to ek, the shared key that
decapsulation gives back, and the key that decapsulating the ciphertext with its first byte flipped gives
(implicit rejection).
"""
import hashlib
import sys

N, Q, K, ETA1, ETA2, DU, DV = 256, 3329, 3, 2, 2, 10, 4
ZETA = 17


def bitrev7(i):
    return int(f"{i:07b}"[::-1], 2)


ZETAS = [pow(ZETA, bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(ZETA, 2 * bitrev7(i) + 1, Q) for i in range(128)]


def G(b):
    h = hashlib.sha3_512(b).digest()
    return h[:32], h[32:]


def H(b):
    return hashlib.sha3_256(b).digest()


def J(b):
    return hashlib.shake_256(b).digest(32)


def PRF(eta, s, b):
    return hashlib.shake_256(s + bytes([b])).digest(64 * eta)


def bytes_to_bits(b):
    return [(byte >> i) & 1 for byte in b for i in range(8)]


def bits_to_bytes(bits):
    return bytes(sum(bits[8 * i + j] << j for j in range(8)) for i in range(len(bits) // 8))


def byte_encode(d, f):
    bits = []
    for a in f:
        bits += [(a >> i) & 1 for i in range(d)]
    return bits_to_bytes(bits)


def byte_decode(d, b):
    bits = bytes_to_bits(b)
    m = Q if d == 12 else 1 << d
    return [sum(bits[i * d + j] << j for j in range(d)) % m for i in range(N)]


def compress(d, f):
    return [((x << d) + Q // 2) // Q % (1 << d) for x in f]


def decompress(d, f):
    return [(y * Q + (1 << (d - 1))) >> d for y in f]


def sample_ntt(seed):
    xof = hashlib.shake_128(seed).digest(1344)
    out, i = [], 0
    while len(out) < N:
        if i + 3 > len(xof):
            xof = hashlib.shake_128(seed).digest(len(xof) * 2)
        c = xof[i:i + 3]
        i += 3
        d1 = c[0] + 256 * (c[1] % 16)
        d2 = c[1] // 16 + 16 * c[2]
        if d1 < Q:
            out.append(d1)
        if d2 < Q and len(out) < N:
            out.append(d2)
    return out


def sample_cbd(eta, b):
    bits = bytes_to_bits(b)
    f = []
    for i in range(N):
        x = sum(bits[2 * i * eta + j] for j in range(eta))
        y = sum(bits[2 * i * eta + eta + j] for j in range(eta))
        f.append((x - y) % Q)
    return f


def ntt(f):
    f = list(f)
    i = 1
    length = 128
    while length >= 2:
        for start in range(0, N, 2 * length):
            z = ZETAS[i]
            i += 1
            for j in range(start, start + length):
                t = z * f[j + length] % Q
                f[j + length] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        length //= 2
    return f


def ntt_inv(f):
    f = list(f)
    i = 127
    length = 2
    while length <= 128:
        for start in range(0, N, 2 * length):
            z = ZETAS[i]
            i -= 1
            for j in range(start, start + length):
                t = f[j]
                f[j] = (t + f[j + length]) % Q
                f[j + length] = z * (f[j + length] - t) % Q
        length *= 2
    return [x * 3303 % Q for x in f]


def mul_ntt(f, g):
    h = [0] * N
    for i in range(128):
        a0, a1, b0, b1 = f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1]
        h[2 * i] = (a0 * b0 + a1 * b1 * GAMMAS[i]) % Q
        h[2 * i + 1] = (a0 * b1 + a1 * b0) % Q
    return h


def add(f, g):
    return [(a + b) % Q for a, b in zip(f, g)]


def sub(f, g):
    return [(a - b) % Q for a, b in zip(f, g)]


def matrix(rho):
    return [[sample_ntt(rho + bytes([j, i])) for j in range(K)] for i in range(K)]


def pke_keygen(d):
    rho, sigma = G(d + bytes([K]))
    a = matrix(rho)
    n = 0
    s, e = [], []
    for _ in range(K):
        s.append(sample_cbd(ETA1, PRF(ETA1, sigma, n)))
        n += 1
    for _ in range(K):
        e.append(sample_cbd(ETA1, PRF(ETA1, sigma, n)))
        n += 1
    s_hat = [ntt(x) for x in s]
    e_hat = [ntt(x) for x in e]
    t_hat = []
    for i in range(K):
        acc = [0] * N
        for j in range(K):
            acc = add(acc, mul_ntt(a[i][j], s_hat[j]))
        t_hat.append(add(acc, e_hat[i]))
    ek = b"".join(byte_encode(12, t) for t in t_hat) + rho
    dk = b"".join(byte_encode(12, s) for s in s_hat)
    return ek, dk


def pke_encrypt(ek, m, r):
    t_hat = [byte_decode(12, ek[384 * i:384 * (i + 1)]) for i in range(K)]
    rho = ek[384 * K:]
    a = matrix(rho)
    n = 0
    y, e1 = [], []
    for _ in range(K):
        y.append(sample_cbd(ETA1, PRF(ETA1, r, n)))
        n += 1
    for _ in range(K):
        e1.append(sample_cbd(ETA2, PRF(ETA2, r, n)))
        n += 1
    e2 = sample_cbd(ETA2, PRF(ETA2, r, n))
    y_hat = [ntt(x) for x in y]
    u = []
    for i in range(K):
        acc = [0] * N
        for j in range(K):
            acc = add(acc, mul_ntt(a[j][i], y_hat[j]))
        u.append(add(ntt_inv(acc), e1[i]))
    mu = decompress(1, byte_decode(1, m))
    acc = [0] * N
    for j in range(K):
        acc = add(acc, mul_ntt(t_hat[j], y_hat[j]))
    v = add(add(ntt_inv(acc), e2), mu)
    c1 = b"".join(byte_encode(DU, compress(DU, x)) for x in u)
    c2 = byte_encode(DV, compress(DV, v))
    return c1 + c2


def pke_decrypt(dk, c):
    c1, c2 = c[:32 * DU * K], c[32 * DU * K:]
    u = [decompress(DU, byte_decode(DU, c1[32 * DU * i:32 * DU * (i + 1)])) for i in range(K)]
    v = decompress(DV, byte_decode(DV, c2))
    s_hat = [byte_decode(12, dk[384 * i:384 * (i + 1)]) for i in range(K)]
    acc = [0] * N
    for j in range(K):
        acc = add(acc, mul_ntt(s_hat[j], ntt(u[j])))
    w = sub(v, ntt_inv(acc))
    return byte_encode(1, compress(1, w))


def keygen(d, z):
    ek, dk_pke = pke_keygen(d)
    return ek, dk_pke + ek + H(ek) + z


def encaps(ek, m):
    k, r = G(m + H(ek))
    return k, pke_encrypt(ek, m, r)


def decaps(dk, c):
    dk_pke = dk[:384 * K]
    ek = dk[384 * K:768 * K + 32]
    h = dk[768 * K + 32:768 * K + 64]
    z = dk[768 * K + 64:]
    m = pke_decrypt(dk_pke, c)
    k, r = G(m + h)
    k_bar = J(z + c)
    return k if pke_encrypt(ek, m, r) == c else k_bar


def main():
    d, z, m = (bytes.fromhex(a) for a in sys.argv[1:4])
    ek, dk = keygen(d, z)
    k, c = encaps(ek, m)
    bad = bytes([c[0] ^ 1]) + c[1:]
    for out in (ek, dk, c, k, decaps(dk, c), decaps(dk, bad)):
        print(out.hex())


if __name__ == "__main__":
    main()

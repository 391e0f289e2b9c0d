/*
 * Implements ML-KEM-768 with polynomials of 256 coefficients modulo 3329, using OpenSSL for the
 * hashes. Key generation expands a seed into a public matrix and small secrets. Encapsulation
 * hashes a random message with the public key to get both the shared secret and the randomness of
 * the encryption, which makes the encryption repeatable. Decapsulation relies on that: it
 * decrypts, encrypts again and compares. Keys store their vectors in the transformed (NTT) domain,
 * while ciphertexts hold ordinary coefficients, so the transforms must sit exactly where the
 * domains meet.
 */
#include "korvel/component/tls/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "korvel/component/tls/crypto.h"

namespace korvel::tls::mlkem768 {
namespace {

// kDU and kDV are the bits kept per ciphertext coefficient: three polynomials at 10 bits take 960
// bytes and one at 4 bits takes 128, 1088 in total.
constexpr int kN = 256, kK = 3, kQ = 3329, kDU = 10, kDV = 4;
using Poly = std::array<int32_t, kN>;
using Vec = std::array<Poly, kK>;

std::string md(const EVP_MD* m, std::string_view in, size_t outLen) {
  std::string out(outLen, '\0');
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, m, nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // SHAKE can fill any outLen. The SHA3 branch writes its full fixed digest, so outLen must be
  // that digest's size, 32 or 64 here.
  if (EVP_MD_get_flags(m) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(c, o, outLen);
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(c, o, &n);
  }
  EVP_MD_CTX_free(c);
  return out;
}
std::string H(std::string_view s) { return md(EVP_sha3_256(), s, 32); }
std::string G(std::string_view s) { return md(EVP_sha3_512(), s, 64); }
std::string J(std::string_view s) { return md(EVP_shake256(), s, 32); }
// The counter byte b separates the noise polynomials drawn from one seed. With eta 2 the output is
// 128 bytes, four bits for each of 256 coefficients.
std::string PRF(std::string_view s, uint8_t b, size_t eta) {
  std::string in(s);
  in.push_back(static_cast<char>(b));
  return md(EVP_shake256(), in, 64 * eta);
}

int32_t modq(int64_t x) {
  int32_t r = static_cast<int32_t>(x % kQ);
  // The remainder keeps the sign of x in C++, so -1 stays -1 and becomes 3328 here. Packing and
  // compression need values from 0 to 3328.
  return r < 0 ? r + kQ : r;
}

struct Tables {
  std::array<int32_t, 128> zetas{}, gammas{};
  Tables() {
    auto pow17 = [](int e) {
      int64_t r = 1;
      for (int i = 0; i < e; ++i) r = r * 17 % kQ;
      return static_cast<int32_t>(r);
    };
    auto rev7 = [](int i) {
      int r = 0;
      for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
      return r;
    };
    // The exponents are bit-reversed to match the order in which the transforms use them: index 1
    // reverses to 64, so zetas[1] is 17^64 mod 3329 = 1729.
    for (int i = 0; i < 128; ++i) {
      zetas[i] = pow17(rev7(i));
      gammas[i] = pow17(2 * rev7(i) + 1);
    }
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

// Works in place and stops at len 2, leaving 128 pairs instead of single values. i therefore runs
// from 1 to 127, and mulNtt has to multiply pair by pair.
void ntt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      int64_t zeta = z[i++];
      for (int j = start; j < start + len; ++j) {
        int32_t t = modq(zeta * f[j + len]);
        f[j + len] = modq(f[j] - t);
        f[j] = modq(f[j] + t);
      }
    }
}

void invNtt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      int64_t zeta = z[i--];
      for (int j = start; j < start + len; ++j) {
        // t keeps the old f[j], which the next line overwrites and the one after still needs.
        int32_t t = f[j];
        f[j] = modq(t + f[j + len]);
        f[j + len] = modq(zeta * (f[j + len] - t));
      }
    }
  // Each of the seven layers doubles the values, 128 times in all. 3303 is the inverse of 128,
  // since 128 * 3303 = 422784 = 127 * 3329 + 1.
  for (auto& x : f) x = modq(static_cast<int64_t>(x) * 3303);
}

// Each pair is a polynomial a0 + a1 X, multiplied modulo X^2 - gammas[i]; this is why the a1 * b1
// term folds back into the constant one.
Poly mulNtt(const Poly& a, const Poly& b) {
  const auto& g = tables().gammas;
  Poly c{};
  for (int i = 0; i < 128; ++i) {
    int64_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    c[2 * i] = modq(a0 * b0 + modq(a1 * b1) * static_cast<int64_t>(g[i]));
    c[2 * i + 1] = modq(a0 * b1 + a1 * b0);
  }
  return c;
}

void add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a[i] = modq(a[i] + b[i]);
}

Poly sampleNtt(std::string_view rho, uint8_t j, uint8_t i) {
  std::string seed(rho);
  seed.push_back(static_cast<char>(j));
  seed.push_back(static_cast<char>(i));
  // 840 bytes give 256 coefficients except with negligible probability; more are drawn when not.
  for (size_t len = 840;; len *= 2) {
    std::string s = md(EVP_shake128(), seed, len);
    Poly a{};
    int n = 0;
    for (size_t p = 0; p + 3 <= s.size() && n < kN; p += 3) {
      int c0 = static_cast<uint8_t>(s[p]), c1 = static_cast<uint8_t>(s[p + 1]), c2 = static_cast<uint8_t>(s[p + 2]);
      // Three bytes hold two 12-bit candidates, and those of 3329 or more are dropped to keep the
      // result uniform. Bytes 01 23 45 give 1 + 256 * 3 = 769 and 2 + 16 * 69 = 1106.
      int d1 = c0 + 256 * (c1 % 16), d2 = c1 / 16 + 16 * c2;
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
  }
}

Poly cbd2(const std::string& b) {
  Poly f{};
  auto bit = [&](int k) { return (static_cast<uint8_t>(b[k / 8]) >> (k % 8)) & 1; };
  for (int i = 0; i < kN; ++i) {
    // The difference of two 2-bit sums lies between -2 and 2, with 0 the likeliest. Bits 0, 0, 1,
    // 1 give -2, stored as 3327.
    int x = bit(4 * i) + bit(4 * i + 1), y = bit(4 * i + 2) + bit(4 * i + 3);
    f[i] = modq(x - y);
  }
  return f;
}

// Packs the low d bits of each coefficient, least significant first, into 32 * d bytes; higher
// bits are lost.
std::string encode(const Poly& f, int d) {
  std::string out(static_cast<size_t>(32 * d), '\0');
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < d; ++j)
      if ((f[i] >> j) & 1) {
        int k = i * d + j;
        out[k / 8] = static_cast<char>(out[k / 8] | (1 << (k % 8)));
      }
  return out;
}

Poly decode(std::string_view b, int d) {
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    int32_t v = 0;
    for (int j = 0; j < d; ++j) {
      int k = i * d + j;
      v |= ((static_cast<uint8_t>(b[k / 8]) >> (k % 8)) & 1) << j;
    }
    // Twelve bits reach 4095, so 3330 decodes to 1. Encoding that again gives other bytes, which
    // is how EncapsulateWithRandom detects an unreduced key.
    f[i] = d == 12 ? v % kQ : v;
  }
  return f;
}

// Rounds x * 2^d / 3329 to the nearest integer, and the mask wraps the top back to 0. For d = 1,
// 1665 gives 1, while 3000 rounds to 2 and wraps to 0.
int32_t compress(int32_t x, int d) { return static_cast<int32_t>(((static_cast<int64_t>(x) << d) + kQ / 2) / kQ) & ((1 << d) - 1); }
int32_t decompress(int32_t y, int d) { return static_cast<int32_t>((static_cast<int64_t>(y) * kQ + (1 << (d - 1))) >> d); }

Poly compressPoly(Poly f, int d) {
  for (auto& x : f) x = compress(x, d);
  return f;
}
Poly decompressPoly(Poly f, int d) {
  for (auto& x : f) x = decompress(x, d);
  return f;
}

std::string pkeEncrypt(std::string_view ek, std::string_view m, std::string_view r) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = decode(ek.substr(384 * i, 384), 12);
  std::string_view rho = ek.substr(384 * kK, 32);
  // The counter runs across y, e1 and e2 as 0 to 6. Reordering these draws would change the
  // ciphertext for the same inputs.
  uint8_t n = 0;
  Vec y, e1;
  for (int i = 0; i < kK; ++i) y[i] = cbd2(PRF(r, n++, 2));
  for (int i = 0; i < kK; ++i) e1[i] = cbd2(PRF(r, n++, 2));
  Poly e2 = cbd2(PRF(r, n++, 2));
  for (auto& p : y) ntt(p);
  std::string c;
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    // The index bytes are swapped compared with KeyGenFromSeed, because encryption multiplies by
    // the transposed matrix.
    for (int j = 0; j < kK; ++j) add(u, mulNtt(sampleNtt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j)), y[j]));
    invNtt(u);
    add(u, e1[i]);
    c += encode(compressPoly(u, kDU), kDU);
  }
  Poly v{};
  for (int i = 0; i < kK; ++i) add(v, mulNtt(t[i], y[i]));
  invNtt(v);
  add(v, e2);
  // Each message bit becomes 0 or 1665, about half the modulus, so that it survives the small
  // noise.
  add(v, decompressPoly(decode(m, 1), 1));
  c += encode(compressPoly(v, kDV), kDV);
  return c;
}

std::string pkeDecrypt(std::string_view dkPke, std::string_view c) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = decompressPoly(decode(c.substr(320 * i, 320), kDU), kDU);
    ntt(u);
    add(w, mulNtt(decode(dkPke.substr(384 * i, 384), 12), u));
  }
  invNtt(w);
  Poly v = decompressPoly(decode(c.substr(320 * kK, 128), kDV), kDV);
  for (int i = 0; i < kN; ++i) v[i] = modq(v[i] - w[i]);
  // What remains is the message plus noise. Values from 833 to 2496 round to 1 and the others to
  // 0.
  return encode(compressPoly(v, 1), 1);
}

}  // namespace

KeyPair KeyGenFromSeed(std::string_view d, std::string_view z) {
  std::string in(d);
  in.push_back(static_cast<char>(kK));
  std::string g = G(in);
  std::string rho = g.substr(0, 32), sigma = g.substr(32);
  uint8_t n = 0;
  Vec s, e;
  for (int i = 0; i < kK; ++i) s[i] = cbd2(PRF(sigma, n++, 2));
  for (int i = 0; i < kK; ++i) e[i] = cbd2(PRF(sigma, n++, 2));
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  KeyPair kp;
  std::string dkPke;
  for (int i = 0; i < kK; ++i) {
    // A[i][j] comes from rho || j || i.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) add(t, mulNtt(sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i)), s[j]));
    kp.ek += encode(t, 12);
    dkPke += encode(s[i], 12);
  }
  kp.ek += rho;
  // Decapsulate slices this layout by offset: 1152 bytes of secret vector, 1184 of public key, 32
  // of its hash and 32 of z, 2400 together.
  kp.dk = dkPke + kp.ek + H(kp.ek) + std::string(z);
  return kp;
}

KeyPair KeyGen() {
  std::string r = RandomBytes(64);
  KeyPair kp = KeyGenFromSeed(std::string_view(r).substr(0, 32), std::string_view(r).substr(32));
  // The seed alone can recreate the whole key pair, so it is wiped once used.
  OPENSSL_cleanse(r.data(), r.size());
  return kp;
}

bool EncapsulateWithRandom(std::string_view ek, std::string_view m, std::string& ct, std::string& ss) {
  if (ek.size() != kEncapsulationKeySize) return false;
  // Every coefficient must already be reduced (FIPS 203 7.2).
  for (int i = 0; i < kK; ++i)
    if (encode(decode(ek.substr(384 * i, 384), 12), 12) != ek.substr(384 * i, 384)) return false;
  std::string in(m);
  in += H(ek);
  // The first half of the hash is the shared secret and the second drives the encryption. m must
  // be 32 bytes, since one bit is read for each coefficient.
  std::string g = G(in);
  ss = g.substr(0, 32);
  ct = pkeEncrypt(ek, m, std::string_view(g).substr(32));
  return true;
}

bool Encapsulate(std::string_view ek, std::string& ct, std::string& ss) {
  return EncapsulateWithRandom(ek, RandomBytes(32), ct, ss);
}

bool Decapsulate(std::string_view dk, std::string_view c, std::string& ss) {
  if (dk.size() != kDecapsulationKeySize || c.size() != kCiphertextSize) return false;
  std::string_view dkPke = dk.substr(0, 384 * kK), ek = dk.substr(384 * kK, kEncapsulationKeySize),
                   h = dk.substr(384 * kK + kEncapsulationKeySize, 32), z = dk.substr(dk.size() - 32);
  std::string m = pkeDecrypt(dkPke, c);
  std::string in = m;
  in.append(h);
  std::string g = G(in);
  // Computed for each ciphertext of the right size, before the comparison, so a mismatch takes no
  // extra work that timing could show.
  std::string rejected = J(std::string(z) + std::string(c));
  std::string again = pkeEncrypt(ek, m, std::string_view(g).substr(32));
  // Implicit rejection: a ciphertext that does not re-encrypt to itself yields J(z || c), chosen without a branch.
  bool same = CRYPTO_memcmp(again.data(), c.data(), c.size()) == 0;
  // A match turns into -1 and so 0xff, which selects g; a mismatch gives 0, which selects the
  // rejection secret.
  unsigned char mask = static_cast<unsigned char>(-static_cast<int>(same));
  ss.resize(32);
  for (int i = 0; i < 32; ++i)
    ss[i] = static_cast<char>((static_cast<unsigned char>(g[i]) & mask) | (static_cast<unsigned char>(rejected[i]) & ~mask));
  return true;
}

}  // namespace korvel::tls::mlkem768

/*
 * Builds the client's key exchange message, reads the server's answer and turns the random values
 * of both sides into data channel keys. A new client record gets fresh random sources and is
 * marshalled for sending; the server's reply is parsed into a record of its own, where just the
 * Server sources are filled. The derivation then takes both sides' sources and session IDs and
 * runs the PRF twice, first for a 48-byte master secret and then for 256 bytes of key block.
 * Nothing is kept between calls.
 */
#include "korvel/transport/openvpn/key_method.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace korvel::openvpn {

namespace {

// The wire form is a two-byte big-endian length, the bytes and a closing NUL that the length
// counts: "ab" becomes 00 03 61 62 00. An empty string is the bare length 00 00, without a NUL.
void putString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0), out.push_back(0);
    return;
  }
  // Length plus NUL then stays at 65535, the most two bytes can hold; a longer string would wrap
  // the length and misplace the fields after it.
  if (s.size() > 65534) s = s.substr(0, 65534);
  size_t l = s.size() + 1;
  out.push_back(uint8_t(l >> 8)), out.push_back(uint8_t(l));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

Result<std::string> readOpenVPNString(std::span<const uint8_t> b, size_t& off) {
  if (b.size() < off + 2) return Fail(ErrOpenVPNStringTruncated());
  size_t l = size_t(b[off]) << 8 | b[off + 1];
  // The check above makes this subtraction non-negative, and a length equal to what remains is
  // accepted.
  if (b.size() - off - 2 < l) return Fail(ErrOpenVPNStringTruncated());
  const uint8_t* p = b.data() + off + 2;
  // Moves past the whole field, NUL included, so the next call starts at the next length. On
  // failure off is left as it was.
  off += 2 + l;
  if (l == 0) return std::string();
  if (p[l - 1] == 0) --l;
  return std::string(reinterpret_cast<const char*>(p), l);
}

std::vector<uint8_t> hmacSum(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> a,
                             std::span<const uint8_t> b = {}) {
  std::vector<uint8_t> in(a.begin(), a.end());
  in.insert(in.end(), b.begin(), b.end());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), in.data(), in.size(), out, &n);
  return std::vector<uint8_t>(out, out + n);
}

// P_hash of the TLS 1.0 PRF: A(1) is the HMAC of the seed, each round emits the HMAC of A(i)
// followed by the seed, then A(i) is hashed on. For 48 bytes MD5 needs three rounds of 16; SHA-1
// makes three rounds of 20 and the last 12 bytes are cut off.
std::vector<uint8_t> pHash(const EVP_MD* md, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                           size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length + EVP_MAX_MD_SIZE);
  std::vector<uint8_t> a = hmacSum(md, secret, seed);
  while (out.size() < length) {
    auto chunk = hmacSum(md, secret, a, seed);
    out.insert(out.end(), chunk.begin(), chunk.end());
    a = hmacSum(md, secret, a);
  }
  out.resize(length);
  return out;
}

}  // namespace

const Error& ErrOpenVPNStringTruncated() {
  // Allocated once and not destroyed, so the reference stays valid even while other statics are
  // torn down.
  static const Error& e = *new Error("openvpn string truncated");
  return e;
}

std::vector<uint8_t> KeyMethod2Record::MarshalClient() const {
  // Four zero bytes and the method number 2. With sources of 48, 32 and 32 bytes the first string
  // starts at offset 117.
  std::vector<uint8_t> out{0, 0, 0, 0, 2};
  const KeySource& c = Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  putString(out, Options);
  putString(out, Username);
  putString(out, Password);
  putString(out, PeerInfo);
  return out;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password) {
  KeyMethod2Record r;
  KeySource& c = r.Sources.Client;
  for (auto s : {std::span<uint8_t>(c.PreMaster), std::span<uint8_t>(c.Random1), std::span<uint8_t>(c.Random2)})
    if (RAND_bytes(s.data(), int(s.size())) != 1) return Fail("random source failed");
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b) {
  // 5 bytes of prefix and method plus two 32-byte randoms; unlike the client's message, the
  // server's has no pre-master secret.
  if (b.size() < 69) return Fail("key method 2 packet too short");
  if (b[0] | b[1] | b[2] | b[3]) return Fail("invalid key method 2 prefix");
  if ((b[4] & 0x0F) != 2) return Fail("unsupported key method " + std::to_string(b[4]));
  KeyMethod2Record r;
  std::copy_n(b.data() + 5, 32, r.Sources.Server.Random1.begin());
  std::copy_n(b.data() + 37, 32, r.Sources.Server.Random2.begin());
  size_t off = 69;
  auto opts = readOpenVPNString(b, off);
  if (!opts) return Fail(Error::Wrap("read options: " + opts.error().Text(), {opts.error()}));
  r.Options = std::move(*opts);
  // The strings after the options are optional: the first one missing or cut short ends the
  // reading without an error, and it and those after it stay empty.
  for (std::string* s : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto v = readOpenVPNString(b, off);
    if (!v) break;
    *s = std::move(*v);
  }
  return r;
}

std::vector<uint8_t> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                std::span<const std::span<const uint8_t>> seeds, size_t length) {
  std::vector<uint8_t> seed(label.begin(), label.end());
  for (auto s : seeds) seed.insert(seed.end(), s.begin(), s.end());
  // Rounded up, so that an odd secret gives both halves its middle byte: 48 bytes split into 24
  // and 24, 5 bytes into 3 and 3 sharing the third.
  size_t half = (secret.size() + 1) / 2;
  auto md5 = pHash(EVP_md5(), secret.first(half), seed, length);
  auto sha1 = pHash(EVP_sha1(), secret.last(half), seed, length);
  for (size_t i = 0; i < length; ++i) md5[i] ^= sha1[i];
  return md5;
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t n, const KeySource& client, const KeySource& server,
                                            const SessionID& clientSession, const SessionID& serverSession) {
  if (n != 16 && n != 24 && n != 32) return Fail("unsupported data cipher key length " + std::to_string(n));
  const std::span<const uint8_t> masterSeeds[] = {client.Random1, server.Random1};
  auto master = openvpnPRF(client.PreMaster, "OpenVPN master secret", masterSeeds, 48);
  // The order of the parts is part of the derivation: both peers must join client before server,
  // or their keys differ.
  const std::span<const uint8_t> expSeeds[] = {client.Random2, server.Random2, clientSession, serverSession};
  auto block = openvpnPRF(master, "OpenVPN key expansion", expSeeds, 256);
  KeyMaterial k;
  // The block is four 64-byte slots: cipher and HMAC key for sending, then the same for receiving.
  // A cipher key is the first n bytes of its slot, so n = 16 takes bytes 0-15 and 128-143; HMAC
  // keys take the full 64.
  k.SendCipherKey.assign(block.begin(), block.begin() + long(n));
  k.SendHMACKey.assign(block.begin() + 64, block.begin() + 128);
  k.RecvCipherKey.assign(block.begin() + 128, block.begin() + 128 + long(n));
  k.RecvHMACKey.assign(block.begin() + 192, block.end());
  return k;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
  bool lzo = compLZO == "yes";
  bool big = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  std::string s = "V4,dev-type tun,link-mtu ";
  s += lzo ? "1544" : "1550";
  s += ",tun-mtu 1500,proto ";
  s += proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4";
  s += ",";
  if (lzo) s += "comp-lzo,";
  s += "cipher ";
  s += cipher;
  s += ",auth ";
  s += auth;
  s += ",keysize ";
  s += big ? "256" : "128";
  s += ",key-method 2,tls-client";
  return s;
}

}  // namespace korvel::openvpn

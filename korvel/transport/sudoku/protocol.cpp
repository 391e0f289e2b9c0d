/*
 * Turns settings and raw bytes into what a sudoku handshake needs, and back again. Settings are
 * checked and turned into encoding tables; host:port strings and hello records are packed into
 * fixed big-endian layouts and framed as KIP messages. Encoders and decoders come in pairs, so a
 * change to one layout needs the same change in its partner and in the peer. Key text is reduced
 * to a seed, from which the pre-shared and session keys of each direction are derived. Arriving
 * hellos can be tested for clock skew and for a repeated nonce, the latter against one
 * process-wide record guarded by locks.
 */
#include "korvel/transport/sudoku/protocol.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/format.h"
#include "korvel/transport/sudoku/crypto/keys.h"

namespace korvel::sudoku {

namespace {

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high digit first, so "0a" gives the single byte 10. An odd length or a
// character outside 0-9, a-f, A-F fails the whole string; an empty string succeeds with an empty
// buffer, so a caller that needs bytes has to test for that too.
std::optional<Bytes> decodeHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), b.data(), b.size());
  return d;
}

std::span<const uint8_t> u8(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Appends the low n bytes of v and drops higher bits, so the caller must know that v fits: 443
// with n = 2 appends 01 BB.
void putBE(Bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
// Inverse of putBE. It reads n bytes without a bounds check, so the caller proves the length
// first, and n is at most 8 or the leading bytes are shifted out.
uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// A byte between single quotes, escaped when it is not printable.
std::string quoteByte(uint8_t c) {
  if (c == '\'' || c == '\\') return std::string("'\\") + char(c) + "'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + char(c) + "'";
  switch (c) {
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    default:
      return Sprintf("'\\x%02x'", int(c));
  }
}

// Held while an installed clock function runs, not just while it is looked up. The mutex is not
// recursive, so such a function must not call Now or SetClockForTest itself.
std::mutex clockMu;
NowFunc& clockFunc() {
  static NowFunc f;
  return f;
}

}  // namespace

SysTime Now() {
  std::lock_guard lk(clockMu);
  if (clockFunc()) return clockFunc()();
  return std::chrono::system_clock::now();
}

// An empty function brings the system clock back, since Now tests the stored function before
// calling it.
void SetClockForTest(NowFunc f) {
  std::lock_guard lk(clockMu);
  clockFunc() = std::move(f);
}

// ---- configuration ----

ProtocolConfig DefaultConfig() {
  ProtocolConfig c;
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.HandshakeTimeoutSeconds = 5;
  c.HTTPMaskMode = "legacy";
  c.HTTPMaskMultiplex = "off";
  return c;
}

// When just one bound is given and contradicts the default of the other, the default gives way.
// With defaults 10 and 30, max = 5 alone yields {5, 5} and min = 40 alone yields {40, 40}. Two
// given bounds are returned as they are, even when inverted, and Validate then rejects them.
std::pair<int64_t, int64_t> ResolvePadding(std::optional<int64_t> min, std::optional<int64_t> max, int64_t defMin,
                                           int64_t defMax) {
  int64_t lo = DerefInt(min, defMin), hi = DerefInt(max, defMax);
  if (!min && max && hi < lo) lo = hi;
  if (min && !max && hi < lo) hi = lo;
  return {lo, hi};
}

// Stops at the first problem; a default-constructed Error means success. The padding bounds are
// each checked against 0 to 100 before they are compared with one another.
Error Validate(const ProtocolConfig& c) {
  if (!c.Table && c.Tables.empty()) return Error("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < c.Tables.size(); ++i) {
    if (!c.Tables[i]) return Errorf("tables[%d] cannot be nil", i);
  }
  if (c.Key.empty()) return Error("key cannot be empty");
  if (c.AEADMethod != "aes-128-gcm" && c.AEADMethod != "chacha20-poly1305" && c.AEADMethod != "none") {
    return Errorf("invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none", c.AEADMethod);
  }
  if (c.PaddingMin < 0 || c.PaddingMin > 100) return Errorf("padding-min must be between 0 and 100, got %d", c.PaddingMin);
  if (c.PaddingMax < 0 || c.PaddingMax > 100) return Errorf("padding-max must be between 0 and 100, got %d", c.PaddingMax);
  if (c.PaddingMax < c.PaddingMin) {
    return Errorf("padding-max (%d) must be >= padding-min (%d)", c.PaddingMax, c.PaddingMin);
  }
  if (c.HandshakeTimeoutSeconds < 0) return Errorf("handshake-timeout must be >= 0, got %d", c.HandshakeTimeoutSeconds);
  // The comparison works on a trimmed, lower-case copy and the config keeps its original spelling,
  // so " WS " passes here and later readers have to normalise the field themselves.
  auto mode = lower(trim(c.HTTPMaskMode));
  if (mode != "" && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws") {
    return Errorf("invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws", c.HTTPMaskMode);
  }
  // Outer slashes are optional: "/abc/" is judged as "abc". A value of slashes alone leaves an
  // empty segment and fails, as does "a/b", while a blank value counts as not set and skips the
  // check.
  auto root = trim(c.HTTPMaskPathRoot);
  if (!root.empty()) {
    size_t a = root.find_first_not_of('/');
    size_t b = root.find_last_not_of('/');
    std::string seg = a == std::string::npos ? std::string() : root.substr(a, b - a + 1);
    if (seg.empty() || seg.find('/') != std::string::npos) {
      return Error("invalid http-mask-path-root: must be a single path segment");
    }
    for (char ch : seg) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') {
        return Error("invalid http-mask-path-root: contains invalid character " + quoteByte(uint8_t(ch)));
      }
    }
  }
  auto mux = lower(trim(c.HTTPMaskMultiplex));
  if (mux != "" && mux != "off" && mux != "auto" && mux != "on") {
    return Errorf("invalid http-mask-multiplex: %s, must be one of: off, auto, on", c.HTTPMaskMultiplex);
  }
  return Error();
}

Error ValidateClient(const ProtocolConfig& c) {
  if (auto e = Validate(c)) return e;
  if (c.ServerAddress.empty()) return Error("server address cannot be empty");
  if (c.TargetAddress.empty()) return Error("target address cannot be empty");
  return Error();
}

Result<std::string> NormalizeTableType(std::string_view word) { return obfs::NormalizeASCIIMode(word); }

// The list takes precedence over the single table. The result is empty when neither is set, a
// state Validate refuses.
std::vector<TablePtr> tableCandidates(const ProtocolConfig& c) {
  if (!c.Tables.empty()) return c.Tables;
  if (c.Table) return {c.Table};
  return {};
}

namespace {

bool blank(std::string_view s) { return trim(s).empty(); }

// The result has at least one element: with nothing configured it is one empty pattern, so one
// table is still built. NewServerTablesWithCustomPatterns depends on this when it reads front().
std::vector<std::string> normalizeCustomPatterns(std::string_view single, const std::vector<std::string>& list) {
  if (!list.empty()) return list;
  if (!blank(single)) return {std::string(single)};
  return {std::string()};
}

// Gives one table per pattern in the order of the list. The first failure drops the tables already
// built, so a caller gets the full set or an error. Patterns are trimmed here because
// normalizeCustomPatterns passes them on untouched.
Result<std::vector<TablePtr>> buildTables(std::string_view seed, std::string_view type,
                                          const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : patterns) {
    auto t = obfs::NewTableWithCustom(seed, type, trim(p));
    if (!t) return Fail(t.error());
    out.push_back(*t);
  }
  return out;
}

}  // namespace

// RFC 8032 5.1.3: y below p and (y^2 - 1) / (d y^2 + 1) a square, x = 0 only with the sign bit clear. Every
// curve point passes, small-order ones too. A point so decoded re-encodes to the same 32 bytes.
bool isEdwardsPoint(const crypto::Point& enc) {
  // The encoding is little-endian and BN_bin2bn reads big-endian, hence the reversal. It also
  // moves the sign of x, the top bit of the last byte, to the top of be[0], where it must be
  // cleared before the rest is read as y.
  uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = enc[size_t(31 - i)];
  bool sign = be[0] & 0x80;
  be[0] &= 0x7F;
  BN_CTX* ctx = BN_CTX_new();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  BIGNUM *p = BN_CTX_get(ctx), *y = BN_CTX_get(ctx), *d = BN_CTX_get(ctx), *t = BN_CTX_get(ctx),
         *u = BN_CTX_get(ctx), *v = BN_CTX_get(ctx), *e = BN_CTX_get(ctx), *w = BN_CTX_get(ctx);
  bool ok = false;
  // Once one BN_CTX_get fails, the later ones on that context return null as well, so testing the
  // last pointer covers all eight.
  if (w) {
    // p = 2^255 - 19; d = -121665 / 121666.
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
    BN_bin2bn(be, 32, y);
    // A value of p or more would be a second spelling of a smaller y, for example p + 1 for 1, and
    // would not re-encode to the same bytes.
    if (BN_cmp(y, p) < 0) {
      BN_set_word(t, 121666);
      BN_mod_inverse(d, t, p, ctx);
      BN_mul_word(d, 121665);
      BN_mod(d, d, p, ctx);
      // d holds 121665 / 121666 at this point; subtracting it from p gives the negative, still
      // within the range 1 to p - 1.
      BN_sub(d, p, d);
      BN_mod_sqr(t, y, p, ctx);  // y^2
      // u is the numerator y^2 - 1. For y = 0 it becomes -1, so p is added to bring it back into
      // range.
      BN_copy(u, t);
      BN_sub_word(u, 1);
      if (BN_is_negative(u)) BN_add(u, u, p);
      BN_mod_mul(v, d, t, p, ctx);
      BN_add_word(v, 1);
      BN_mod(v, v, p, ctx);
      // The exponent p - 2 inverts v by Fermat's little theorem. v cannot be zero: -1 is a square
      // modulo p and d is not, so d y^2 never equals -1.
      BN_copy(e, p);
      BN_sub_word(e, 2);
      BN_mod_exp(t, v, e, p, ctx);  // 1 / v
      BN_mod_mul(w, u, t, p, ctx);  // x^2
      // Zero has no distinct negative, so a set sign bit has no meaning here. y = 1 takes this
      // path: its bytes pass with the bit clear and fail with it set.
      if (BN_is_zero(w)) {
        ok = !sign;
      } else {
        // The exponent is (p - 1) / 2, exact because p is odd. The power is 1 when x^2 really has
        // a root and p - 1 when it has none.
        BN_copy(e, p);
        BN_sub_word(e, 1);
        BN_rshift1(e, e);
        BN_mod_exp(t, w, e, p, ctx);  // Euler's criterion
        ok = BN_is_one(t);
      }
    }
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customPattern,
                                                          const std::vector<std::string>& customPatterns) {
  auto patterns = normalizeCustomPatterns(customPattern, customPatterns);
  // The mode is parsed before any table is built, so a bad mode is reported ahead of any pattern
  // error. The parsed tokens are not needed here, as buildTables passes the text on.
  if (auto m = obfs::ParseASCIIMode(tableType); !m) return Fail(m.error());
  return buildTables(seed, tableType, patterns);
}

Result<std::vector<TablePtr>> NewClientTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customPattern,
                                                                const std::vector<std::string>& customPatterns) {
  return NewTablesWithCustomPatterns(seed, tableType, customPattern, customPatterns);
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customPattern,
                                                                const std::vector<std::string>& customPatterns) {
  auto patterns = normalizeCustomPatterns(customPattern, customPatterns);
  auto mode = obfs::ParseASCIIMode(tableType);
  if (!mode) return Fail(mode.error());
  // With an entropy uplink, a server whose first pattern is not blank gets one more candidate in
  // front, the table without a pattern: {"p1", "p2"} becomes {"", "p1", "p2"}. Candidate positions
  // therefore differ from those of a client built from the same settings.
  if (mode->first == "entropy" && !blank(patterns.front())) patterns.insert(patterns.begin(), std::string());
  return NewTablesWithCustomPatterns(seed, tableType, "", patterns);
}

// Reduces a key to the text that seeds key derivation. Hex of 32 bytes that decodes to a curve
// point is taken as a public key and returned in its canonical encoding. Other 32-byte values, and
// 64-byte ones, are tried as private keys and replaced by their public key's encoding. Whatever
// fits neither is used as trimmed text. The point test comes first, so bytes that pass it never
// reach RecoverPublicKey.
std::string ClientAEADSeed(std::string_view key) {
  auto k = trim(key);
  if (k.empty()) return k;
  auto raw = decodeHex(k);
  if (!raw) return k;
  if (raw->size() == 32) {
    // A point encoding is a public key; its canonical form is the seed.
    crypto::Point p;
    std::memcpy(p.data(), raw->data(), 32);
    if (isEdwardsPoint(p)) return crypto::EncodePoint(p);
  }
  if (raw->size() == 32 || raw->size() == 64) {
    auto pub = crypto::RecoverPublicKey(k);
    if (pub) return crypto::EncodePoint(*pub);
  }
  return k;
}

// Both ends must reach the same seed or their derived keys differ, so the server shares the
// client's mapping.
std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

// ---- addresses ----

namespace {

Result<uint16_t> parsePort(const std::string& s) {
  auto bad = [&](const char* why) { return Fail(Sprintf("strconv.ParseUint: parsing %q: %s", s, why)); };
  if (s.empty()) return bad("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad("invalid syntax");
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v below 655360, so a long digit string cannot overflow.
    // "70000" fails on its last digit, while leading zeros are harmless: "0080" is 80.
    if (v > 65535) return bad("value out of range");
  }
  return uint16_t(v);
}

}  // namespace

Result<Bytes> EncodeAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = parsePort(hp->second);
  if (!port) return Fail(port.error());
  std::string host = hp->first;
  // An IPv6 zone such as the "%eth0" in "fe80::1%eth0" has no place in the 16 address bytes, so it
  // is cut off before parsing.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  Bytes out;
  if (auto ip = IP::Parse(host)) {
    IP u = ip->Unmap();
    if (u.Is4()) {
      out.push_back(0x01);
      auto b = u.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x04);
      auto b = u.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (host.size() > 255) return Fail("domain too long");
    out.push_back(0x03);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  putBE(out, *port, 2);
  return out;
}

namespace {

// The span must already hold 4 bytes for type 1 and 16 for type 4, as the length is not checked
// here. Both decoders size it from the type byte.
std::string joinAddr(uint8_t type, std::span<const uint8_t> a, uint16_t port) {
  std::string host;
  if (type == 0x01) {
    host = IP::FromBytes(a.data(), 4).String();
  } else if (type == 0x04) {
    host = IP::FromBytes(a.data(), 16).String();
  } else {
    host.assign(a.begin(), a.end());
  }
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace

// Each read asks for no more than the address needs, so what follows the port stays on the
// connection for the next reader.
net::Task<Result<std::string>> DecodeAddress(net::Conn& r) {
  uint8_t type = 0;
  if (auto e = co_await net::ReadFull(r, std::span(&type, 1))) co_return Fail(e);
  Bytes a;
  if (type == 0x01) {
    a.resize(4);
  } else if (type == 0x04) {
    a.resize(16);
  } else if (type == 0x03) {
    uint8_t n = 0;
    if (auto e = co_await net::ReadFull(r, std::span(&n, 1))) co_return Fail(e);
    a.resize(n);
  } else {
    co_return Fail(Errorf("unknown address type: %d", int(type)));
  }
  if (!a.empty()) {
    if (auto e = co_await net::ReadFull(r, a)) co_return Fail(e);
  }
  uint8_t pb[2];
  if (auto e = co_await net::ReadFull(r, pb)) co_return Fail(e);
  co_return joinAddr(type, a, uint16_t(getBE(pb, 2)));
}

// Reads the layout of DecodeAddress from memory. Bytes after the port are ignored, so a caller
// that needs an exact fit has to check the length itself.
Result<std::string> DecodeAddressBytes(std::span<const uint8_t> b) {
  size_t off = 0;
  auto take = [&](size_t n) -> Result<std::span<const uint8_t>> {
    // The buffer {01} ends where the address should begin and gives EOF; {01, 7F} ends inside it
    // and gives unexpected EOF.
    if (off + n > b.size()) return Fail(off == b.size() ? ErrEOF() : ErrUnexpectedEOF());
    auto s = b.subspan(off, n);
    off += n;
    return s;
  };
  auto t = take(1);
  if (!t) return Fail(t.error());
  uint8_t type = (*t)[0];
  size_t n = 0;
  if (type == 0x01) {
    n = 4;
  } else if (type == 0x04) {
    n = 16;
  } else if (type == 0x03) {
    auto l = take(1);
    if (!l) return Fail(l.error());
    n = (*l)[0];
  } else {
    return Fail(Errorf("unknown address type: %d", int(type)));
  }
  // Each read stands alone: a cut inside the address is the end of stream when it falls on a read's start.
  Result<std::span<const uint8_t>> a = std::span<const uint8_t>();
  if (n) a = take(n);
  if (!a) return Fail(a.error());
  auto p = take(2);
  if (!p) return Fail(p.error());
  return joinAddr(type, *a, uint16_t(getBE(p->data(), 2)));
}

// ---- KIP ----

const Error& ErrKIPProtocol() {
  static const Error e("kip protocol error");
  return e;
}

// A frame is "kip", the type, a two-byte length and the payload; type 1 with three bytes starts 6B
// 69 70 01 00 03. The length field sets the 65535 limit. Header and payload are separate writes,
// so nothing else may write to w until the task ends, and the memory behind payload must stay
// valid as long.
net::Task<Error> WriteKIPMessage(net::Conn* w, uint8_t type, std::span<const uint8_t> payload) {
  if (!w) co_return Errorf("%w: nil writer", ErrKIPProtocol());
  if (payload.size() > 65535) co_return Errorf("%w: payload too large: %d", ErrKIPProtocol(), payload.size());
  Bytes head{'k', 'i', 'p', type};
  putBE(head, payload.size(), 2);
  if (auto e = co_await net::WriteFull(*w, head)) co_return e;
  if (!payload.empty()) {
    if (auto e = co_await net::WriteFull(*w, payload)) co_return e;
  }
  co_return Error();
}

// Read failures are returned as they come; just a null reader and a wrong magic carry
// ErrKIPProtocol. The two-byte length bounds the payload allocation at 65535 bytes.
net::Task<Result<KIPMessage>> ReadKIPMessage(net::Conn* r) {
  if (!r) co_return Fail(Errorf("%w: nil reader", ErrKIPProtocol()));
  uint8_t h[6];
  if (auto e = co_await net::ReadFull(*r, h)) co_return Fail(e);
  if (h[0] != 'k' || h[1] != 'i' || h[2] != 'p') co_return Fail(Errorf("%w: bad magic", ErrKIPProtocol()));
  KIPMessage m;
  m.Type = h[3];
  size_t n = size_t(getBE(h + 4, 2));
  if (n) {
    m.Payload.resize(n);
    if (auto e = co_await net::ReadFull(*r, m.Payload)) co_return Fail(e);
  }
  co_return m;
}

// The hash is the first 8 bytes of a SHA-256. A hex key is hashed in decoded form, so the case of
// its digits makes no difference; other keys are hashed as trimmed text. A blank key gives all
// zeros.
UserHashBytes kipUserHashFromKey(std::string_view key) {
  UserHashBytes h{};
  auto k = trim(key);
  if (k.empty()) return h;
  auto raw = decodeHex(k);
  auto d = (raw && !raw->empty()) ? sha256(*raw) : sha256(u8(k));
  std::memcpy(h.data(), d.data(), 8);
  return h;
}

std::string userHashHex(const UserHashBytes& h) {
  static const char* hx = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s.push_back(hx[b >> 4]);
    s.push_back(hx[b & 15]);
  }
  return s;
}

// Offsets are time 0, user hash 8, nonce 16, public key 32, features 64 and the optional table
// hint 68. That makes 68 bytes without the hint and 72 with it, and the decoder tells the two
// apart by length alone.
Bytes KIPClientHello::EncodePayload() const {
  Bytes out;
  out.reserve(72);
  putBE(out, uint64_t(Timestamp.time_since_epoch().count()), 8);
  out.insert(out.end(), UserHash.begin(), UserHash.end());
  out.insert(out.end(), Nonce.begin(), Nonce.end());
  out.insert(out.end(), ClientPub.begin(), ClientPub.end());
  putBE(out, Features, 4);
  if (HasTableHint) putBE(out, TableHint, 4);
  return out;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b) {
  if (b.size() < 68) return Fail(Errorf("%w: client hello too short", ErrKIPProtocol()));
  KIPClientHello h;
  h.Timestamp = HelloTime(std::chrono::seconds(int64_t(getBE(b.data(), 8))));
  std::memcpy(h.UserHash.data(), b.data() + 8, 8);
  std::memcpy(h.Nonce.data(), b.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), b.data() + 32, 32);
  h.Features = uint32_t(getBE(b.data() + 64, 4));
  // A payload of 69 to 71 bytes is read as having no hint, and bytes past 72 are ignored.
  if (b.size() >= 72) {
    h.TableHint = uint32_t(getBE(b.data() + 68, 4));
    h.HasTableHint = true;
  }
  return h;
}

Bytes KIPServerHello::EncodePayload() const {
  Bytes out(Nonce.begin(), Nonce.end());
  out.insert(out.end(), ServerPub.begin(), ServerPub.end());
  putBE(out, SelectedFeats, 4);
  return out;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b) {
  // 16 bytes of nonce, 32 of public key and 4 of features make 52. Unlike the client hello, no
  // other length is accepted.
  if (b.size() != 52) return Fail(Errorf("%w: server hello bad len: %d", ErrKIPProtocol(), b.size()));
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), b.data(), 16);
  std::memcpy(h.ServerPub.data(), b.data() + 16, 32);
  h.SelectedFeats = uint32_t(getBE(b.data() + 48, 4));
  return h;
}

// Accepts a minute of skew either way, ends included: at second 1000, timestamps from 940 to 1060
// pass. Freshness alone does not stop a repeat within that window; the nonce record does.
bool helloFresh(const KIPClientHello& h, SysTime now) {
  using std::chrono::seconds;
  auto n = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  auto t = h.Timestamp.time_since_epoch().count();
  // The clock's seconds are far from the 64-bit ends; the peer's may sit at either, so no difference is taken.
  return t >= n - 60 && t <= n + 60;
}

// ---- keys ----

namespace {

// HKDF over OpenSSL: expand-only when prk is given as the key, or extract-then-expand with a salt.
bool hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
          std::span<uint8_t> out) {
  // Every setup step has to succeed before the derive call, and the context is freed on both
  // outcomes. The contents of out count only when the result is true.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set_hkdf_mode(ctx, mode) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), int(key.size())) > 0 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size())) > 0) &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), int(info.size())) > 0;
  size_t n = out.size();
  // n goes in as the room available and comes back as the length written. In extract-only mode
  // that is the 32 bytes of a SHA-256 output, so out must have that size there.
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &n) > 0 && n == out.size();
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

// The hashed seed serves directly as the pseudorandom key, so no extract step or salt is needed.
// The two labels are what makes the directions differ, and both peers must use the same strings.
DirectionKeys derivePSKDirectionalBases(std::string_view seed) {
  auto k = sha256(u8(seed));
  DirectionKeys d{Bytes(32), Bytes(32)};
  hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, k, {}, "sudoku-psk-c2s", d.c2s);
  hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, k, {}, "sudoku-psk-s2c", d.s2c);
  return d;
}

// The seed's hash is the salt and the shared secret followed by the nonce is the input, so a
// change in any of the three gives new keys. Peers must join secret and nonce in this order. The
// extracted key is then expanded once per direction under its own label.
Result<DirectionKeys> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                    std::span<const uint8_t> nonce) {
  auto salt = sha256(u8(seed));
  Bytes ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  std::array<uint8_t, 32> prk{};
  if (!hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, ikm, salt, "", prk)) return Fail("hkdf extract failed");
  DirectionKeys d{Bytes(32), Bytes(32)};
  if (!hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, {}, "sudoku-session-c2s", d.c2s)) {
    return Fail(Errorf("hkdf expand c2s: %w", Error("hkdf expand failed")));
  }
  if (!hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, {}, "sudoku-session-s2c", d.s2c)) {
    return Fail(Errorf("hkdf expand s2c: %w", Error("hkdf expand failed")));
  }
  return d;
}

Error randomFill(std::span<uint8_t> out) {
  // sodium_init returns 1 when the library is already set up, so calling it each time is fine and
  // a negative value alone means failure.
  if (sodium_init() < 0) return Error("crypto/rand: random source failed");
  randombytes_buf(out.data(), out.size());
  return Error();
}

// The private key comes from libsodium's source, so OpenSSL's random generator keeps no state on I/O threads.
Result<X25519Key> newX25519Key() {
  X25519Key k;
  if (auto e = randomFill(k.priv)) return Fail(e);
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.priv.data(), 32);
  if (!p) return Fail("x25519 key setup failed");
  size_t n = 32;
  bool ok = EVP_PKEY_get_raw_public_key(p, k.pub.data(), &n) > 0 && n == 32;
  // Freed before the result is examined, so success and failure both release the key object.
  EVP_PKEY_free(p);
  if (!ok) return Fail("x25519 public key failed");
  return k;
}

Result<std::array<uint8_t, 32>> x25519SharedSecret(const X25519Key* priv, std::span<const uint8_t> peerPub) {
  if (!priv) return Fail("nil priv");
  if (peerPub.size() != 32) return Fail(Errorf("parse peer pub: %w", Error("crypto/ecdh: invalid public key")));
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv->priv.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), 32);
  std::array<uint8_t, 32> out{};
  bool ok = false;
  if (mine && peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    size_t n = 32;
    // OpenSSL refuses an all-zero result, which a low-order peer point gives.
    ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
         EVP_PKEY_derive(ctx, out.data(), &n) > 0 && n == 32;
    EVP_PKEY_CTX_free(ctx);
  }
  // Either pointer may be null when its setup failed, which EVP_PKEY_free accepts.
  EVP_PKEY_free(mine);
  EVP_PKEY_free(peer);
  if (!ok) {
    // OpenSSL's error queue belongs to the thread. Entries left behind could be taken for the
    // failure of a later, unrelated call on the same thread.
    ERR_clear_error();
    return Fail(Errorf("ecdh: %w", Error("crypto/ecdh: bad X25519 remote ECDH input: low order point")));
  }
  return out;
}

// ---- replay ----

bool nonceSet::allow(SysTime now, std::chrono::seconds life, const std::array<uint8_t, 16>& nonce) {
  // The lookup and the insert happen under one lock, so of two simultaneous calls with the same
  // nonce on this set just one can succeed.
  std::lock_guard lk(mu_);
  if (life.count() <= 0) life = std::chrono::seconds(60);
  // Pruning walks the whole map, so it waits until half a lifetime has passed, 30 seconds for a
  // life of 60, or until the map has outgrown its limit.
  if (now - lastPrune_ > life / 2 || m_.size() > maxEntries_) {
    for (auto it = m_.begin(); it != m_.end();) it = it->second > now ? std::next(it) : m_.erase(it);
    lastPrune_ = now;
    while (m_.size() > maxEntries_) m_.erase(m_.begin());
  }
  auto it = m_.find(nonce);
  // An expired nonce can remain in the map between prunes, so being present is not enough to
  // refuse it. The assignment below then renews its expiry.
  if (it != m_.end() && it->second > now) return false;
  m_[nonce] = now + life;
  return true;
}

// An empty set counts as expired, which lets the sweep drop it.
bool nonceSet::allExpired(SysTime now) {
  std::lock_guard lk(mu_);
  for (auto& [k, exp] : m_) {
    if (exp > now) return false;
  }
  return true;
}

size_t nonceSet::size() {
  std::lock_guard lk(mu_);
  return m_.size();
}

// The caller must hold mu_, since operator[] may insert a new bucket.
std::shared_ptr<nonceSet> handshakeReplayProtector::loadOrStore(const std::string& key) {
  auto& s = users_[key];
  if (!s) s = std::make_shared<nonceSet>(4096);
  return s;
}

// Buckets whose nonces have all expired are dropped once a minute, so the map does not grow with every user hash
// ever seen; their nonces would pass anyway.
void handshakeReplayProtector::dropExpiredBuckets(SysTime now) {
  // Runs inside allow with mu_ held, so the interval keeps the full walk from burdening each
  // handshake.
  if (now - lastSweep_ < std::chrono::seconds(60)) return;
  lastSweep_ = now;
  for (auto it = users_.begin(); it != users_.end();) {
    it = it->second->allExpired(now) ? users_.erase(it) : std::next(it);
  }
}

bool handshakeReplayProtector::allow(const std::string& userHash, const std::array<uint8_t, 16>& nonce,
                                     SysTime now) {
  // The copied pointer keeps the bucket alive after mu_ is released, even if another thread's
  // sweep erases it from the map. The nonce check then needs the bucket's own lock alone, so users
  // do not wait for each other there. The sweep takes mu_ first and a bucket's lock second; bucket
  // methods must never take mu_.
  std::shared_ptr<nonceSet> set;
  {
    std::lock_guard lk(mu_);
    dropExpiredBuckets(now);
    // Hellos without a user hash share the bucket "_".
    set = loadOrStore(userHash.empty() ? std::string("_") : userHash);
  }
  return set->allow(now, handshakeReplayTTL, nonce);
}

size_t handshakeReplayProtector::buckets() {
  std::lock_guard lk(mu_);
  return users_.size();
}

handshakeReplayProtector& handshakeReplay() {
  static handshakeReplayProtector p;
  return p;
}

// The returned function captures nothing and goes to the process-wide protector, so a nonce
// recorded through one copy is refused through another.
ReplayAllowFunc handshakeReplayAllow() {
  return [](const std::string& u, const std::array<uint8_t, 16>& n, SysTime now) {
    return handshakeReplay().allow(u, n, now);
  };
}

}  // namespace korvel::sudoku

/*
 * Decodes the binary ECHConfigList into structures, failing with an error that names the field
 * where decoding stopped. ParseECHConfigList checks the outer length, then calls ParseECHConfig on
 * the remaining bytes and steps forward by each entry's declared length. All reads go through a
 * small cursor that refuses to pass the end of its span. Decoded fields are copied out, so the
 * result does not depend on the input buffer.
 */
#include "korvel/component/ech/echparser/echparser.h"

namespace korvel::ech {
namespace {

constexpr uint16_t kVersionDraft13 = 0xFE0D;

// A bounds-checked reader over a byte span.
class reader {
 public:
  explicit reader(std::span<const uint8_t> d) : d_(d) {}
  bool u8(uint8_t& v) {
    if (d_.size() < 1) return false;
    v = d_[0];
    d_ = d_.subspan(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (d_.size() < 2) return false;
    v = static_cast<uint16_t>(d_[0] << 8 | d_[1]);
    d_ = d_.subspan(2);
    return true;
  }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (d_.size() < n) return false;
    out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  // When the body is too short the length prefix has already been consumed, so a reader is of no
  // use after a failure; the callers here return at once.
  bool prefixed8(std::span<const uint8_t>& out) {
    uint8_t n;
    return u8(n) && bytes(n, out);
  }
  bool prefixed16(std::span<const uint8_t>& out) {
    uint16_t n;
    return u16(n) && bytes(n, out);
  }
  bool empty() const { return d_.empty(); }

 private:
  std::span<const uint8_t> d_;
};

std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

Error EchConfigErr(const std::string& field) {
  if (field.empty()) return Error("tls: malformed ECHConfig");
  return Error("tls: malformed ECHConfig, invalid " + field + " field");
}

Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data) {
  reader r(data);
  ParsedECHConfig out;
  ECHConfig& c = out.config;
  if (!r.u16(c.Version)) return Fail(EchConfigErr("version"));
  if (!r.u16(c.Length)) return Fail(EchConfigErr("length"));
  // Length counts the bytes after the four of version and length: a value of 58 needs 62 bytes of
  // data.
  if (data.size() < size_t{c.Length} + 4) return Fail(EchConfigErr("length"));
  c.raw = vec(data.first(size_t{c.Length} + 4));
  // Other versions may lay out their contents differently, so nothing past the length is
  // interpreted and the caller gets an empty configuration to pass over.
  if (c.Version != kVersionDraft13) return ParsedECHConfig{true, {}};

  std::span<const uint8_t> s;
  if (!r.u8(c.ConfigID)) return Fail(EchConfigErr("config_id"));
  if (!r.u16(c.KemID)) return Fail(EchConfigErr("kem_id"));
  if (!r.prefixed16(s)) return Fail(EchConfigErr("public_key"));
  c.PublicKey = vec(s);
  if (!r.prefixed16(s)) return Fail(EchConfigErr("cipher_suites"));
  // Each suite takes four bytes. A list of 8 yields two suites; one of 6 yields the first, then
  // fails at the second's aead_id.
  for (reader cs(s); !cs.empty();) {
    ECHCipher suite;
    if (!cs.u16(suite.KDFID)) return Fail(EchConfigErr("cipher_suites kdf_id"));
    if (!cs.u16(suite.AEADID)) return Fail(EchConfigErr("cipher_suites aead_id"));
    c.SymmetricCipherSuite.push_back(suite);
  }
  if (!r.u8(c.MaxNameLength)) return Fail(EchConfigErr("maximum_name_length"));
  if (!r.prefixed8(s)) return Fail(EchConfigErr("public_name"));
  c.PublicName = vec(s);
  if (!r.prefixed16(s)) return Fail(EchConfigErr("extensions"));
  for (reader ex(s); !ex.empty();) {
    ECHExtension e;
    std::span<const uint8_t> d;
    if (!ex.u16(e.Type)) return Fail(EchConfigErr("extensions type"));
    if (!ex.prefixed16(d)) return Fail(EchConfigErr("extensions data"));
    e.Data = vec(d);
    c.Extensions.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  // The two-byte prefix must count exactly what follows: a 64-byte input has to start with 00 3E,
  // which is 62. Trailing bytes are refused too.
  if (data.size() < 2 || size_t(data[0] << 8 | data[1]) != data.size() - 2) {
    return Fail(Error("tls: malformed ECHConfigList"));
  }
  std::vector<ECHConfig> out;
  auto rest = data.subspan(2);
  while (!rest.empty()) {
    // Guarantees that the length bytes read below, rest[2] and rest[3], exist.
    if (rest.size() < 4) return Fail(EchConfigErr(""));
    auto c = ParseECHConfig(rest);
    if (!c) return Fail(c.error());
    // A skipped configuration comes back empty: advance by the length it declares.
    rest = rest.subspan((size_t(rest[2]) << 8 | rest[3]) + 4);
    if (!c->skip) out.push_back(std::move(c->config));
  }
  return out;
}

}  // namespace korvel::ech

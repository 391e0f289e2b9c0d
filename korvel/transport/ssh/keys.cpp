/*
 * Parses and writes SSH public keys and checks that a private key can be read. Public keys go
 * through one cursor that consumes length-prefixed fields from the front, guided by the key type,
 * and a key is accepted only when its fields use up the input exactly. Authorized-keys lines are
 * decoded from Base64 and then take that same path. Private keys are routed by the label of their
 * first PEM block: the OpenSSH form is walked field by field with the same cursor, other labels
 * are handed to OpenSSL. There is no state shared between calls.
 */
#include "korvel/transport/ssh/keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

#include "korvel/common/base/base64.h"

namespace korvel::ssh {
namespace {

// Reads the length-prefixed fields of the SSH wire encoding.
class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : b_(b) {}
  std::optional<uint32_t> u32() {
    if (b_.size() < 4) return std::nullopt;
    // Big-endian. The casts come before the shifts because a byte promotes to signed int, where a
    // high bit shifted by 24 would overflow.
    uint32_t v = uint32_t(b_[0]) << 24 | uint32_t(b_[1]) << 16 | uint32_t(b_[2]) << 8 | b_[3];
    b_ = b_.subspan(4);
    return v;
  }
  // Takes a four-byte length and that many bytes: "ssh-rsa" arrives as 00 00 00 07 plus 7 bytes,
  // so 11 are consumed. The result views the input and must not outlive it. When the length is too
  // large its four bytes are already gone, so a failed reader can't be retried.
  std::optional<std::span<const uint8_t>> str() {
    auto n = u32();
    if (!n || *n > b_.size()) return std::nullopt;
    auto s = b_.first(*n);
    b_ = b_.subspan(*n);
    return s;
  }
  // A field that must be present; false when it is not.
  bool skip(size_t count = 1) {
    for (size_t i = 0; i < count; ++i)
      if (!str()) return false;
    return true;
  }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> rest() const { return b_; }

 private:
  std::span<const uint8_t> b_;
};

std::string text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

struct ecCurve {
  std::string_view type, curve;
  size_t point;  // uncompressed point length
};
// A point is one format byte and two coordinates: 1 + 2*32 = 65, 1 + 2*48 = 97, and for 521 bits,
// rounded up to 66 bytes, 1 + 2*66 = 133.
constexpr ecCurve kCurves[] = {{"ecdsa-sha2-nistp256", "nistp256", 65},
                               {"ecdsa-sha2-nistp384", "nistp384", 97},
                               {"ecdsa-sha2-nistp521", "nistp521", 133},
                               {"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", 65}};

// The fields after the type string of a public key; false when they do not fit the type.
bool publicFields(std::string_view type, reader& r) {
  if (type == "ssh-rsa") return r.skip(2);  // e, n
  if (type == "ssh-dss") return r.skip(4);  // p, q, g, y
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    auto k = r.str();
    if (!k || k->size() != 32) return false;
    return type == "ssh-ed25519" || r.skip();  // application
  }
  for (const auto& c : kCurves) {
    if (type != c.type) continue;
    auto curve = r.str();
    auto point = r.str();
    // The size test must precede the index: it ensures the point has a first byte. A leading 4
    // marks the uncompressed form.
    if (!curve || text(*curve) != c.curve || !point || point->size() != c.point || (*point)[0] != 4) return false;
    return !type.starts_with("sk-") || r.skip();
  }
  return false;
}

// Kept apart from publicFields so that an unknown algorithm and malformed fields give different
// errors. A type added to one must be added to the other.
bool knownType(std::string_view type) {
  if (type == "ssh-rsa" || type == "ssh-dss" || type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com")
    return true;
  for (const auto& c : kCurves)
    if (type == c.type) return true;
  return false;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The body of the first "-----BEGIN <label>-----" block with its label; nullopt when there is none.
std::optional<std::pair<std::string, std::string>> pemBlock(std::string_view in) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  auto b = in.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  auto labelStart = b + kBegin.size();
  auto labelEnd = in.find(kDashes, labelStart);
  if (labelEnd == std::string_view::npos) return std::nullopt;
  std::string label(in.substr(labelStart, labelEnd - labelStart));
  auto bodyStart = labelEnd + kDashes.size();
  // The END label must equal the BEGIN label. kDashes.data() is usable as a C string only because
  // the view covers a whole literal.
  auto e = in.find("-----END " + label + kDashes.data(), bodyStart);
  if (e == std::string_view::npos) return std::nullopt;
  return std::make_pair(label, std::string(in.substr(bodyStart, e - bodyStart)));
}

Error checkOpenSSH(const std::string& body, std::string_view passphrase) {
  std::string b64;
  for (char c : body)
    if (c != '\r' && c != '\n' && !isSpace(c)) b64.push_back(c);
  auto dec = DecodeBase64(b64, Base64::Std);
  if (!dec.ok) return Error("ssh: invalid openssh private key format");
  // The explicit length keeps the terminating zero byte, which is part of the magic: 14 characters
  // plus 1.
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(dec.bytes.data()), dec.bytes.size());
  if (all.size() < kMagic.size() || std::string_view(reinterpret_cast<const char*>(all.data()), kMagic.size()) != kMagic)
    return Error("ssh: invalid openssh private key format");
  reader r(all.subspan(kMagic.size()));
  // Declarators are initialized left to right, so these reads follow the wire order. A failed read
  // doesn't stop the later ones; the combined test below rejects the key.
  auto cipher = r.str(), kdf = r.str(), kdfOpts = r.str();
  auto count = r.u32();
  auto pub = r.str(), priv = r.str();
  if (!cipher || !kdf || !kdfOpts || !count || !pub || !priv) return Error("ssh: malformed openssh private key");
  if (*count != 1) return Error("ssh: multi-key files are not supported");
  reader pr(*pub);
  auto pubType = pr.str();
  if (!pubType || !publicFields(text(*pubType), pr) || !pr.empty())
    return Error("ssh: malformed openssh private key");
  const std::string c = text(*cipher), k = text(*kdf);
  if (c == "none") {
    if (k != "none") return Error("ssh: malformed openssh private key");
    reader s(*priv);
    // The two check values are equal in a correctly decoded private section, which is readable
    // here because no cipher applies.
    auto check1 = s.u32(), check2 = s.u32();
    if (!check1 || !check2 || *check1 != *check2) return Error("ssh: malformed openssh private key");
    auto type = s.str();
    if (!type || text(*type) != text(*pubType)) return Error("ssh: malformed openssh private key");
    return {};
  }
  // Tested before the KDF and cipher names, so a missing passphrase is reported first. Nothing is
  // decrypted from here on.
  if (passphrase.empty()) return Error("ssh: this private key is passphrase protected");
  if (k != "bcrypt") return Error("ssh: unknown KDF " + k);
  if (c != "aes256-ctr" && c != "aes256-cbc" && c != "aes128-ctr" && c != "aes192-ctr" && c != "aes128-cbc" &&
      c != "aes192-cbc")
    return Error("ssh: unknown cipher " + c);
  return {};
}

Error checkPEM(std::string_view key, std::string_view passphrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), BIO_free);
  if (!bio) return Error("ssh: no key found");
  struct pw {
    std::string_view text;
    bool asked = false;
  } p{passphrase};
  auto cb = [](char* buf, int size, int, void* u) -> int {
    auto* w = static_cast<pw*>(u);
    // Recorded before the callback can fail, so that the code after the parse can tell an
    // encrypted key from text that holds no key.
    w->asked = true;
    // A passphrase longer than OpenSSL's buffer is refused, not cut short; -1 makes the read fail.
    if (w->text.empty() || w->text.size() > static_cast<size_t>(size)) return -1;
    std::copy(w->text.begin(), w->text.end(), buf);
    return static_cast<int>(w->text.size());
  };
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, cb, &p);
  if (k) {
    EVP_PKEY_free(k);
    return {};
  }
  if (p.asked && passphrase.empty()) return Error("ssh: this private key is passphrase protected");
  if (p.asked) return Error("x509: decryption password incorrect");
  return Error("ssh: no key found");
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::span<const uint8_t> wire) {
  reader r(wire);
  auto type = r.str();
  if (!type) return Fail("ssh: short read");
  const std::string t = text(*type);
  if (!knownType(t)) return Fail("ssh: unknown key algorithm: " + t);
  if (!publicFields(t, r) || !r.empty()) return Fail("ssh: invalid " + t + " key");
  // Wire keeps the whole input, type string included, so it can be encoded or parsed again as it
  // is.
  return PublicKey{t, std::vector<uint8_t>(wire.begin(), wire.end())};
}

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (isSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (isSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  if (line.empty() || line.front() == '#') return Fail("ssh: no key found");
  size_t i = 0;
  while (i < line.size() && !isSpace(line[i])) ++i;
  // For "ssh-ed25519 AAAA me@host", i stops at 11, rest becomes "AAAA me@host" and j stops at 4,
  // leaving "AAAA" to decode. The returned Type comes from the decoded bytes. With a single word,
  // rest is empty and the line is refused.
  std::string_view rest = trim(line.substr(i));
  size_t j = 0;
  while (j < rest.size() && !isSpace(rest[j])) ++j;
  std::string_view b64 = rest.substr(0, j);
  if (b64.empty()) return Fail("ssh: no key found");
  auto dec = DecodeBase64(b64, Base64::Std, Base64Check::Exact);
  if (!dec.ok) return Fail("ssh: no key found");
  return ParsePublicKey(std::span(reinterpret_cast<const uint8_t*>(dec.bytes.data()), dec.bytes.size()));
}

std::string AuthorizedKeyLine(const PublicKey& key) {
  return key.Type + " " + EncodeBase64(std::span<const uint8_t>(key.Wire), Base64::Std);
}

Error CheckPrivateKey(std::string_view key, std::string_view passphrase) {
  auto block = pemBlock(key);
  if (!block) return Error("ssh: no key found");
  if (block->first == "OPENSSH PRIVATE KEY") return checkOpenSSH(block->second, passphrase);
  // OpenSSL gets the full text, not the extracted body, since it parses the BEGIN and END lines
  // itself.
  return checkPEM(key, passphrase);
}

}  // namespace korvel::ssh

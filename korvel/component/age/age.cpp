/*
 * Decrypts age files with X25519 identities and keeps a process-wide list of key texts behind one
 * mutex. DecryptBytes joins the caller's key texts with the held ones, parses them, strips the
 * armor and passes the binary file to Decrypt. Decrypt reads the header, lets unwrapX25519 recover
 * the file key from a stanza, checks the header MAC with it and only then opens the payload.
 */
#include "korvel/component/age/age.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "korvel/component/age/detail.h"

namespace korvel::age {

namespace {

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr size_t kFileKeySize = 16;

void initSodium() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure; the static makes concurrent first calls wait for one run.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

std::string_view bytes(const std::array<uint8_t, 32>& a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }

// Wipes the file key on every way out.
struct FileKey {
  std::array<uint8_t, kFileKeySize> key{};
  bool found = false;
  ~FileKey() { sodium_memzero(key.data(), key.size()); }
};

// Tries one identity on one stanza: true when it opened, false when the stanza is not for it.
Result<bool> unwrapX25519(const X25519Identity& id, const detail::Stanza& s, FileKey& out) {
  // A foreign stanza type is passed over rather than refused, so a file with mixed recipients can
  // still open through another stanza.
  if (s.type != "X25519") return false;
  if (s.args.size() != 1) return Fail("invalid X25519 recipient block");
  std::string share;
  if (!detail::Base64Decode(s.args[0], false, share) || share.size() != crypto_scalarmult_BYTES)
    return Fail("invalid X25519 recipient block");
  // 16 key bytes plus the 16-byte tag: the body must be 32 bytes, which also keeps the decryption
  // below within out.key.
  if (s.body.size() != kFileKeySize + crypto_aead_chacha20poly1305_ietf_ABYTES)
    return Fail("invalid X25519 recipient block");
  std::array<uint8_t, 32> shared{};
  // Non-zero means the shared secret came out all zero, as a low-order share causes.
  if (crypto_scalarmult(shared.data(), id.Scalar().data(), reinterpret_cast<const unsigned char*>(share.data())) !=
      0) {
    return Fail("invalid X25519 recipient");
  }
  // The salt is the share followed by the identity's own public key, 64 bytes in that order;
  // swapping them gives a different wrap key.
  auto wrapKey = detail::Hkdf(bytes(shared), share + std::string(bytes(id.Public())), kX25519Label);
  sodium_memzero(shared.data(), shared.size());
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.key.data(), nullptr, nullptr,
                                                     reinterpret_cast<const unsigned char*>(s.body.data()),
                                                     s.body.size(), nullptr, 0, nonce.data(), wrapKey.data());
  sodium_memzero(wrapKey.data(), wrapKey.size());
  // A failed tag counts as "made for another identity", so the caller goes on to the next stanza.
  return rc == 0;
}

}  // namespace

const Error& ErrNoIdentityMatch() {
  // Never destroyed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error("no identity matched any of the recipients");
  return e;
}

X25519Identity::X25519Identity(const std::array<uint8_t, 32>& scalar) : scalar_(scalar) {
  initSodium();
  crypto_scalarmult_base(public_.data(), scalar_.data());
}

X25519Identity::X25519Identity(const X25519Identity& other) = default;
X25519Identity& X25519Identity::operator=(const X25519Identity& other) = default;

X25519Identity::~X25519Identity() { sodium_memzero(scalar_.data(), scalar_.size()); }

Result<std::vector<X25519Identity>> parseIdentities(std::string_view text) {
  std::vector<X25519Identity> ids;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Skipped lines count too, so the number in an error matches the line in the text.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto at = "error at line " + std::to_string(lineNo) + ": ";
    auto key = detail::Bech32Decode(line);
    if (!key) return Fail(Error::Wrap(at + "malformed secret key: " + key.error().Text(), {key.error()}));
    // Bech32Decode lower-cases the prefix and drops the separator "1", hence this spelling for a
    // key written in capitals.
    if (key->hrp != "age-secret-key-") return Fail(at + "malformed secret key: unknown type \"" + key->hrp + "\"");
    if (key->data.size() != 32) return Fail(at + "malformed secret key: invalid X25519 secret key");
    std::array<uint8_t, 32> scalar{};
    std::copy(key->data.begin(), key->data.end(), scalar.begin());
    // The class declares copy operations and no move, so a growing vector copies the identities
    // and their destructors wipe the old ones.
    ids.emplace_back(scalar);
    sodium_memzero(scalar.data(), scalar.size());
    sodium_memzero(key->data.data(), key->data.size());
  }
  if (ids.empty()) return Fail("no secret keys found");
  return ids;
}

Result<std::string> Decrypt(std::string_view file, std::span<const X25519Identity> identities) {
  initSodium();
  if (identities.empty()) return Fail("no identities specified");
  auto header = detail::ParseHeader(file);
  if (!header) return Fail(header.error());
  for (const auto& s : header->stanzas) {
    // A lone scrypt stanza passes here, but unwrapX25519 skips it and the result is
    // ErrNoIdentityMatch.
    if (s.type == "scrypt" && header->stanzas.size() != 1) return Fail("an scrypt recipient must be the only one");
  }
  FileKey fileKey;
  for (const auto& id : identities) {
    for (const auto& s : header->stanzas) {
      auto opened = unwrapX25519(id, s, fileKey);
      // A malformed X25519 stanza met before a match fails the whole file.
      if (!opened) return Fail(opened.error());
      if (*opened) {
        fileKey.found = true;
        break;
      }
    }
    if (fileKey.found) break;
  }
  if (!fileKey.found) return Fail(ErrNoIdentityMatch());

  std::string_view keyBytes{reinterpret_cast<const char*>(fileKey.key.data()), fileKey.key.size()};
  auto macKey = detail::Hkdf(keyBytes, {}, "header");
  auto mac = detail::HmacSha256(macKey, header->signedPart);
  sodium_memzero(macKey.data(), macKey.size());
  // Compares in constant time; ParseHeader has already made sure that the stored MAC is 32 bytes
  // long.
  if (sodium_memcmp(mac.data(), header->mac.data(), mac.size()) != 0) return Fail("bad header MAC");
  return detail::DecryptPayload(file.substr(header->payloadOffset), fileKey.key);
}

namespace {

std::mutex& heldMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::string>& held() {
  static auto* keys = new std::vector<std::string>;
  return *keys;
}

}  // namespace

Error SetKernelIdentities(std::vector<std::string> keys) {
  for (const auto& k : keys) {
    // The parsed identities are dropped: the list keeps texts, and DecryptBytes parses them again
    // on each use.
    if (auto parsed = parseIdentities(k); !parsed) return parsed.error();
  }
  std::lock_guard lock(heldMutex());
  held() = std::move(keys);
  return {};
}

std::vector<std::string> KernelIdentities() {
  std::lock_guard lock(heldMutex());
  return held();
}

Result<std::string> DecryptBytes(std::string_view content, const std::vector<std::string>& extra) {
  if (content.size() < kArmorBegin.size() || !content.starts_with(kArmorBegin)) return std::string(content);
  std::vector<std::string> keys = extra;
  for (auto& k : KernelIdentities()) keys.push_back(std::move(k));
  std::vector<X25519Identity> ids;
  for (const auto& k : keys) {
    auto parsed = parseIdentities(k);
    // One bad key text fails the call, even if another key would open the file.
    if (!parsed) return Fail(parsed.error());
    ids.insert(ids.end(), parsed->begin(), parsed->end());
  }
  auto file = ArmorDecode(content);
  if (!file) return Fail(file.error());
  return Decrypt(*file, ids);
}

}  // namespace korvel::age

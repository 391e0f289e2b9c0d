/*
 * Reads, formats and makes UUIDs. Parsing strips braces or the urn prefix by length and then
 * decodes 32 hex digits, dashed or not. Random ids are cut from a per-thread buffer of kernel
 * random bytes that a fork invalidates, name-based ids come from a SHA-1 digest, and both pass
 * through one step that stamps version and variant. Mapping a text tries the parser first and
 * hashes only what it rejects.
 */
#include "korvel/common/utils/uuid.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "korvel/common/utils/hex.h"

namespace korvel::utils {
namespace {

// 32 digits, or 36 characters with dashes at 8, 13, 18 and 23.
std::optional<UUID> parseBare(std::string_view s) {
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::string packed;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) packed += s[i];
    }
    // The four dashes are gone, so this call gets 32 characters and cannot recurse again.
    return parseBare(packed);
  }
  if (s.size() != 32) return std::nullopt;
  UUID u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

// The length alone picks the form: 32 or 36 bare, two more for braces, nine more for the prefix,
// as in 36 + 9 = 45.
std::optional<UUID> parseUUID(std::string_view s) {
  if (s.size() == 34 || s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    return parseBare(s.substr(1, s.size() - 2));
  }
  if (s.size() == 41 || s.size() == 45) {
    if (!s.starts_with("urn:uuid:")) return std::nullopt;
    return parseBare(s.substr(9));
  }
  return parseBare(s);
}

// Only a child handler is registered, so the count rises in the child and its copied buffers no
// longer match it.
std::atomic<uint64_t> forkCount{0};
[[maybe_unused]] const int kAtFork = pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1); });

// Keeps the low four bits of byte 6 and the low six of byte 8: with version 4, 0xFF becomes 0x4F
// and 0xBF.
void setVersion(UUID& u, uint8_t version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

}  // namespace

std::string UUID::String() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<UUID> ParseUUID(std::string_view s) { return parseUUID(s); }

UUID NewUUIDV4() {
  // Every DNS query gets an id: one system call per 64 of them, not per id. A child process starts afresh
  // rather than repeat its parent's bytes.
  struct buffered {
    std::array<uint8_t, 16 * 64> bytes;
    size_t used = 16 * 64;
    uint64_t forks = 0;
  };
  thread_local buffered r;
  if (r.forks != forkCount.load(std::memory_order_relaxed)) {
    r.forks = forkCount.load(std::memory_order_relaxed);
    r.used = r.bytes.size();
  }
  if (r.used == r.bytes.size()) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or fail when interrupted, so this repeats until
    // the buffer is full.
    while (got < r.bytes.size()) {
      auto n = getrandom(r.bytes.data() + got, r.bytes.size() - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    r.used = 0;
  }
  UUID u;
  std::memcpy(u.bytes.data(), r.bytes.data() + r.used, u.bytes.size());
  // Handed out once: no copy of it stays behind.
  std::memset(r.bytes.data() + r.used, 0, u.bytes.size());
  r.used += u.bytes.size();
  setVersion(u, 4);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 gives 20 bytes; the last four are dropped.
  std::copy(digest, digest + 16, u.bytes.begin());
  setVersion(u, 5);
  return u;
}

UUID UUIDMap(std::string_view s) {
  if (auto u = parseUUID(s)) return *u;
  return NewUUIDV5(UUID{}, s);
}

}  // namespace korvel::utils

/*
 * Computes MD5 digests of memory and of files, and converts the 16-byte value to and from hex text
 * and raw bytes. Both MakeHash overloads end in one OpenSSL call, while MakeFileHash feeds the
 * digest piece by piece, so a large file is not held whole in memory. The parsers check their
 * whole input before they write md5, so a failed parse leaves the old value in place.
 */
#include "korvel/common/utils/hash.h"

#include <algorithm>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/common/utils/hex.h"

namespace korvel::utils {

bool HashType::IsValid() const {
  return std::any_of(md5.begin(), md5.end(), [](uint8_t b) { return b != 0; });
}

std::string HashType::String() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < md5.size(); ++i) {
    out[2 * i] = digits[md5[i] >> 4];
    out[2 * i + 1] = digits[md5[i] & 0xF];
  }
  return out;
}

Error HashType::UnmarshalText(std::string_view text) {
  // Halving lets 33 characters through as well as 32; the extra one is caught by the odd-length
  // test below, after every character has been checked as hex.
  if (text.size() / 2 != md5.size()) return Error("invalid hash length");
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) return Errorf("invalid hex byte: %q", std::string(1, text[i]));
  }
  if (text.size() % 2 != 0) return Error("odd length hex string");
  for (size_t i = 0; i < out.size(); ++i) {
    // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  md5 = out;
  return {};
}

Error HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != md5.size()) return Error("invalid hash length");
  std::copy(data.begin(), data.end(), md5.begin());
  return {};
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.md5.data(), &n, EVP_md5(), nullptr);
  return h;
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<HashType> MakeFileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromSystem(errno, Sprintf("open %s: %s", path, std::strerror(errno))));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<uint8_t> buf(65536);
  Error failed;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = Error::FromSystem(errno, Sprintf("read %s: %s", path, std::strerror(errno)));
    // End of file (0) and a failed read both leave the loop here, so the descriptor and the
    // context are released on one path.
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  HashType h;
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, h.md5.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return Fail(failed);
  return h;
}

}  // namespace korvel::utils

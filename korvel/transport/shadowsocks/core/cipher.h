// Method names to ready ciphers: the AEAD and stream tables, the password-to-key rule, and the cipher object
// that puts its framing on a stream or a datagram socket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"

namespace korvel::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

struct AeadCipher final : Cipher {
  shadowaead::CipherPtr Aead;
  std::vector<uint8_t> Key;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
};

struct StreamCipher final : Cipher {
  shadowstream::CipherPtr Stream;
  std::vector<uint8_t> Key;
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override;
};

const Error& ErrCipherNotSupported();  // "cipher not supported"

// Case-insensitive; an empty key is derived from the password.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);
// OpenSSL's EVP_BytesToKey with MD5, one round, no salt.
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen);

}  // namespace korvel::shadowsocks::core

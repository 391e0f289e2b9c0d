// The record layer of VLESS encryption: record ciphers with counter nonces and rekeying, records that look like
// TLS application data, the padding descriptions that shape handshake messages, and header masking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/common/net/wrappers.h"

namespace korvel::tls {
class AEAD;
}

namespace korvel::vless::encryption {

using Bytes = std::vector<uint8_t>;
inline std::string_view asView(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline constexpr size_t kMaxRecordPlain = 8192, kTagSize = 16, kHeaderSize = 5;
inline constexpr std::array<uint8_t, 12> kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A record cipher: AES-256-GCM or ChaCha20-Poly1305 keyed by BLAKE3 key derivation, with a 96-bit counter nonce.
class AEAD {
 public:
  AEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);
  ~AEAD();
  // Without a nonce the counter moves first and its new value is used; a given nonce leaves it alone.
  Bytes Seal(std::span<const uint8_t> plain, std::span<const uint8_t> aad, const uint8_t* nonce = nullptr);
  Result<Bytes> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad, const uint8_t* nonce = nullptr);
  bool NonceIsMax() const { return Nonce == kMaxNonce; }

  std::array<uint8_t, 12> Nonce{};

 private:
  void increment();
  std::unique_ptr<tls::AEAD> aead_;
};
std::unique_ptr<AEAD> NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);

const Error& ErrInvalidHeader();  // "invalid header"
// The length of a record header and whether it is acceptable (17 to 17000).
std::pair<size_t, Error> DecodeHeader(std::span<const uint8_t> h);

// An AES-256-CTR keystream keyed by BLAKE3 key derivation ("VLESS") over key.
class CTR {
 public:
  CTR(std::span<const uint8_t> key, std::span<const uint8_t> iv);
  ~CTR();
  void XOR(std::span<uint8_t> b);

 private:
  void* ctx_;
};
std::unique_ptr<CTR> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv);

// Padding descriptions: items "probability-min-max" joined by "."; pieces and pauses alternate.
struct PaddingItem {
  int64_t prob, min, max;
};
struct Padding {
  std::vector<PaddingItem> Lens, Gaps;
};
Error ParsePadding(std::string_view description, Padding& out);
struct DrawnPadding {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
DrawnPadding CreatPadding(const Padding& p);
// a when a == b, else uniform from the smaller (included) to the larger (excluded).
int64_t randBetween(int64_t a, int64_t b);

// Masks every 5-byte record header of the stream with a keystream; bodies and skipped bytes pass unchanged.
class XorConn final : public net::ForwardConn {
 public:
  XorConn(net::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip, size_t inSkip);
  ~XorConn() override;
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  net::Task<Error> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  net::Task<Error> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  void SetPeerCTR(std::unique_ptr<CTR> c) { peerCTR_ = std::move(c); }

 private:
  std::unique_ptr<CTR> ctr_, peerCTR_;
  size_t outSkip_, inSkip_;
  std::vector<uint8_t> outHeader_, inHeader_;
};

class ClientInstance;

// One side of an encrypted VLESS connection after its handshake.
class CommonConn final : public net::Conn, public net::SecureLayer {
 public:
  CommonConn(net::ConnPtr conn, bool useAES) : Conn(std::move(conn)), UseAES(useAES) {}

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override { return Conn->Close(); }
  Error CloseWrite() override { return Conn->CloseWrite(); }
  HostPort LocalAddr() const override { return Conn->LocalAddr(); }
  HostPort RemoteAddr() const override { return Conn->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return Conn->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return Conn.get(); }

  // net::SecureLayer: records are read exactly, so nothing received is left unopened.
  bool IsTLS() const override { return false; }
  bool HandshakeComplete() const override { return true; }
  uint16_t Version() const override { return 0; }
  net::ConnPtr NetConn() const override { return Conn; }
  std::vector<std::byte> TakeInput() override;
  std::vector<std::byte> TakeRawInput() override { return {}; }

  net::ConnPtr Conn;
  bool UseAES;
  std::shared_ptr<ClientInstance> Client;
  Bytes UnitedKey;
  std::optional<Bytes> PreWrite;
  std::unique_ptr<AEAD> Aead, PeerAEAD;
  std::optional<size_t> PeerPadding;

 private:
  Bytes rawInput_;
  Bytes input_;
  size_t inputOff_ = 0;
};

}  // namespace korvel::vless::encryption

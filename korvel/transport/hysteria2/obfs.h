// The datagram layers under a Hysteria2 QUIC connection. Salamander: every datagram becomes an 8-byte random
// salt and the payload XORed with BLAKE2b-256(password || salt). Gecko, above salamander: each QUIC long-header
// packet travels in 2 to 8 padded fragments that the receiver joins again; short-header packets pass as they are.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/hysteria/obfs/obfs.h"
#include "korvel/transport/hysteria2/protocol.h"

namespace korvel::hysteria2 {

class SalamanderObfuscator final : public hysteria::obfs::Obfuscator {
 public:
  static constexpr size_t kSaltLen = 8;
  explicit SalamanderObfuscator(std::string_view psk);
  ~SalamanderObfuscator() override;
  // 0 for 8 bytes or fewer, or an output shorter than the payload.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // out must hold in.size() + 8 bytes.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // BLAKE2b-256(psk || salt).
  void KeyStream(const uint8_t salt[kSaltLen], uint8_t digest[32]) const;

 private:
  void* keyed_;  // a hash state that has absorbed the password
};

inline constexpr size_t kGeckoHeader = 5;  // flags, message ID, index and count, pad length
inline constexpr uint8_t kGeckoFlag = 0x80;

// The frames one packet is sent as: the packet itself unless it is a long-header packet.
std::vector<Bytes> GeckoSplit(View packet, uint8_t msgID, size_t minSize, size_t maxSize);

// Joins fragments by sender and message ID, with bounded state: entries live 8 s, at most 4096 of them and 8 per
// sender. Malformed and duplicate frames are dropped.
class GeckoAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  // The whole packet once its last fragment came; a frame that is no fragment comes back as it is.
  std::optional<Bytes> Feed(const std::string& from, View frame, Clock::time_point now = Clock::now());
  size_t Pending() const { return entries_.size(); }

 private:
  struct entry {
    Clock::time_point created;
    uint8_t total = 0;
    size_t have = 0;
    std::vector<std::optional<Bytes>> chunks;
  };
  void expire(Clock::time_point now);
  std::map<std::pair<std::string, uint8_t>, entry> entries_;
  std::map<std::string, size_t> perSource_;
};

// Gecko over a (salamander) packet socket.
class GeckoPacketConn final : public net::PacketConn {
 public:
  GeckoPacketConn(net::PacketConnPtr inner, size_t minSize, size_t maxSize);
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return inner_->Close(); }
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Wrapper* Upstream() const override { return inner_.get(); }

 private:
  net::PacketConnPtr inner_;
  size_t min_, max_;
  std::mutex mu_;
  GeckoAssembler assembler_;
  uint8_t nextID_ = 0;
  std::vector<std::byte> readBuf_;
};

struct ObfsConfig {
  std::string Type;  // "", "salamander" or "gecko"
  std::string Password;
  size_t MinPacketSize = 0, MaxPacketSize = 0;
};

// The socket with the configured layers above it (the socket itself when none).
net::PacketConnPtr WrapObfs(net::PacketConnPtr pc, const ObfsConfig& o);
// Salamander of the configuration (gecko runs over it too); none without obfuscation.
hysteria::obfs::ObfuscatorPtr NewSalamander(const ObfsConfig& o);

}  // namespace korvel::hysteria2

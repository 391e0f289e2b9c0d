// A packet socket that puts a WeChat-video-call header with a sequence number before every datagram, the
// datagram itself passing an Obfuscator (the identity when no key is set).
#pragma once

#include <atomic>
#include <vector>

#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/hysteria/obfs/obfs.h"

namespace korvel::hysteria::wechat {

inline constexpr size_t kHeaderLen = 13;

class ObfsWeChatUDPConn final : public net::PacketConn {
 public:
  ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn);
  // A datagram of 13 bytes or fewer ends the read with count 0; received headers are not checked.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return orig_->Close(); }
  HostPort LocalAddr() const override { return orig_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return orig_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return orig_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return orig_->SetDeadline(t); }
  Wrapper* Upstream() const override { return orig_.get(); }

 private:
  net::PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::vector<uint8_t> readBuf_, writeBuf_;
  net::packet::AsyncMutex readMutex_, writeMutex_;
  uint32_t sn_;
};

// sn starts at a random number from 0 to 65535.
std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace korvel::hysteria::wechat

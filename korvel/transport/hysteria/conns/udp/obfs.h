// A packet socket whose every datagram passes an Obfuscator on its way out and back.
#pragma once

#include <vector>

#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/hysteria/obfs/obfs.h"

namespace korvel::hysteria::udp {

class ObfsUDPConn final : public net::PacketConn {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);
  // Invalid datagrams are dropped and the next one read.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return orig_->Close(); }
  HostPort LocalAddr() const override { return orig_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return orig_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return orig_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return orig_->SetDeadline(t); }
  Wrapper* Upstream() const override { return orig_.get(); }
  const net::PacketConnPtr& Orig() const { return orig_; }

 private:
  net::PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::vector<uint8_t> readBuf_, writeBuf_;
  net::packet::AsyncMutex readMutex_, writeMutex_;
};

}  // namespace korvel::hysteria::udp

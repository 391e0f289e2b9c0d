// A stream view of a packet connection bound to one peer, and an address with its own network and text.
#pragma once

#include "korvel/common/net/conn.h"

namespace korvel::net {

// All I/O and deadlines are forwarded to pc_, and the object keeps no other state that changes.
// rAddr_ serves just two purposes: the destination of Write and the answer of RemoteAddr.
class bindPacketConn final : public Conn {
 public:
  bindPacketConn(EnhancePacketConnPtr pc, HostPort rAddr) : pc_(std::move(pc)), rAddr_(std::move(rAddr)) {}
  // One datagram, from any source.
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // WaitReadFrom without the source.
  Task<PacketRead> WaitRead();
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return pc_->WriteTo(b, rAddr_); }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override { return rAddr_; }
  Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  // Overrides the default, which would set the read and then the write deadline, so that pc_
  // receives both in one call.
  Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  // This and the next two keep the datagram view usable: senders are reported and destinations are
  // given per call, without rAddr_.
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) { return pc_->WriteTo(b, to); }
  Task<PacketRead> WaitReadFrom() { return pc_->WaitReadFrom(); }
  // A borrowed pointer, valid while this object holds pc_. Through it Cast can walk from the
  // stream view to the packet connection.
  Wrapper* Upstream() const override { return pc_.get(); }

 private:
  EnhancePacketConnPtr pc_;
  HostPort rAddr_;
};

ConnPtr NewBindPacketConn(PacketConnPtr pc, HostPort rAddr);

class CustomAddr {
 public:
  virtual ~CustomAddr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
  virtual HostPort RawAddr() const = 0;
};

// Holds fixed values: nothing changes them after construction, and the accessors return copies.
class customAddr final : public CustomAddr {
 public:
  customAddr(std::string network, std::string addr, HostPort raw)
      : networkStr_(std::move(network)), addrStr_(std::move(addr)), rawAddr_(std::move(raw)) {}
  std::string Network() const override { return networkStr_; }
  std::string String() const override { return addrStr_; }
  HostPort RawAddr() const override { return rawAddr_; }

 private:
  std::string networkStr_, addrStr_;
  HostPort rawAddr_;
};

std::shared_ptr<CustomAddr> NewCustomAddr(std::string network, std::string addr, HostPort raw);

}  // namespace korvel::net

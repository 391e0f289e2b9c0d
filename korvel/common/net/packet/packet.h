// One read for every packet connection, WaitReadFrom, that hands out a datagram in a pooled block with the
// function that gives it back; and the wrappers outbounds put around packet connections.
#pragma once

#include <list>
#include <mutex>

#include "korvel/common/net/conn.h"

namespace korvel::net::packet {

// The connection itself when it already offers WaitReadFrom (the OS UDP socket does); a buffer packet
// connection reads through ReadPacket; anything else through ReadFrom into a pooled block.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// Forwards the packet-connection operations to the wrapped connection.
class forwardPacketConn : public EnhancePacketConn {
 public:
  explicit forwardPacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    return pc_->WriteTo(b, to);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Wrapper* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  PacketConnPtr pc_;
};

class enhancePacketConn final : public forwardPacketConn {
 public:
  using forwardPacketConn::forwardPacketConn;
  Task<PacketRead> WaitReadFrom() override;
};

class enhanceBufferPacketConn final : public forwardPacketConn, public BufferPacketConn {
 public:
  using forwardPacketConn::forwardPacketConn;
  Task<PacketRead> WaitReadFrom() override;
  Task<Result<HostPort>> ReadPacket(buf::Buffer& b) override { return bpc()->ReadPacket(b); }
  Task<Error> WritePacket(buf::Buffer b, const HostPort& to) override { return bpc()->WritePacket(std::move(b), to); }

 private:
  BufferPacketConn* bpc() const { return dynamic_cast<BufferPacketConn*>(pc_.get()); }
};

// Keeps an owner alive for as long as the wrapper exists and during every forwarded call.
class refPacketConn : public EnhancePacketConn {
 public:
  refPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref) : pc_(std::move(pc)), ref_(std::move(ref)) {}
  Task<PacketRead> WaitReadFrom() override;
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override;
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Wrapper* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  EnhancePacketConnPtr pc_;
  std::shared_ptr<const void> ref_;
};

class refBufferPacketConn final : public refPacketConn, public BufferPacketConn {
 public:
  refBufferPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref, PacketConnPtr given)
      : refPacketConn(std::move(pc), std::move(ref)), given_(std::move(given)) {}
  Task<Result<HostPort>> ReadPacket(buf::Buffer& b) override;
  Task<Error> WritePacket(buf::Buffer b, const HostPort& to) override;

 private:
  PacketConnPtr given_;
};

PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);

// An awaitable mutual exclusion whose holder may suspend; waiters queue in order.
class AsyncMutex {
 public:
  Task<void> Lock();
  // Takes the lock when it is free, without suspending.
  bool TryLock();
  void Unlock();

 private:
  struct state;
  std::shared_ptr<state> s_ = makeState();
  static std::shared_ptr<state> makeState();
};

// Serialises writes: WriteTo (and WritePacket) of one wrapper never overlap. Reads are not serialised.
// It offers no WriterReplaceable, so no copier writes past the lock.
class threadSafePacketConn : public EnhancePacketConn {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr pc) : pc_(std::move(pc)) {}
  Task<PacketRead> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override;
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Wrapper* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }

 protected:
  EnhancePacketConnPtr pc_;
  AsyncMutex access_;
};

class threadSafeBufferPacketConn final : public threadSafePacketConn, public BufferPacketConn {
 public:
  threadSafeBufferPacketConn(EnhancePacketConnPtr pc, PacketConnPtr given)
      : threadSafePacketConn(std::move(pc)), given_(std::move(given)) {}
  Task<Result<HostPort>> ReadPacket(buf::Buffer& b) override {
    return dynamic_cast<BufferPacketConn*>(given_.get())->ReadPacket(b);
  }
  Task<Error> WritePacket(buf::Buffer b, const HostPort& to) override;

 private:
  PacketConnPtr given_;
};

PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

}  // namespace korvel::net::packet

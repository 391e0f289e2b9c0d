// Read deadlines for packet connections without their own: the stream wrapper's scheme applied to datagram
// reads. The wrapper offers the same read kinds as the connection it wraps (ReadFrom, WaitReadFrom for an
// enhanced connection, ReadPacket for a buffer packet connection), all sharing one deadline and one slot.
#pragma once

#include <variant>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/deadline/signal.h"

namespace korvel::net::deadline {

struct readResult {
  pool::Block data;
  size_t len = 0;
  HostPort addr;
  Error err;
};
struct enhanceReadResult {
  PacketRead read;
};
struct bufferReadResult {
  buf::Buffer buffer;
  HostPort destination;
  Error err;
};

// The state every shape shares: the deadline, the mode flags and the slot.
class packetCore {
 public:
  explicit packetCore(PacketConnPtr inner);

  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> p);
  Task<PacketRead> WaitReadFrom();
  Task<Result<HostPort>> ReadPacket(buf::Buffer& b);
  Error SetReadDeadline(Deadline t);
  bool ReaderReplaceable() const;
  const PacketConnPtr& Inner() const { return inner_; }

  using Item = std::variant<std::monostate, readResult, enhanceReadResult, bufferReadResult>;

 private:
  enum class Step { Mine, Direct, Timeout, Canceled };
  // Waits for the slot: a record of kind K (returned in item), the token for a direct read, or the deadline;
  // starts the background read `bg` when a deadline is stored.
  template <class K, class Bg>
  Task<Step> acquire(Item& item, Bg bg);
  bool deadlineStored() const { return deadline_.load() != 0; }

  PacketConnPtr inner_;
  std::atomic<int64_t> deadline_{0};
  PipeDeadline pipeDeadline_;
  std::atomic<bool> disablePipe_{false};
  std::atomic<bool> inRead_{false};
  std::shared_ptr<Slot<Item>> slot_;
};

// The wrapper; Enhance and Buffer say which read kinds it offers.
// The read and write calls override only in the enhanced or buffered forms, so they cannot all say so.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
template <bool Enhance, bool Buffer>
class packetConn final : public std::conditional_t<Enhance, net::EnhancePacketConn, net::PacketConn>,
                         public std::conditional_t<Buffer, net::BufferPacketConn, std::monostate> {
 public:
  explicit packetConn(PacketConnPtr inner) : core_(std::move(inner)) {}

  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> p) override { return core_.ReadFrom(p); }
  Task<PacketRead> WaitReadFrom() { return core_.WaitReadFrom(); }
  Task<Result<HostPort>> ReadPacket(buf::Buffer& b) { return core_.ReadPacket(b); }
  Task<Error> WritePacket(buf::Buffer b, const HostPort& to) {
    return dynamic_cast<net::BufferPacketConn*>(core_.Inner().get())->WritePacket(std::move(b), to);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    return core_.Inner()->WriteTo(b, to);
  }
  Error Close() override { return core_.Inner()->Close(); }
  HostPort LocalAddr() const override { return core_.Inner()->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return core_.SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return core_.Inner()->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return core_.Inner()->SetDeadline(t); }
  bool ReaderReplaceable() const override { return core_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  Wrapper* Upstream() const override { return core_.Inner().get(); }
  // A packet wrapper of this kind needs no further deadline wrapper.
  bool NeedAdditionalReadDeadline() const { return false; }

 private:
  mutable packetCore core_;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

using NetPacketConn = packetConn<false, false>;
using EnhancePacketConn = packetConn<true, false>;
using BufferPacketConn = packetConn<false, true>;
using EnhanceBufferPacketConn = packetConn<true, true>;

// The shape that matches pc: enhanced and/or buffer read kinds as pc has them.
PacketConnPtr NewNetPacketConn(PacketConnPtr pc);
EnhancePacketConnPtr NewEnhancePacketConn(EnhancePacketConnPtr pc);

}  // namespace korvel::net::deadline

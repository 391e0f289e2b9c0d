// The stream and packet connection interfaces every kernel connection implements, and the wrapper
// operations through which a copier looks past wrappers to the innermost connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/buf/buf.h"

namespace korvel::net {

using Clock = std::chrono::steady_clock;
// A deadline; the zero time point means none.
using Deadline = Clock::time_point;
template <class T>
using Task = boost::asio::awaitable<T>;

// Operations of a wrapper that copiers and casts look for along the Upstream chain.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // The wrapped object; null for an innermost connection.
  virtual Wrapper* Upstream() const { return nullptr; }
  // Reading (writing) the wrapped object now gives exactly what reading (writing) this wrapper gives.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Reads cannot bypass the wrapper yet but may later.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
};

// A wrapper that hands its bytes on unchanged and only counts them (a traffic tracker). A copier that moves
// bytes past it, below it, reports them here instead: what it read through the wrapper, and what it wrote.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void CountRead(int64_t n) = 0;
  virtual void CountWritten(int64_t n) = 0;
};

// The error of CloseWrite on a connection that cannot half-close; closeWrite then looks further up the chain.
const Error& ErrCloseWriteUnsupported();

class Conn : public Wrapper, public std::enable_shared_from_this<Conn> {
 public:
  // Reads at least one byte; a clean end of the stream is ErrEOF. A passed read deadline is ErrTimeout.
  virtual Task<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of buf or fails.
  virtual Task<Result<size_t>> Write(std::span<const std::byte> buf) = 0;
  // Reads once into b's free tail and extends b by the count; a clean end is ErrEOF. The default reads
  // through Read, which makes every connection an extended one.
  virtual Task<Error> ReadBuffer(buf::Buffer& b);
  // Writes b's bytes and releases b.
  virtual Task<Error> WriteBuffer(buf::Buffer b);
  // Bytes the wrapper holds that its Upstream will not deliver again, or none; a copier writes them out and
  // asks again until none are left. A returned unmanaged buffer is only valid until the next read.
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }
  // Closes both directions; pending reads and writes fail. Later calls do nothing.
  virtual Error Close() = 0;
  // Half-close: no more writes; reads go on. ErrCloseWriteUnsupported when the connection cannot.
  virtual Error CloseWrite() { return ErrCloseWriteUnsupported(); }
  virtual HostPort LocalAddr() const = 0;
  virtual HostPort RemoteAddr() const = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  virtual Error SetDeadline(Deadline t) {
    if (auto e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF after it.
Task<Error> ReadFull(Conn& c, std::span<std::byte> buf);
Task<Error> ReadFull(Conn& c, std::span<uint8_t> buf);
// Writes all of buf; a write that moves nothing is ErrShortWrite.
Task<Error> WriteFull(Conn& c, std::span<const std::byte> buf);
Task<Error> WriteFull(Conn& c, std::span<const uint8_t> buf);

class PacketConn : public Wrapper, public std::enable_shared_from_this<PacketConn> {
 public:
  // One datagram into buf, with its sender. A datagram larger than buf is an error, never truncated data.
  virtual Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) = 0;
  virtual Error Close() = 0;
  virtual HostPort LocalAddr() const = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  virtual Error SetDeadline(Deadline t) {
    if (auto e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Gives the storage of one received datagram back, exactly once: by a call, or when dropped uncalled.
// Holds two words and a function pointer, so handing one out never allocates.
class PutFunc {
 public:
  using Fn = void (*)(void*, size_t);
  PutFunc() = default;
  PutFunc(Fn fn, void* p, size_t n) : fn_(fn), p_(p), n_(n) {}
  PutFunc(const PutFunc&) = delete;
  PutFunc& operator=(const PutFunc&) = delete;
  PutFunc(PutFunc&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)), p_(o.p_), n_(o.n_) {}
  PutFunc& operator=(PutFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      fn_ = std::exchange(o.fn_, nullptr);
      p_ = o.p_;
      n_ = o.n_;
    }
    return *this;
  }
  ~PutFunc() { (*this)(); }
  explicit operator bool() const { return fn_ != nullptr; }
  void operator()() {
    if (auto f = std::exchange(fn_, nullptr)) f(p_, n_);
  }
  // The release of a block from the kernel allocator.
  static PutFunc ForBlock(pool::Block b) {
    size_t cap = b.Cap();
    return PutFunc([](void* p, size_t n) { pool::PutRaw(static_cast<std::byte*>(p), n); }, b.Detach(), cap);
  }

 private:
  Fn fn_ = nullptr;
  void* p_ = nullptr;
  size_t n_ = 0;
};

// One datagram handed out by WaitReadFrom: data (empty when none) is valid until put runs; addr is the
// sender when known, also alongside an error.
struct PacketRead {
  std::span<std::byte> data;
  PutFunc put;
  HostPort addr;
  Error err;
};

// A packet connection that hands out each datagram in a pooled block, without a copy.
class EnhancePacketConn : public PacketConn {
 public:
  virtual Task<PacketRead> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// A packet connection that also reads into and writes from pooled buffers (a mix-in next to PacketConn).
class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // One datagram appended to b's free tail; its source.
  virtual Task<Result<HostPort>> ReadPacket(buf::Buffer& b) = 0;
  // Sends b's bytes to `to` and releases b.
  virtual Task<Error> WritePacket(buf::Buffer b, const HostPort& to) = 0;
};

// A source of accepted stream connections.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual Error Close() = 0;
  virtual HostPort Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The first object in w's Upstream chain (w included) that is a T; null when none is.
template <class T>
T* Cast(Wrapper* w) {
  for (; w; w = w->Upstream()) {
    if (auto* t = dynamic_cast<T*>(w)) return t;
  }
  return nullptr;
}

// The first object in w's Upstream chain (w included) that is a T; null when none is.
template <class T>
const T* Cast(const Wrapper* w) {
  return Cast<T>(const_cast<Wrapper*>(w));
}

// A connection as an extended connection: every Conn already reads and writes pooled buffers.
inline ConnPtr NewExtendedConn(ConnPtr c) { return c; }

}  // namespace korvel::net

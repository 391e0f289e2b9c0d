// The stream and packet connection interfaces every kernel connection implements, and the wrapper
// operations through which a copier looks past wrappers to the innermost connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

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

class Conn : public Wrapper, public std::enable_shared_from_this<Conn> {
 public:
  // Reads at least one byte; a clean end of the stream is ErrEOF. A passed read deadline is ErrTimeout.
  virtual Task<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of buf or fails.
  virtual Task<Result<size_t>> Write(std::span<const std::byte> buf) = 0;
  // Closes both directions; pending reads and writes fail. Later calls do nothing.
  virtual Error Close() = 0;
  // Half-close: no more writes; reads go on. Fails when the connection cannot half-close.
  virtual Error CloseWrite() { return Error("close write not supported"); }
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

// The first object in w's Upstream chain (w included) that is a T; null when none is.
template <class T>
T* Cast(Wrapper* w) {
  for (; w; w = w->Upstream()) {
    if (auto* t = dynamic_cast<T*>(w)) return t;
  }
  return nullptr;
}

}  // namespace korvel::net

// Reusable Snell streams of one outbound: at most 10 idle, each reused within 15 s of its return, oldest first.
// A PoolConn is one request on a pooled stream; closing it ends the request and gives the stream back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "korvel/common/base/context.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/pool/pool.h"
#include "korvel/transport/snell/snell.h"

namespace korvel::snell {

inline constexpr int PoolSize = 10;
inline constexpr int64_t PoolMaxAgeMs = 15000;

class Pool;

class PoolConn final : public net::Conn {
 public:
  PoolConn(SnellPtr s, std::shared_ptr<Pool> pool) : s_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override;

  // net::Conn
  // The reply first; the end-of-request marker reads as the end of the stream.
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Sends the end-of-request marker, once.
  Error CloseWrite() override;
  // Ends the request and returns the stream to the pool; a stream whose marker could not be sent is closed.
  Error Close() override;
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  HostPort RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return s_.get(); }

  const SnellPtr& Stream() const { return s_; }
  // The marker as a coroutine, for callers that can wait for it.
  net::Task<Error> closeWrite();
  net::Task<Error> close();

 private:
  SnellPtr s_;
  std::shared_ptr<Pool> pool_;
  std::mutex mu_;
  net::packet::AsyncMutex marker_;
  bool closeWriteDone_ = false, closeDone_ = false, closing_ = false;
  bool readEnd_ = false;  // the server's end-of-request marker was read
  Error closeWriteErr_, closeErr_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<net::Task<Result<SnellPtr>>(ContextPtr)>;
  using Clock = pool::Clock;

  explicit Pool(Factory factory, Clock clock = {});

  // The oldest idle stream not older than 15 s, else a new one from the factory.
  net::Task<Result<std::shared_ptr<PoolConn>>> GetContext(ContextPtr ctx);
  net::Task<Result<std::shared_ptr<PoolConn>>> Get() { return GetContext(Context::Background()); }
  // Ends the stream's request and keeps it; a stream whose marker cannot be written is closed.
  net::Task<void> Put(SnellPtr s);
  // Keeps a stream whose request has ended (a full pool closes it).
  void putIdle(SnellPtr s) { pool_.Put(std::move(s)); }

 private:
  pool::Pool<SnellPtr> pool_;
};
using PoolPtr = std::shared_ptr<Pool>;

PoolPtr NewPool(Pool::Factory factory, Pool::Clock clock = {});

}  // namespace korvel::snell

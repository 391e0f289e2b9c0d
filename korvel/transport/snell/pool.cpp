/*
 * Lends out Snell streams one request at a time and takes them back for the next. GetContext wraps
 * a stream from the idle pool, or a new one, in a PoolConn, whose close() sends the end-of-request
 * marker and then returns the stream or closes it. It returns the stream only if the marker went
 * out and Read has met the server's own marker. The flags behind that choice are guarded by mu_.
 */
#include "korvel/transport/snell/pool.h"

#include "korvel/common/base/runtime.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"

namespace korvel::snell {

Pool::Pool(Factory factory, Clock clock)
    : pool_(
          [factory = std::move(factory)](ContextPtr ctx) { return factory(std::move(ctx)); },
          {pool::Pool<SnellPtr>::WithSize(PoolSize), pool::Pool<SnellPtr>::WithAge(PoolMaxAgeMs),
           pool::Pool<SnellPtr>::WithEvict([](SnellPtr s) { s->Close(); }),
           pool::Pool<SnellPtr>::WithClock(std::move(clock))}) {}

PoolPtr NewPool(Pool::Factory factory, Pool::Clock clock) {
  return std::make_shared<Pool>(std::move(factory), std::move(clock));
}

net::Task<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(ContextPtr ctx) {
  // Moved into the PoolConn below, so the pool lives as long as a connection that may return a
  // stream to it.
  auto self = shared_from_this();
  auto s = co_await pool_.GetContext(std::move(ctx));
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<PoolConn>(std::move(*s), std::move(self));
}

net::Task<void> Pool::Put(SnellPtr s) {
  if (auto e = co_await HalfClose(*s)) {
    s->Close();
    co_return;
  }
  pool_.Put(std::move(s));
}

PoolConn::~PoolConn() {
  // Dropped without Close: the stream is in the middle of a request and cannot serve another.
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closeDone_ || closing_;
  }
  if (!closed) s_->Close();
}

net::Task<Result<size_t>> PoolConn::Read(std::span<std::byte> b) {
  auto s = s_;
  auto r = co_await s->Read(b);
  if (!r && r.error().Is(shadowaead::ErrZeroChunk())) {
    std::lock_guard lk(mu_);
    readEnd_ = true;
    co_return Fail(ErrEOF());
  }
  co_return r;
}

net::Task<Result<size_t>> PoolConn::Write(std::span<const std::byte> b) {
  auto s = s_;
  co_return co_await s->Write(b);
}

net::Task<Error> PoolConn::closeWrite() {
  co_await marker_.Lock();
  struct unlock {
    net::packet::AsyncMutex& m;
    ~unlock() { m.Unlock(); }
  } g{marker_};
  {
    std::lock_guard lk(mu_);
    if (closeWriteDone_) co_return closeWriteErr_;
  }
  auto s = s_;
  const std::span<const std::byte> marker;
  // Written directly, not through HalfClose, which would clear the reply flag while the reply may
  // still be arriving; Read would then take a payload byte for the reply byte. close() clears the
  // flag later.
  auto r = co_await s->Write(marker);
  std::lock_guard lk(mu_);
  closeWriteDone_ = true;
  closeWriteErr_ = r ? Error() : r.error();
  co_return closeWriteErr_;
}

net::Task<Error> PoolConn::close() {
  auto e = co_await closeWrite();
  bool reusable;
  {
    std::lock_guard lk(mu_);
    // A second close() gets the stored marker result and stops here, so the stream enters the pool
    // once.
    if (closeDone_) co_return closeErr_;
    closeDone_ = true;
    closeErr_ = e;
    // The reply of this request must have been read to its end, else its rest would greet the next request.
    reusable = !e && readEnd_;
  }
  if (!reusable) {
    s_->Close();
    co_return e;
  }
  // Both resets come before putIdle: after it another request may own the stream, and its first
  // Read must take a new reply byte.
  s_->SetReadDeadline(net::Deadline{});
  s_->SetReply(false);
  pool_->putIdle(s_);
  co_return Error();
}

Error PoolConn::CloseWrite() {
  // self is a parameter, not a capture: the coroutine frame keeps it, while a capture would die
  // with the temporary lambda.
  runtime::Spawn([](std::shared_ptr<PoolConn> self) -> net::Task<void> {
    (void)co_await self->closeWrite();
  }(std::static_pointer_cast<PoolConn>(shared_from_this())));
  return Error();
}

Error PoolConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closeDone_ || closing_) return closeErr_;
    closing_ = true;
  }
  runtime::Spawn([](std::shared_ptr<PoolConn> self) -> net::Task<void> {
    (void)co_await self->close();
  }(std::static_pointer_cast<PoolConn>(shared_from_this())));
  return Error();
}

}  // namespace korvel::snell

/*
 * Joins a writer and a reader into one connection, and enforces deadlines by closing both halves.
 * Each new deadline takes the next generation number and starts a sleeping task that remembers it.
 * A later deadline, a cleared one or the first Close moves the number on, so the older task wakes
 * up and does nothing.
 */
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/xhttp/internal.h"

namespace korvel::xhttp {
namespace {

Task<void> deadlineTask(std::weak_ptr<net::Conn> weak, std::atomic<uint64_t>* gen, uint64_t mine,
                        net::Deadline at) {
  co_await Sleep(at - net::Clock::now());
  auto c = weak.lock();
  // The counter lives inside the connection, so it may be read only after the lock has succeeded
  // and keeps that object alive.
  if (c && gen->load() == mine) c->Close();
}

}  // namespace

Task<Result<size_t>> splitConn::Read(std::span<std::byte> b) {
  if (closed_) co_return Fail(ErrNetClosing());
  auto r = reader_;
  co_return co_await r->Read(b);
}

Task<Result<size_t>> splitConn::Write(std::span<const std::byte> b) {
  if (closed_) co_return Fail(ErrNetClosing());
  auto w = writer_;
  co_return co_await w->Write(b);
}

Error splitConn::Close() {
  if (closed_.exchange(true)) return {};
  ++deadlineGen_;
  Error a = writer_ ? writer_->Close() : Error();
  Error b = reader_ ? reader_->Close() : Error();
  if (onClose_) std::exchange(onClose_, nullptr)();
  if (a && b) return Error(a.Text() + "\n" + b.Text());
  return a ? a : b;
}

HostPort splitConn::LocalAddr() const { return addr->localAddr.value_or(HostPort()); }
HostPort splitConn::RemoteAddr() const { return addr->remoteAddr.value_or(HostPort()); }

Error splitConn::SetDeadline(net::Deadline t) {
  uint64_t mine = ++deadlineGen_;
  if (t == net::Deadline{}) return {};
  if (t <= net::Clock::now()) {
    Close();
    return {};
  }
  runtime::Spawn(deadlineTask(weak_from_this(), &deadlineGen_, mine, t));
  return {};
}

}  // namespace korvel::xhttp

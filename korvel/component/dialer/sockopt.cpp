/*
 * Applies socket options to dialers and listeners, and implements a connection that is not dialed
 * until its first write. The option helpers append control callbacks that run on the raw
 * descriptor. In tfoConn the first Write runs the dial function with its data, publishes the
 * result in conn_ under the mutex and signals dialed_, where a Read that came earlier is waiting.
 * Close and the connect timeout share one context, so either of them wakes that Read.
 */
#include "korvel/component/dialer/sockopt.h"

#include "korvel/common/base/first_of.h"
#include "korvel/component/keepalive/keepalive.h"
#include "korvel/log/log.h"
#include "platform/net/socket.h"
#include "platform/netif/netif.h"

namespace korvel::dialer {

bool SupportTCPKeepAliveCount() { return platform::netif::CanSetKeepAliveCount(); }

void SetNetDialer(SystemNetDialer& d) {
  if (keepalive::DisableKeepAlive()) {
    d.KeepAlive = std::chrono::nanoseconds(-1);
    d.KeepAliveCfg.reset();
    return;
  }
  d.KeepAliveCfg = KeepAliveConfig{true, keepalive::KeepAliveIdle(), keepalive::KeepAliveInterval(),
                                   SupportTCPKeepAliveCount() ? 0 : -1};
}

void printMarkWarn() {
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

void bindMarkToDialer(uint32_t mark, SystemNetDialer& d) {
  d.AppendControl([mark](const std::string&, const std::string&, int fd) -> Error {
    // The callback still reports success after a refused mark, so the connection goes ahead
    // unmarked.
    if (platform::netif::SetMark(fd, mark)) printMarkWarn();
    return {};
  });
}

void bindMarkToListenConfig(uint32_t mark, ListenConfig& lc) {
  lc.AppendControl([mark](const std::string&, const std::string&, int fd) -> Error {
    if (platform::netif::SetMark(fd, mark)) printMarkWarn();
    return {};
  });
}

void addrReuseToListenConfig(ListenConfig& lc) {
  lc.AppendControl(
      [](const std::string&, const std::string&, int fd) -> Error { return platform::net::SetReuseAddr(fd); });
}

tfoConn::tfoConn(DialFn dial) : dialFn_(std::move(dial)) {
  std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
}

tfoConn::~tfoConn() { cancel_(); }

net::ConnPtr tfoConn::conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

Task<Result<size_t>> tfoConn::Write(std::span<const std::byte> buf) {
  // Once conn_ is set, writes go straight to it; before that the data is handed to the dial.
  if (closed_) co_return Fail(ErrClosedPipe());
  if (auto c = conn()) co_return co_await c->Write(buf);
  auto r = co_await dialFn_(ctx_, buf);
  if (!r) co_return Fail(r.error());
  {
    std::lock_guard lk(mu_);
    conn_ = *r;
  }
  // Close may have run during the dial and found conn_ still null. Close sets closed_ before it
  // looks at conn_, and this side sets conn_ before it looks at closed_, so at least one of them
  // closes the socket.
  if (closed_) (*r)->Close();
  dialed_.TrySend(true);
  co_return buf.size();
}

Task<Result<size_t>> tfoConn::Read(std::span<std::byte> buf) {
  if (closed_) co_return Fail(ErrClosedPipe());
  if (!connected()) {
    auto wait = dialed_.Recv();
    auto end = ctx_->Wait();
    auto which = co_await FirstOf(std::move(wait), std::move(end));
    // Index 1 means the context ended first, by timeout or by Close, with no connection to read
    // from.
    if (which.index() == 1 || !connected()) co_return Fail(ErrUnexpectedEOF());
  }
  if (closed_) co_return Fail(ErrClosedPipe());
  co_return co_await conn()->Read(buf);
}

Error tfoConn::Close() {
  closed_ = true;
  cancel_();
  if (auto c = conn()) return c->Close();
  return {};
}

HostPort tfoConn::LocalAddr() const {
  auto c = conn();
  return c ? c->LocalAddr() : HostPort();
}
HostPort tfoConn::RemoteAddr() const {
  auto c = conn();
  return c ? c->RemoteAddr() : HostPort();
}
Error tfoConn::SetReadDeadline(net::Deadline t) {
  auto c = conn();
  return c ? c->SetReadDeadline(t) : Error{};
}
Error tfoConn::SetWriteDeadline(net::Deadline t) {
  auto c = conn();
  return c ? c->SetWriteDeadline(t) : Error{};
}
Error tfoConn::SetDeadline(net::Deadline t) {
  auto c = conn();
  // Before the connect there is no socket to hold a deadline: the call succeeds and the value is
  // not kept.
  if (!c) return {};
  if (auto e = c->SetReadDeadline(t)) return e;
  return c->SetWriteDeadline(t);
}
// A borrowed pointer, null until connected; conn_ keeps the object alive.
net::Wrapper* tfoConn::Upstream() const { return conn().get(); }

net::ConnPtr dialTFO(const std::string& network, const std::string& address, const SystemNetDialer& d) {
  // Works on a copy, so switching Fast Open on does not touch the caller's dialer; the lambda
  // shares ownership of it for the later connect.
  auto fast = std::make_shared<SystemNetDialer>(d);
  fast->FastOpen = true;
  return std::make_shared<tfoConn>([fast, network, address](ContextPtr ctx, std::span<const std::byte> data) {
    return fast->DialWithData(std::move(ctx), network, address, data);
  });
}

}  // namespace korvel::dialer

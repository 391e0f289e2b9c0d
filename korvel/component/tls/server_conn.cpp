/*
 * Puts a ServerSession, which deals only in byte strings, behind the connection interface. The
 * shared ConnDriver runs the handshake, reads, writes and flushes, and the methods here forward to
 * it. Server() gives the driver its raw connection and session before a ServerConn exists, because
 * the methods dereference both directly. Key export, State and the close alert use the session
 * under the driver's mutex, while addresses, deadlines and Close go straight to the raw
 * connection.
 */
#include "korvel/component/tls/server_conn.h"

#include "korvel/component/tls/driver.h"

namespace korvel::tls {

struct ServerConn::Impl : ConnDriver<ServerSession> {};

ServerConn::ServerConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConn::~ServerConn() = default;

net::Task<Error> ServerConn::Handshake() {
  return impl_->handshake("tls: handshake failed: connection closed by the client");
}

const Negotiated& ServerConn::Negotiation() const { return impl_->session->State(); }

Result<std::string> ServerConn::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                     size_t len) const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->ExportKeyingMaterial(label, context, len);
}

ca::ConnectionState ServerConn::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->ConnState();
}

net::Task<Result<size_t>> ServerConn::Read(std::span<std::byte> buf) { return impl_->read(buf); }
net::Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> buf) { return impl_->write(buf); }

// CloseNotify only queues the alert in the session; flush carries it out. The inner block drops
// the mutex before co_await, since a coroutine may resume on another thread and a std::mutex must
// be unlocked by the one that locked it.
net::Task<Error> ServerConn::Shutdown() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->session->CloseNotify();
  }
  co_return co_await impl_->flush();
}

Error ServerConn::Close() { return impl_->raw->Close(); }
HostPort ServerConn::LocalAddr() const { return impl_->raw->LocalAddr(); }
HostPort ServerConn::RemoteAddr() const { return impl_->raw->RemoteAddr(); }
Error ServerConn::SetReadDeadline(net::Deadline t) { return impl_->raw->SetReadDeadline(t); }
Error ServerConn::SetWriteDeadline(net::Deadline t) { return impl_->raw->SetWriteDeadline(t); }
Error ServerConn::SetDeadline(net::Deadline t) { return impl_->raw->SetDeadline(t); }
// A borrowed pointer; NetConn below returns a shared one instead.
net::Wrapper* ServerConn::Upstream() const { return impl_->raw.get(); }

bool ServerConn::HandshakeComplete() const { return impl_->handshakeDone(); }
uint16_t ServerConn::Version() const { return impl_->version(); }
net::ConnPtr ServerConn::NetConn() const { return impl_->raw; }
std::vector<std::byte> ServerConn::TakeInput() { return impl_->takeInput(); }
std::vector<std::byte> ServerConn::TakeRawInput() { return impl_->takeRawInput(); }

// Moves no bytes: the session starts working when Handshake is awaited.
ServerConnPtr Server(net::ConnPtr raw, ServerOptions opt) {
  auto impl = std::make_unique<ServerConn::Impl>();
  impl->raw = std::move(raw);
  impl->session = std::make_unique<ServerSession>(std::move(opt));
  // Records are opened as they are read, so what the peer sends beneath the session stays unopened.
  impl->session->HoldAppData(true);
  return std::make_shared<ServerConn>(std::move(impl));
}

}  // namespace korvel::tls

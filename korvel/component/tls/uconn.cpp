/*
 * Wraps a raw connection in a TLS client session whose hello is built from a chosen template.
 * UClient builds the hello, the session and the connection; the caller may then edit the hello,
 * and Handshake starts the session and runs it to completion. Reads, writes and handshake progress
 * go through the shared driver, while addresses and deadlines go straight to the raw connection.
 * The driver's mutex guards the session calls that can run beside that traffic.
 */
#include "korvel/component/tls/uconn.h"

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/component/tls/driver.h"

namespace korvel::tls {

struct UConn::Impl : ConnDriver<ClientSession> {};

UConn::UConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because the unique_ptr needs the complete Impl to destroy it.
UConn::~UConn() = default;

ClientHello& UConn::Hello() { return impl_->session->Hello(); }

// Call before Handshake, since it edits the hello. It sets the ALPN list to http/1.1 alone,
// whatever UClient put there, because a WebSocket upgrade is an HTTP/1.1 exchange.
Error UConn::BuildWebsocketHandshakeState() {
  Hello().SetALPN({"http/1.1"});
  return {};
}

Error UConn::BuildRemovedX25519MLKEM768HandshakeState() {
  Hello().RemoveGroup(kX25519MLKEM768);
  return {};
}

net::Task<Error> UConn::Handshake() {
  Error e;
  {
    // The inner scope releases the lock before the co_await below; a coroutine that suspends
    // holding a mutex could block others or resume on another thread.
    std::lock_guard lk(impl_->mu);
    e = impl_->session->Start();
  }
  if (e) {
    impl_->raw->Close();
    co_return e;
  }
  co_return co_await impl_->handshake("tls: handshake failed: connection closed by the server");
}

const Negotiated& UConn::Negotiation() const { return impl_->session->State(); }

void UConn::AcceptSignatureScheme(uint16_t scheme) {
  std::lock_guard lk(impl_->mu);
  impl_->session->Core().AcceptSignatureScheme(scheme);
}

std::string UConn::ECHRetryConfigs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->Core().ECHRetryConfigs();
}

Result<std::string> UConn::ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->ExportKeyingMaterial(label, context, len);
}

ca::ConnectionState UConn::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->ConnState();
}

net::Task<Result<size_t>> UConn::Read(std::span<std::byte> buf) { return impl_->read(buf); }
net::Task<Result<size_t>> UConn::Write(std::span<const std::byte> buf) { return impl_->write(buf); }

Error UConn::Close() { return impl_->raw->Close(); }

// A server's TLS stack may read a bare TCP end as a truncated stream and hold the pair waiting for more.
Error UConn::CloseWrite() {
  if (!impl_->handshakeDone()) return net::ErrCloseWriteUnsupported();
  // The lambda captures nothing because its closure may be gone once the coroutine suspends; self
  // is a parameter, so it lives in the coroutine frame and keeps the connection alive. CloseWrite
  // returns success at once, so errors in here never reach its caller.
  runtime::Spawn([](std::shared_ptr<UConn> self) -> net::Task<void> {
    auto& d = *self->impl_;
    if (auto r = co_await d.turn.Send(0); !r) co_return;
    {
      std::lock_guard lk(d.mu);
      d.session->CloseNotify();
    }
    // The close_notify must be drained before the half-close, or it could no longer be sent. A
    // drain error skips the half-close.
    if (co_await d.drain()) co_return;
    net::closeWrite(d.raw);
  }(std::static_pointer_cast<UConn>(shared_from_this())));
  return {};
}
HostPort UConn::LocalAddr() const { return impl_->raw->LocalAddr(); }
HostPort UConn::RemoteAddr() const { return impl_->raw->RemoteAddr(); }
Error UConn::SetReadDeadline(net::Deadline t) { return impl_->raw->SetReadDeadline(t); }
Error UConn::SetWriteDeadline(net::Deadline t) { return impl_->raw->SetWriteDeadline(t); }
Error UConn::SetDeadline(net::Deadline t) { return impl_->raw->SetDeadline(t); }
net::Wrapper* UConn::Upstream() const { return impl_->raw.get(); }

bool UConn::HandshakeComplete() const { return impl_->handshakeDone(); }
uint16_t UConn::Version() const { return impl_->version(); }
net::ConnPtr UConn::NetConn() const { return impl_->raw; }
std::vector<std::byte> UConn::TakeInput() { return impl_->takeInput(); }
std::vector<std::byte> UConn::TakeRawInput() { return impl_->takeRawInput(); }

Result<UConnPtr> UClient(net::ConnPtr raw, ca::TLSConfigPtr cfg, const ClientHelloID& id, std::string serverName,
                         std::function<void(const SecretEvent&)> onSecret, bool disableSNI) {
  if (!cfg) cfg = std::make_shared<ca::TLSConfig>();
  // The config's name wins: with "a.example" there and "b.example" as the argument, both the hello
  // and the session options get "a.example".
  std::string name = cfg->ServerName.empty() ? serverName : cfg->ServerName;
  // A transport's own ALPN list (e.g. "h2" alone) replaces the template's; without one the template's stays.
  auto h = BuildHello(id, {name, cfg->NextProtos, {}});
  if (!h) return Fail(h.error());
  auto impl = std::make_unique<UConn::Impl>();
  impl->raw = std::move(raw);
  ClientSession::Options o;
  o.config = cfg;
  o.serverName = name;
  o.onSecret = std::move(onSecret);
  o.disableSNI = disableSNI;
  impl->session = std::make_unique<ClientSession>(std::move(o), std::move(*h));
  // Records are opened as they are read, so what the peer sends beneath the session stays unopened.
  impl->session->HoldAppData(true);
  // CloseWrite calls shared_from_this, so the object must be owned by a shared_ptr.
  return std::make_shared<UConn>(std::move(impl));
}

}  // namespace korvel::tls

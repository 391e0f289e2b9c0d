#include "korvel/component/tls/uconn.h"

#include <cstring>
#include <mutex>

#include "korvel/common/base/chan.h"

namespace korvel::tls {

struct UConn::Impl {
  net::ConnPtr raw;
  mutable std::mutex mu;  // guards session
  std::unique_ptr<ClientSession> session;
  Chan<int> turn{1};      // one writer of raw at a time, in sealing order
  std::string app;        // received, not yet read
  std::byte in[16384 + 512];

  net::Task<Error> flush() {
    if (auto r = co_await turn.Send(0); !r) co_return r.error();
    std::string out;
    {
      std::lock_guard lk(mu);
      out = session->TakeOutput();
    }
    Error e;
    if (!out.empty()) e = co_await net::WriteFull(*raw, std::as_bytes(std::span(out.data(), out.size())));
    turn.TryRecv();
    co_return e;
  }

  // Reads once from raw into the session.
  net::Task<Error> fill() {
    auto r = co_await raw->Read(std::span(in, sizeof in));
    if (!r) co_return r.error();
    std::lock_guard lk(mu);
    if (auto e = session->Feed(std::string_view(reinterpret_cast<const char*>(in), *r))) co_return e;
    app += session->TakeAppData();
    co_return Error();
  }
};

UConn::UConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UConn::~UConn() = default;

ClientHello& UConn::Hello() { return impl_->session->Hello(); }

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
    std::lock_guard lk(impl_->mu);
    e = impl_->session->Start();
  }
  while (!e) {
    e = co_await impl_->flush();
    if (e) break;
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->session->HandshakeDone()) break;
    }
    e = co_await impl_->fill();
    if (e == ErrEOF()) e = Error("tls: handshake failed: connection closed by the server");
  }
  if (e) {
    co_await impl_->flush();  // the alert, when there is one
    impl_->raw->Close();
  }
  co_return e;
}

const Negotiated& UConn::Negotiation() const { return impl_->session->State(); }

Result<std::string> UConn::ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->ExportKeyingMaterial(label, context, len);
}

ca::ConnectionState UConn::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->session->ConnState();
}

net::Task<Result<size_t>> UConn::Read(std::span<std::byte> buf) {
  for (;;) {
    {
      std::lock_guard lk(impl_->mu);
      if (!impl_->app.empty()) {
        size_t n = std::min(buf.size(), impl_->app.size());
        std::memcpy(buf.data(), impl_->app.data(), n);
        impl_->app.erase(0, n);
        co_return n;
      }
      if (impl_->session->PeerClosed()) co_return Fail(ErrEOF());
    }
    if (auto e = co_await impl_->fill()) co_return Fail(e);
    // Key update answers and alerts go out at once.
    if (auto e = co_await impl_->flush()) co_return Fail(e);
  }
}

net::Task<Result<size_t>> UConn::Write(std::span<const std::byte> buf) {
  {
    std::lock_guard lk(impl_->mu);
    if (auto e = impl_->session->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size())))
      co_return Fail(e);
  }
  if (auto e = co_await impl_->flush()) co_return Fail(e);
  co_return buf.size();
}

Error UConn::Close() { return impl_->raw->Close(); }
HostPort UConn::LocalAddr() const { return impl_->raw->LocalAddr(); }
HostPort UConn::RemoteAddr() const { return impl_->raw->RemoteAddr(); }
Error UConn::SetReadDeadline(net::Deadline t) { return impl_->raw->SetReadDeadline(t); }
Error UConn::SetWriteDeadline(net::Deadline t) { return impl_->raw->SetWriteDeadline(t); }
Error UConn::SetDeadline(net::Deadline t) { return impl_->raw->SetDeadline(t); }
net::Wrapper* UConn::Upstream() const { return impl_->raw.get(); }

Result<UConnPtr> UClient(net::ConnPtr raw, ca::TLSConfigPtr cfg, const ClientHelloID& id, std::string serverName,
                         std::function<void(const SecretEvent&)> onSecret) {
  if (!cfg) cfg = std::make_shared<ca::TLSConfig>();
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
  impl->session = std::make_unique<ClientSession>(std::move(o), std::move(*h));
  return std::make_shared<UConn>(std::move(impl));
}

}  // namespace korvel::tls

/*
 * Builds a chain of HTTP handlers from the configured transports, opens a listener on every
 * address and routes accepted streams into the chain, or straight to the stream handler when there
 * is none. New wraps from the inside out: WebSocket first, gRPC around it, then XHTTP around both,
 * each layer getting the previous one as its fallback. New must succeed before Start is called,
 * since Start only attaches the accept callback to the sockets already collected.
 */
#include "korvel/listener/v2front/front.h"

#include <algorithm>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/transport/gun/gun.h"
#include "korvel/transport/vmess/websocket.h"

namespace korvel::listener::v2front {
namespace {

namespace web = ::korvel::http;

// A view without a copy, so the characters must outlive every use of the span.
std::span<const std::byte> text(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The handler is a frame parameter: a coroutine lambda's captures live in the function object, not the frame.
net::Task<void> runHandle(StreamHandler handle, net::ConnPtr c) { co_await handle(std::move(c)); }

}  // namespace

Front::~Front() { Close(); }

Result<FrontPtr> Front::New(const Config& cfg, StreamHandler handle) {
  auto f = std::make_shared<Front>(Private{});
  f->handle_ = handle;
  if (!cfg.WsPath.empty()) {
    if (cfg.WsPath[0] != '/') return Fail(Errorf("routing pattern must begin with '/' in '%s'", cfg.WsPath));
    const std::string path = cfg.WsPath;
    f->http_ = [path, handle](web::ResponseWriter& w, web::ServerRequest& r) -> net::Task<void> {
      // A path without a final slash matches exactly; one that ends in a slash also covers what
      // lies beneath it. So "/ws" takes only "/ws", while "/ws/" takes "/ws/a" too.
      const bool match = r.Path == path || (path.back() == '/' && r.Path.starts_with(path));
      if (!match) {
        co_await web::NotFound(w);
        co_return;
      }
      auto c = co_await vmess::StreamUpgradedWebsocketConn(w, r);
      if (!c) {
        w.WriteHeader(500);
        co_await w.Write(text(c.error().Text()));
        co_return;
      }
      co_await handle(std::move(*c));
    };
    f->alpn_.push_back("http/1.1");
  }
  if (!cfg.GrpcServiceName.empty()) {
    // Taken before http_ is overwritten below, so the WebSocket route stays reachable behind gRPC.
    // Without one, the fallback answers not found.
    web::Handler fallback = f->http_;
    if (!fallback) {
      fallback = [](web::ResponseWriter& w, web::ServerRequest&) -> net::Task<void> { co_await web::NotFound(w); };
    }
    f->http_ = gun::NewServerHandler(cfg.GrpcServiceName, handle, fallback);
    // Put ahead of "http/1.1", so with both transports the list reads h2, http/1.1.
    f->alpn_.insert(f->alpn_.begin(), "h2");
  }
  if (cfg.XHTTP) {
    auto h = cfg.XHTTP(f->http_);
    if (!h) return Fail(h.error());
    f->http_ = std::move(*h);
    // All three HTTP protocols are served; the ALPN list gains what it lacks, "h2" first.
    auto has = [&](std::string_view p) { return std::find(f->alpn_.begin(), f->alpn_.end(), p) != f->alpn_.end(); };
    if (!has("http/1.1")) f->alpn_.insert(f->alpn_.begin(), "http/1.1");
    if (!has("h2")) f->alpn_.insert(f->alpn_.begin(), "h2");
  }

  AuthServer front;
  front.Enable = true;
  front.Certificate = cfg.Certificate;
  front.PrivateKey = cfg.PrivateKey;
  front.ClientAuthType = cfg.ClientAuthType;
  front.ClientAuthCert = cfg.ClientAuthCert;
  front.EchKey = cfg.EchKey;
  front.RealityConfig = cfg.RealityConfig;
  front.ALPN = f->alpn_;
  // A certificate counts only together with its key; a REALITY private key is enough by itself.
  const bool secured = (!cfg.Certificate.empty() && !cfg.PrivateKey.empty()) || !cfg.RealityConfig.PrivateKey.empty();
  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    front.Listen = addr;
    auto s = ListenAuthServer(front);
    if (!s) {
      f->Close();
      return Fail(s.error());
    }
    // This listener is not in sockets_ yet, so it is closed by itself, and f->Close then closes
    // those opened for earlier addresses.
    if (!secured && !cfg.PlainAllowed) {
      (*s)->Close();
      f->Close();
      return Fail(Error(cfg.PlainRefused));
    }
    f->sockets_.Add(*s);
  }
  return f;
}

// The callback holds a weak pointer, so the accept loops do not keep the front alive; a connection
// that arrives after it is gone is closed. Both kinds of serving are spawned, so one stream does
// not block the callback.
void Front::Start() {
  std::weak_ptr<Front> weak = shared_from_this();
  sockets_.Start([weak](net::ConnPtr c) {
    auto me = weak.lock();
    if (!me) c->Close();
    else if (me->http_) runtime::Spawn(web::ServeConn(std::move(c), me->http_));
    else runtime::Spawn(runHandle(me->handle_, std::move(c)));
  });
}

Error Front::Close() { return sockets_.Close(); }

std::vector<HostPort> Front::AddrList() const { return sockets_.AddrList(); }

}  // namespace korvel::listener::v2front

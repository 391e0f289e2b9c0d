// The XHTTP tests' pieces: an own server with the XHTTP handler in front of an echo, and clients over plain TCP
// with HTTP/1.1 or cleartext HTTP/2.
#pragma once

#include "korvel/common/net/socket.h"
#include "korvel/transport/xhttp/xhttp.h"
#include "tests/korvel/transport/vmess/ws_support.h"

namespace korvel::xhttp {

using namespace transporttest;

// The count lives apart from the server: exchanges may still run after the server object is gone.
struct EchoServer {
  explicit EchoServer(Config cfg, ServerOptions opt = {}, http::Handler fallback = nullptr)
      : srv(*NewServerHandler(
            cfg,
            [n = count](net::ConnPtr c) -> net::Task<void> {
              ++*n;
              co_await echoLoop(c);
            },
            fallback, opt)) {}
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  int conns() const { return count->load(); }
  OwnServer srv;
};

inline DialRawFunc tcpTo(std::string addr, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [addr, dials](ContextPtr) -> net::Task<Result<net::ConnPtr>> {
    if (dials) ++*dials;
    co_return co_await net::DialTCP(*HostPort::Parse(addr));
  };
}

inline WrapTLSFunc noTLS() {
  return [](ContextPtr, net::ConnPtr c, bool) -> net::Task<Result<net::ConnPtr>> { co_return c; };
}

inline TransportMaker makerTo(std::string addr, std::string alpn, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [addr, alpn, dials] {
    return NewTransport(tcpTo(addr, dials), noTLS(), nullptr, {alpn}, std::chrono::seconds(0));
  };
}

inline ClientPtr clientTo(std::shared_ptr<Config> cfg, const std::string& addr, const std::string& alpn) {
  ClientOptions o;
  o.Cfg = std::move(cfg);
  o.Upload = makerTo(addr, alpn);
  auto c = Client::New(std::move(o));
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

}  // namespace korvel::xhttp

// The front that the VLESS and Trojan servers share: the WebSocket route and the gRPC handler (an HTTP server in
// front of the protocol when either is set, and XHTTP in front of both for VLESS), the TLS or REALITY listeners on every listen address, and their
// serving tasks. Every client stream, accepted or carried by a request, goes to the server's stream handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/component/http/server.h"
#include "korvel/listener/config/config.h"
#include "korvel/listener/config/server_sockets.h"

namespace korvel::listener::v2front {

using StreamHandler = std::function<net::Task<void>(net::ConnPtr)>;

struct Config {
  std::string Listen;  // one or more addresses joined by ","
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityOptions RealityConfig;
  // XHTTP (VLESS): builds the handler in front of the given fallback (empty when no other transport is set).
  std::function<Result<::korvel::http::Handler>(::korvel::http::Handler fallback)> XHTTP;
  // Plain TCP (neither a certificate nor REALITY) is allowed; otherwise New fails with PlainRefused.
  bool PlainAllowed = false;
  std::string PlainRefused;
};

// The front's settings from a server config that carries them under the same names; the caller sets PlainAllowed
// and PlainRefused.
template <class ServerConfig>
Config ConfigOf(const ServerConfig& cfg) {
  Config fc;
  fc.Listen = cfg.Listen;
  fc.WsPath = cfg.WsPath;
  fc.GrpcServiceName = cfg.GrpcServiceName;
  fc.Certificate = cfg.Certificate;
  fc.PrivateKey = cfg.PrivateKey;
  fc.ClientAuthType = cfg.ClientAuthType;
  fc.ClientAuthCert = cfg.ClientAuthCert;
  fc.EchKey = cfg.EchKey;
  fc.RealityConfig = cfg.RealityConfig;
  return fc;
}

class Front : public std::enable_shared_from_this<Front> {
 public:
  struct Private {};
  explicit Front(Private) {}
  ~Front();

  // Builds the HTTP transports and opens every listener; a failure closes what was opened. handle owns each
  // stream it gets; the front serves nothing until Start.
  static Result<std::shared_ptr<Front>> New(const Config& cfg, StreamHandler handle);
  void Start();
  // Stops the accept loops and closes every listener; the error of the last one that failed to close.
  Error Close();
  std::vector<HostPort> AddrList() const;
  // The ALPN list offered by the TLS listeners.
  const std::vector<std::string>& ALPN() const { return alpn_; }

 private:
  ServerSockets sockets_;
  StreamHandler handle_;
  ::korvel::http::Handler http_;  // none: the raw protocol on every socket
  std::vector<std::string> alpn_;
};
using FrontPtr = std::shared_ptr<Front>;

// A front's handler that gives each stream to listener->HandleConn(stream, additions) while the listener
// lives, and closes the stream once it is gone: the front never keeps its listener alive.
template <class Listener, class Additions>
StreamHandler HandOverTo(const std::shared_ptr<Listener>& listener, Additions additions) {
  std::weak_ptr<Listener> weak = listener;
  return [weak, additions](net::ConnPtr c) -> net::Task<void> {
    if (auto self = weak.lock()) co_await self->HandleConn(std::move(c), additions);
    else c->Close();
  };
}

}  // namespace korvel::listener::v2front

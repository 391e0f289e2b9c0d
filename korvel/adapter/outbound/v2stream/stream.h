// The lower layers of a V2Ray-family outbound's stream: the dial (TCP, or a stream of the pooled gRPC client),
// then TLS and the transport named by "network" (WebSocket, HTTP/2, HTTP obfuscation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/v2ray_options.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/constant/iface/adapters.h"

namespace korvel::gun {
class Client;
}
namespace korvel::xhttp {
class Client;
}
namespace korvel::tls {
struct RealityConfig;
struct ECHConfig;
}  // namespace korvel::tls

namespace korvel::outbound {

struct V2StreamConfig {
  std::string Network;  // "ws", "h2", "http", "grpc", "xhttp"; anything else: none
  std::string Server;
  uint16_t Port = 0;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  // REALITY and Encrypted Client Hello, when configured: they go to the TLS layer as they are.
  std::shared_ptr<const tls::RealityConfig> Reality;
  std::shared_ptr<const tls::ECHConfig> ECH;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  // WebSocket without TLS and without a "Host" header gets a random host and a browser user agent (VLESS).
  bool WSRandomHost = true;
};

class V2Stream {
 public:
  // Builds the pooled gRPC client for network "grpc", whose connections go through dialer.
  V2Stream(V2StreamConfig cfg, constant::DialerPtr dialer);
  ~V2Stream();

  // The first layer: a TCP connection to the server, or a gRPC stream.
  net::Task<Result<net::ConnPtr>> Dial(ContextPtr ctx);
  // TLS and the transport over the first layer; on failure the caller closes c.
  net::Task<Result<net::ConnPtr>> Stream(ContextPtr ctx, net::ConnPtr c);
  Error Close();
  // Builds the XHTTP client for network "xhttp" (its settings and download settings); its errors come back.
  Error BuildXHTTP();

  const V2StreamConfig& Config() const { return cfg_; }
  // server ":" port, the server in brackets when it holds a colon.
  std::string Addr() const;

 private:
  net::Task<Result<net::ConnPtr>> tlsLayer(ContextPtr ctx, net::ConnPtr c, bool h2);
  net::Task<Result<net::ConnPtr>> websocketLayer(ContextPtr ctx, net::ConnPtr c);

  V2StreamConfig cfg_;
  constant::DialerPtr dialer_;
  std::shared_ptr<gun::Client> gun_;
  std::shared_ptr<xhttp::Client> xhttp_;
};

}  // namespace korvel::outbound

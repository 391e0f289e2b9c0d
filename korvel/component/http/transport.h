// The kernel's HTTP client transport: connections from the caller's dial function, TLS from a completed
// configuration, HTTP/1.1 with a pool of idle connections or HTTP/2 when the server agrees to it by ALPN, and
// bodies streamed as they arrive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "korvel/common/base/context.h"
#include "korvel/common/httputils/httputils.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/http/message.h"

namespace korvel::http {

using DialFunc = std::function<Task<Result<net::ConnPtr>>(ContextPtr ctx, std::string network, std::string address)>;

struct TransportOptions {
  DialFunc Dial;              // none: the system dialer
  ca::TLSConfigPtr TLSConfig;  // none: an empty configuration (system roots)
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 2;
  // Connections per host at once, dialing, in use and idle together; 0: no limit. A request over the limit waits
  // for one to close or come back idle.
  int MaxConnsPerHost = 0;
  std::chrono::steady_clock::duration IdleConnTimeout = std::chrono::seconds(90);
  std::chrono::steady_clock::duration TLSHandshakeTimeout = std::chrono::seconds(10);
  // A response head that has not fully arrived this long after the request was sent fails the exchange
  // ("net/http: timeout awaiting response headers"); 0: no limit but the context's. HTTP/1.1 only.
  std::chrono::steady_clock::duration ResponseHeaderTimeout{0};
  // A request with a body and "Expect: 100-continue" sends its head, then its body once the server answers
  // "100 Continue" or this long passed; a final answer that comes first is the answer and no body is sent.
  // 0: the body follows the head at once.
  std::chrono::steady_clock::duration ExpectContinueTimeout{0};
  bool ForceAttemptHTTP2 = false;  // offer "h2" by ALPN; HTTP/1.1 otherwise
  // An HTTP/2 connection that received no frame for this long is sent a ping and closed when no frame arrives
  // within H2PingTimeout; 0: no health check.
  std::chrono::steady_clock::duration H2ReadIdleTimeout{0};
  std::chrono::steady_clock::duration H2PingTimeout = std::chrono::seconds(15);
};

class Transport : public httputils::Transport,
                  public httputils::closeIdleTransport,
                  public httputils::closeHttp2Connections {
 public:
  explicit Transport(TransportOptions opt);
  ~Transport() override;

  // One exchange. The context bounds it, the reading of the body included. HTTP statuses are not errors.
  Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req);

  // httputils::closeIdleTransport
  // Idle HTTP/1.1 connections and HTTP/2 connections without exchanges in progress.
  void CloseIdleConnections() override;
  // httputils::closeHttp2Connections
  // Every HTTP/2 connection, busy ones included.
  void CloseHttp2Connections() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace korvel::http

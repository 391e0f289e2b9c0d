// One HTTP/2 client connection (nghttp2) that carries many exchanges at once; the HTTP client's pool and the
// proxy transports that speak HTTP/2 on a stream of their own use it.
#pragma once

#include <chrono>
#include <memory>

#include "korvel/common/base/context.h"
#include "korvel/component/http/message.h"

namespace korvel::http {

class h2Conn {
 public:
  virtual ~h2Conn() = default;
  // Not failed and not told to go away: new exchanges may start.
  virtual bool Usable() const = 0;
  // No exchange in progress.
  virtual bool Idle() const = 0;
  virtual Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req) = 0;
  virtual void Close() = 0;
};

struct h2Health {
  std::chrono::steady_clock::duration ReadIdleTimeout{0};  // 0: no pings
  std::chrono::steady_clock::duration PingTimeout = std::chrono::seconds(15);
};

// Sends the connection preface over conn (TLS with "h2" agreed) and starts reading.
Result<std::shared_ptr<h2Conn>> newH2Conn(net::ConnPtr conn, h2Health health = {});

}  // namespace korvel::http

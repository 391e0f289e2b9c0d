// Helpers for transports that carry proxy streams inside HTTP: the real addresses of an exchange, and closing
// a client transport's pooled connections.
#pragma once

#include <functional>
#include <optional>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"

namespace korvel::httputils {

// The addresses a transport answers its own address queries from.
struct NetAddr {
  std::optional<HostPort> remoteAddr;
  std::optional<HostPort> localAddr;
  const std::optional<HostPort>& RemoteAddr() const { return remoteAddr; }
  const std::optional<HostPort>& LocalAddr() const { return localAddr; }
};

// What a served request tells about its connection: the peer's "host:port" text and the local address the
// server put into the request's context (absent when it put none).
struct ServedRequest {
  std::string RemoteAddr;
  std::optional<HostPort> LocalAddr;
};

// Fills a NetAddr from a served request; unparsable or missing values leave the fields as they were.
void SetAddrFromRequest(NetAddr& a, const ServedRequest& r);

// The hooks an HTTP client calls while it serves a request under a context.
struct ClientTrace {
  // A connection was obtained for a request, with its local and remote address.
  std::function<void(const HostPort& local, const HostPort& remote)> GotConn;
};

// A child of ctx that carries a trace storing each obtained connection's addresses into *a (local first).
// *a must outlive the requests sent under the context.
ContextPtr NewAddrContext(NetAddr* a, const ContextPtr& ctx);
// A child of ctx that carries the given trace.
ContextPtr WithClientTrace(const ContextPtr& ctx, std::shared_ptr<ClientTrace> trace);
// The trace carried by ctx, or null. HTTP clients call it once per request.
std::shared_ptr<ClientTrace> ContextClientTrace(const ContextPtr& ctx);

// The optional abilities of a client transport.
class Transport {
 public:
  virtual ~Transport() = default;
};
class closeIdleTransport {
 public:
  virtual ~closeIdleTransport() = default;
  virtual void CloseIdleConnections() = 0;
};
class closeHttp2Connections {
 public:
  virtual ~closeHttp2Connections() = default;
  virtual void CloseHttp2Connections() = 0;
};
class closerTransport {
 public:
  virtual ~closerTransport() = default;
  virtual Error Close() = 0;
};

// In this order: CloseIdleConnections, CloseHttp2Connections, Close, each when the transport offers it.
void CloseTransport(Transport& t);

}  // namespace korvel::httputils

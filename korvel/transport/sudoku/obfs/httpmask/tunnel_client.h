// The client side of the HTTP mask tunnel: the server address and Host handling, the HTTP transport every
// tunnel request goes through, the common headers, the session-opening request with its retries, the
// best-effort close requests and the judging of request errors.
#pragma once

#include <memory>
#include <string>

#include "korvel/component/http/client.h"
#include "korvel/component/http/transport.h"
#include "korvel/transport/sudoku/obfs/httpmask/auth.h"

namespace korvel::sudoku::httpmask {

struct httpClientTarget {
  std::string scheme;      // "http" or "https"
  std::string urlHost;     // host and port as written in request URLs
  std::string headerHost;  // the Host sent
};

struct httpDialTarget {
  std::string scheme, urlHost, dialAddr, serverName;
};
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tlsEnabled,
                                               std::string_view hostOverride);
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme);

// The HTTP client of one session or of one TunnelClient's dials; the transport is what can close idle
// connections.
struct tunnelHTTPClient {
  http::TransportPtr transport;
  http::Client client;
  explicit tunnelHTTPClient(http::TransportPtr t) : transport(t), client(std::move(t)) {}
};
using tunnelHTTPClientPtr = std::shared_ptr<tunnelHTTPClient>;

struct builtHTTPTransport {
  http::TransportPtr transport;
  // What the transport was made with, for tests and for the pool owner.
  http::TransportOptions options;
  httpClientTarget target;
};
Result<builtHTTPTransport> buildHTTPTransport(std::string_view serverAddress, bool tlsEnabled,
                                              std::string_view hostOverride, TunnelDialFunc dial, int maxIdle);
Result<std::pair<tunnelHTTPClientPtr, httpClientTarget>> newHTTPClient(std::string_view serverAddress, int maxIdle,
                                                                       const TunnelDialOptions& opts);
void closeIdleConnections(const tunnelHTTPClientPtr& c);

void applyTunnelHeaders(http::Header& h, std::string_view host, std::string_view mode);

struct sessionDialInfo {
  tunnelHTTPClientPtr client;
  std::string pushURL, pullURL, finURL, closeURL;
  std::string headerHost;
  tunnelAuthPtr auth;
  TunnelClock clock;  // the conn's waits and upload timer
};
net::Task<Result<sessionDialInfo>> dialSessionWithClient(ContextPtr ctx, tunnelHTTPClientPtr client,
                                                         httpClientTarget target, std::string mode,
                                                         const TunnelDialOptions& opts);
net::Task<Result<sessionDialInfo>> dialSession(ContextPtr ctx, std::string serverAddress, std::string mode,
                                               const TunnelDialOptions& opts);

// One POST each, under a 5-second limit of its own; nothing is reported.
net::Task<void> bestEffortCloseSession(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                                       std::string mode, tunnelAuthPtr auth);
net::Task<void> bestEffortCloseWriteSession(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                                            std::string mode, tunnelAuthPtr auth);

bool isDialError(const Error& e);
bool isRetryableRequestError(const Error& e);

struct httpStatusError {
  int code = 0;
  std::string status;
  std::string Text() const { return status.empty() ? "bad status" : "bad status: " + status; }
};

class TunnelClient {
 public:
  TunnelClient(http::TransportPtr t, httpClientTarget target) : transport_(std::move(t)), target_(std::move(target)) {}
  void CloseIdleConnections();
  // Sessions of this client's target over its shared transport; the options' TLS flag and host override are
  // not consulted.
  net::Task<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, TunnelDialOptions opts);
  const httpClientTarget& Target() const { return target_; }
  const http::TransportPtr& Transport() const { return transport_; }

 private:
  http::TransportPtr transport_;
  httpClientTarget target_;
};
using TunnelClientPtr = std::shared_ptr<TunnelClient>;

// maxIdle of zero or less is 32.
Result<TunnelClientPtr> NewTunnelClient(std::string_view serverAddress, bool tlsEnabled,
                                        std::string_view hostOverride, TunnelDialFunc dial, int maxIdle);
// "nil tunnel client" for an absent client.
net::Task<Result<net::ConnPtr>> DialTunnel(const TunnelClientPtr& c, ContextPtr ctx, TunnelDialOptions opts);
net::Task<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts);

}  // namespace korvel::sudoku::httpmask

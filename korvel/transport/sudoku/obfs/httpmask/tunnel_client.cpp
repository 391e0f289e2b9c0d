/*
 * Opens tunnel connections over HTTP: it works out the addresses, builds a transport, asks the
 * server for a session and hands the session's URLs to the stream or poll conn. Both DialTunnel
 * entry points normalise the mode and go on to modeDial, or to autoDial, which tries stream and
 * then poll. A TunnelClient brings its transport along, while a dial by address has dialSession
 * build one; both meet in dialSessionWithClient. The error tests, the header setup and the
 * best-effort close requests also serve the running conn in its uploads and downloads.
 */
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"

#include <cctype>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "korvel/transport/sudoku/obfs/httpmask/stream_client.h"
#include "korvel/transport/sudoku/obfs/httpmask/ws.h"

namespace korvel::sudoku::httpmask {

namespace {

// Caps how much of an answer is read, both for the session request and for the close requests.
constexpr size_t kAuthorizeBodyLimit = 4096;
constexpr auto kSessionRetryWait = std::chrono::milliseconds(25);

// Reads at most n bytes of a body; the bytes and the read error, if one came first.
net::Task<std::pair<std::string, Error>> readLimited(http::BodyPtr b, size_t n) {
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.size() < n) {
    // Asks for no more than is still allowed. A body longer than n comes back cut and without an
    // error, just as one that ended earlier does.
    auto want = std::min(buf.size(), n - out.size());
    auto r = co_await b->Read(std::span(buf.data(), want));
    if (!r) {
      if (r.error().Is(ErrEOF())) break;
      co_return std::pair{std::move(out), r.error()};
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return std::pair{std::move(out), Error()};
}

// Every error along the chain, the error itself first.
template <class F>
bool anyInChain(const Error& e, F&& f) {
  if (!e) return false;
  if (f(e)) return true;
  for (const auto& c : e.Causes()) {
    if (anyInChain(c, f)) return true;
  }
  return false;
}

// The request layer wraps a failure as `Get "url": inner`: the inner error is the one to judge.
const Error* requestLayerInner(const Error& e) {
  const auto& t = e.Text();
  for (auto m : {"Get \"", "Post \"", "Head \"", "Put \"", "Delete \"", "Options \"", "Patch \""}) {
    // Needs both the method prefix and exactly one cause; an error that lacks either is judged as
    // it stands.
    if (t.starts_with(m) && e.Causes().size() == 1) return &e.Causes()[0];
  }
  return nullptr;
}

// False when ctx ended before the wait was over. The callers then return the failure they already
// had.
net::Task<bool> waitRetry(const ContextPtr& ctx, const TunnelClock& clock) {
  co_return co_await clock.Wait(ctx, kSessionRetryWait);
}

Error notSupportedYet(std::string_view mode) { return Errorf("http-mask-mode %s: not supported yet", mode); }

// One mode's data path, over the given client when there is one (never for WebSocket, which has no session).
net::Task<Result<net::ConnPtr>> modeDial(ContextPtr ctx, std::string mode, std::string serverAddress,
                                         tunnelHTTPClientPtr client, httpClientTarget target, TunnelDialOptions opts) {
  // With a client present, "ws" falls through to the next test and is refused there. From here on
  // serverAddress matters only without a client, and target only with one.
  if (mode == "ws" && !client) co_return co_await dialWS(std::move(ctx), std::move(serverAddress), std::move(opts));
  if (mode != "stream" && mode != "poll") co_return Fail(notSupportedYet(mode));
  if (client)
    co_return co_await dialSessionConnWithClient(std::move(ctx), std::move(client), std::move(target), std::move(mode),
                                                 std::move(opts));
  co_return co_await dialSessionConn(std::move(ctx), std::move(serverAddress), std::move(mode), std::move(opts));
}

net::Task<Result<net::ConnPtr>> autoDial(ContextPtr ctx, std::string serverAddress, tunnelHTTPClientPtr client,
                                         httpClientTarget target, TunnelDialOptions opts) {
  // The stream attempt's own limit of 3 s on the tunnel's clock, released as soon as it returns.
  auto bounded = Context::WithCancel(ctx);
  // Cancels the attempt with ErrDeadlineExceeded, which isRetryableRequestError refuses, so no
  // retry follows once the 3 s are over. When the attempt returns earlier, bounded.second() ends
  // the wait and the task finishes without cancelling anything.
  runtime::Spawn([](ContextPtr b, TunnelClock clock) -> net::Task<void> {
    if (co_await clock.Wait(b, std::chrono::seconds(3))) b->Cancel(ErrDeadlineExceeded());
  }(bounded.first, tunnelClockOr(opts.Clock)));
  // The arguments are copied and not moved, because the poll attempt below needs them again.
  auto s = co_await modeDial(bounded.first, "stream", serverAddress, client, target, opts);
  // Releasing the context does not harm a stream conn that was just opened, since that one runs on
  // a context of its own.
  bounded.second();
  if (s) co_return s;
  // Uses the caller's ctx, so the 3 s limit of the stream attempt does not apply to the poll
  // attempt.
  auto p = co_await modeDial(ctx, "poll", serverAddress, client, target, opts);
  if (p) co_return p;
  co_return Fail(Errorf("auto tunnel failed: stream: %v; poll: %w", s.error(), p.error()));
}

// Reports nothing: a missing client, an unusable URL or a failed request all end it quietly, so
// callers must not rely on the server having heard.
net::Task<void> bestEffortPost(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                               std::string mode, tunnelAuthPtr auth) {
  if (!client || url.empty() || headerHost.empty()) co_return;
  auto u = http::URL::Parse(url);
  if (!u) co_return;
  // Starts from the background context because the conn cancels its own before it sends the close
  // request; the 5 s take the place of that limit.
  auto bounded = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ContextPtr ctx = bounded.first;
  http::Request req;
  req.Method = "POST";
  req.Url = *u;
  applyTunnelHeaders(req.Headers, headerHost, mode);
  applyTunnelAuth(&req, auth, mode, "POST", "/api/v1/upload", std::chrono::system_clock::now());
  auto r = co_await client->client.Do(ctx, std::move(req));
  if (r) {
    co_await readLimited(r->Body, kAuthorizeBodyLimit);
    r->Body->Close();
  }
  bounded.second();
}

}  // namespace

// Separates the name used in the URL from the host that is dialled. With server "edge:443" and
// override "front:8443" the URL gets "front:8443" and the dial goes to "edge:8443": the port is
// overridden for both, the name for the URL and TLS only.
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tlsEnabled,
                                               std::string_view hostOverride) {
  auto hp = SplitHostPort(serverAddress);
  if (!hp) return Fail(Errorf("invalid server address %q: %w", std::string(serverAddress), hp.error()));
  std::string name = hp->first, port = hp->second;
  if (!hostOverride.empty()) {
    if (auto o = SplitHostPort(hostOverride)) {
      if (!o->first.empty()) name = o->first;
      if (!o->second.empty()) port = o->second;
    } else {
      // An override that does not split into host and port is taken whole as the name, so "front"
      // keeps the port of the server address.
      name = std::string(hostOverride);
    }
  }
  httpDialTarget t;
  t.urlHost = JoinHostPort(name, port);
  t.dialAddr = JoinHostPort(hp->first, port);
  t.serverName = trimPortForHost(name);
  t.scheme = tlsEnabled ? "https" : "http";
  return t;
}

// Leaves out a port that the scheme implies: "edge:443" becomes "edge" under https, while
// "edge:8443", or "edge:443" under http, stays as it is. Text that does not split is returned
// unchanged.
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = SplitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  bool dflt = (scheme == "http" && hp->second == "80") || (scheme == "https" && hp->second == "443");
  if (!dflt) return std::string(urlHost);
  // SplitHostPort has taken the brackets off an IPv6 host, and a Host value needs them back.
  return hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
}

Result<builtHTTPTransport> buildHTTPTransport(std::string_view serverAddress, bool tlsEnabled,
                                              std::string_view hostOverride, TunnelDialFunc dial, int maxIdle) {
  // Without a dial function the transport could reach nothing, so it is refused here and not at
  // the first request.
  if (!dial) return Fail("httpmask: DialContext is nil");
  auto t = normalizeHTTPDialTarget(serverAddress, tlsEnabled, hostOverride);
  if (!t) return Fail(t.error());
  http::TransportOptions o;
  o.ForceAttemptHTTP2 = t->scheme == "https";
  o.MaxIdleConns = maxIdle;
  o.MaxIdleConnsPerHost = maxIdle;
  o.IdleConnTimeout = std::chrono::seconds(30);
  o.ResponseHeaderTimeout = std::chrono::seconds(20);
  o.TLSHandshakeTimeout = std::chrono::seconds(10);
  // Whatever the transport names, the connection goes to the server itself.
  o.Dial = [dial, addr = t->dialAddr](ContextPtr ctx, std::string network, std::string) {
    return dial(std::move(ctx), std::move(network), addr);
  };
  if (t->scheme == "https") {
    auto cfg = std::make_shared<ca::TLSConfig>();
    // Taken from the URL's name and not from the dialled address, so an override also decides
    // which server name TLS works with.
    cfg->ServerName = t->serverName;
    ca::Option co;
    co.TLSConfig = cfg;
    auto done = ca::GetTLSConfig(co);
    if (!done) return Fail(done.error());
    o.TLSConfig = *done;
  }
  builtHTTPTransport b;
  // Has to come before the next line, which moves o away.
  b.options = o;
  b.transport = std::make_shared<http::Transport>(std::move(o));
  b.target = httpClientTarget{t->scheme, t->urlHost, canonicalHeaderHost(t->urlHost, t->scheme)};
  return b;
}

// Builds a new transport on every call, so sessions dialled by address do not share idle
// connections.
Result<std::pair<tunnelHTTPClientPtr, httpClientTarget>> newHTTPClient(std::string_view serverAddress, int maxIdle,
                                                                       const TunnelDialOptions& opts) {
  auto b = buildHTTPTransport(serverAddress, opts.TLSEnabled, opts.HostOverride, opts.DialContext, maxIdle);
  if (!b) return Fail(b.error());
  return std::pair{std::make_shared<tunnelHTTPClient>(b->transport), b->target};
}

// Called ahead of a retry, so that the next attempt does not pick up another kept connection the
// server may already have dropped. A null client is accepted.
void closeIdleConnections(const tunnelHTTPClientPtr& c) {
  if (c && c->transport) c->transport->CloseIdleConnections();
}

// Picks four of the headers at random on each call, so two requests of one session may carry
// different values. Callers that need more headers, such as the upload's Content-Type, set them
// afterwards.
void applyTunnelHeaders(http::Header& h, std::string_view host, std::string_view mode) {
  std::string_view ua, acc, lang, enc;
  {
    pooledRand r;
    ua = userAgents[size_t(r.below(userAgents.size()))];
    acc = accepts[size_t(r.below(accepts.size()))];
    lang = acceptLanguages[size_t(r.below(acceptLanguages.size()))];
    enc = acceptEncodings[size_t(r.below(acceptEncodings.size()))];
  }
  h.Set("User-Agent", std::string(ua));
  h.Set("Accept", std::string(acc));
  h.Set("Accept-Language", std::string(lang));
  h.Set("Accept-Encoding", std::string(enc));
  h.Set("Cache-Control", "no-cache");
  h.Set("Pragma", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Host", std::string(host));
  h.Set("X-Sudoku-Tunnel", std::string(mode));
  h.Set("X-Sudoku-Version", "1");
}

// Goes by text alone: one error in the chain that starts with "dial ", "connect " or "connect:" is
// enough. A request wrapper is taken off first.
bool isDialError(const Error& e) {
  if (!e) return false;
  if (auto* inner = requestLayerInner(e)) return isDialError(*inner);
  return anyInChain(e, [](const Error& x) {
    const auto& t = x.Text();
    return t.starts_with("dial ") || t.starts_with("connect ") || t.starts_with("connect:");
  });
}

bool isRetryableRequestError(const Error& e) {
  if (!e) return false;
  // Must stay ahead of the timeout test at the end: a deadline that ran out may also report
  // Timeout(), and would then be retried although the caller's time is over.
  if (e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded())) return false;
  if (e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF())) return true;
  // Recognised by its text, wherever that stands in the message and in any letter case.
  if (asciiLower(e.Text()).find("server closed idle connection") != std::string::npos) return true;
  if (auto* inner = requestLayerInner(e)) return isRetryableRequestError(*inner);
  static const Error reset = ErrorFromErrno(ECONNRESET), pipe = ErrorFromErrno(EPIPE);
  // Compares the texts as well as the codes, which also catches an error that carries the system's
  // message but no code.
  if (anyInChain(e, [](const Error& x) {
        return x.Code() == ECONNRESET || x.Code() == EPIPE || x.Text() == reset.Text() || x.Text() == pipe.Text();
      }))
    return true;
  if (e.Is(ErrClosedPipe()) || e.Is(ErrNetClosing())) return true;
  if (e.Is(ErrTimeout()) || e.Timeout()) return true;
  return false;
}

// Asks for a session in at most three attempts, 25 ms apart. Failed requests, broken answers and
// statuses from 500 up are retried; other statuses and a 200 that does not parse fail at once.
net::Task<Result<sessionDialInfo>> dialSessionWithClient(ContextPtr ctx, tunnelHTTPClientPtr client,
                                                         httpClientTarget target, std::string mode,
                                                         const TunnelDialOptions& opts) {
  if (!client) co_return Fail("nil http client");
  const TunnelClock clock = tunnelClockOr(opts.Clock);
  auto auth = newTunnelAuth(opts.AuthKey, std::chrono::seconds(0));
  std::string base = target.scheme + "://" + target.urlHost;
  std::string url = base + joinPathRoot(opts.PathRoot, "/session");
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    // Done once ahead of the loop, so each attempt carries the same early payload.
    auto u = setEarlyDataQuery(url, opts.EarlyHandshake->RequestPayload);
    if (!u) co_return Fail(u.error());
    url = *u;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto u = http::URL::Parse(url);
    if (!u) co_return Fail(u.error());
    http::Request req;
    req.Method = "GET";
    req.Url = *u;
    applyTunnelHeaders(req.Headers, target.headerHost, mode);
    // Applied for each attempt with the current time. The path given here is the one without
    // opts.PathRoot, although the URL includes the root.
    applyTunnelAuth(&req, auth, mode, "GET", "/session", std::chrono::system_clock::now());
    auto r = co_await client->client.Do(ctx, std::move(req));
    if (!r) {
      Error e = r.error();
      if (attempt < 2 && (isDialError(e) || isRetryableRequestError(e))) {
        closeIdleConnections(client);
        // When the wait is cut short by ctx, control falls through and the request's own error is
        // returned.
        if (co_await waitRetry(ctx, clock)) continue;
      }
      co_return Fail(e);
    }
    auto resp = std::move(*r);
    auto got = co_await readLimited(resp.Body, kAuthorizeBodyLimit);
    std::string body = std::move(got.first);
    Error readErr = got.second;
    resp.Body->Close();
    if (readErr) {
      if (attempt < 2 && isRetryableRequestError(readErr)) {
        closeIdleConnections(client);
        if (co_await waitRetry(ctx, clock)) continue;
      }
      co_return Fail(readErr);
    }
    std::string trimmed(trimSpace(body));
    if (resp.StatusCode == 200) {
      auto parsed = parseAuthorizeResponse(body);
      if (!parsed) co_return Fail(Errorf("%s authorize failed: %q", mode, trimmed));
      auto& eh = opts.EarlyHandshake;
      // Runs before the session is handed out, so an early answer that the handler rejects fails
      // the dial. An answer without an early payload is accepted and the handler is not called.
      if (eh && eh->HandleResponse && !parsed->earlyPayload.empty()) {
        if (auto e = eh->HandleResponse(parsed->earlyPayload)) co_return Fail(e);
      }
      std::string tq = "token=" + queryEscape(parsed->token);
      sessionDialInfo info;
      info.client = client;
      info.pushURL = base + joinPathRoot(opts.PathRoot, "/api/v1/upload") + "?" + tq;
      info.pullURL = base + joinPathRoot(opts.PathRoot, "/stream") + "?" + tq;
      // pushURL already has its query, so the flag follows with "&": a token "t" gives
      // "/api/v1/upload?token=t&fin=1" after the base and the path root.
      info.finURL = info.pushURL + "&fin=1";
      info.closeURL = info.pushURL + "&close=1";
      info.headerHost = target.headerHost;
      info.auth = auth;
      info.clock = clock;
      co_return info;
    }
    // Made before the retry test, so that it is at hand when the attempts are used up or the wait
    // is cut short.
    Error bad = Errorf("%s authorize bad status: %s (%s)", mode, resp.Status, trimmed);
    if (resp.StatusCode >= 500 && attempt < 2) {
      closeIdleConnections(client);
      if (co_await waitRetry(ctx, clock)) continue;
    }
    co_return Fail(bad);
  }
  // The third pass of the loop returns on each of its paths, since a continue needs attempt below
  // 2.
  co_return Fail("unreachable");
}

net::Task<Result<sessionDialInfo>> dialSession(ContextPtr ctx, std::string serverAddress, std::string mode,
                                               const TunnelDialOptions& opts) {
  auto c = newHTTPClient(serverAddress, 32, opts);
  if (!c) co_return Fail(c.error());
  co_return co_await dialSessionWithClient(std::move(ctx), c->first, c->second, std::move(mode), opts);
}

// Ends the whole session when given its closeURL, the upload URL with "close=1".
net::Task<void> bestEffortCloseSession(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                                       std::string mode, tunnelAuthPtr auth) {
  co_await bestEffortPost(std::move(client), std::move(url), std::move(headerHost), std::move(mode),
                          std::move(auth));
}

// Sends the same kind of request as bestEffortCloseSession; the URL makes the difference. pushLoop
// passes finURL, with "fin=1", to end its write side while the download goes on.
net::Task<void> bestEffortCloseWriteSession(tunnelHTTPClientPtr client, std::string url, std::string headerHost,
                                            std::string mode, tunnelAuthPtr auth) {
  co_await bestEffortPost(std::move(client), std::move(url), std::move(headerHost), std::move(mode),
                          std::move(auth));
}

Result<TunnelClientPtr> NewTunnelClient(std::string_view serverAddress, bool tlsEnabled,
                                        std::string_view hostOverride, TunnelDialFunc dial, int maxIdle) {
  // Zero and negative values mean the default of 32, the number dialSession uses too.
  if (maxIdle <= 0) maxIdle = 32;
  auto b = buildHTTPTransport(serverAddress, tlsEnabled, hostOverride, std::move(dial), maxIdle);
  if (!b) return Fail(b.error());
  return std::make_shared<TunnelClient>(b->transport, b->target);
}

void TunnelClient::CloseIdleConnections() {
  if (transport_) transport_->CloseIdleConnections();
}

// Dials over the shared transport, so the idle connections that a retry in one dial closes may be
// those another dial would have used. The server address was fixed by NewTunnelClient, which is
// why an empty one is passed on.
net::Task<Result<net::ConnPtr>> TunnelClient::DialTunnel(ContextPtr ctx, TunnelDialOptions opts) {
  if (!transport_) co_return Fail("nil tunnel client");
  auto mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail("legacy mode does not use http tunnel");
  if (mode == "ws") co_return Fail("ws mode does not support TunnelClient reuse");
  auto client = std::make_shared<tunnelHTTPClient>(transport_);
  if (mode == "auto") co_return co_await autoDial(std::move(ctx), "", std::move(client), target_, std::move(opts));
  // Whatever is neither "poll" nor refused above is dialled as stream, whereas the dial by address
  // passes the mode on and lets modeDial refuse one it does not know.
  co_return co_await modeDial(std::move(ctx), mode == "poll" ? "poll" : "stream", "", std::move(client), target_,
                              std::move(opts));
}

net::Task<Result<net::ConnPtr>> DialTunnel(const TunnelClientPtr& c, ContextPtr ctx, TunnelDialOptions opts) {
  if (!c) co_return Fail("nil tunnel client");
  co_return co_await c->DialTunnel(std::move(ctx), std::move(opts));
}

net::Task<Result<net::ConnPtr>> DialTunnel(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts) {
  auto mode = normalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail("legacy mode does not use http tunnel");
  // A placeholder: without a client the target is not used, and the address decides where the dial
  // goes.
  httpClientTarget none;
  if (mode == "auto") co_return co_await autoDial(std::move(ctx), std::move(serverAddress), nullptr, none, std::move(opts));
  co_return co_await modeDial(std::move(ctx), mode, std::move(serverAddress), nullptr, none, std::move(opts));
}

}  // namespace korvel::sudoku::httpmask

/*
 * Runs a tunnel over a WebSocket whose HTTP/1.1 upgrade is written and checked here by hand, for
 * both ends. On the dialling side the address becomes a URL carrying early data and an auth token,
 * the connection is dialled and wrapped in TLS for wss, and the upgrade is exchanged before the
 * stream is framed. On the serving side an already parsed request passes the path, method, token
 * and early-data checks before the 101 goes out. Bytes read past an HTTP head are replayed beneath
 * the framing layer on both sides, so frames sent right behind the head are not lost.
 */
#include "korvel/transport/sudoku/obfs/httpmask/ws.h"

#include <openssl/rand.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/bufio.h"
#include "korvel/common/net/listener.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/transport/sudoku/obfs/httpmask/httpmask.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"

namespace korvel::sudoku::httpmask {

namespace {

namespace bhttp = boost::beast::http;

// Carries the early-handshake answer inside the 101, base64url coded: handleWS writes it and the
// onHeader callback of dialWS decodes it.
constexpr std::string_view kEarlyHeader = "X-Sudoku-Early";

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// One of the comma-separated parts of v is word, blanks and case aside.
bool hasToken(std::string_view v, std::string_view word) {
  // Whole parts are compared, not substrings. For "keep-alive, Upgrade" and the word upgrade, the
  // comma at 10 ends a part that fails, start becomes 11, and the rest matches once its blank is
  // trimmed.
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    auto part = trimSpace(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (equalFold(part, word)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// A view without a copy, so the string has to outlive the write it is passed to; the callers keep
// it in a local across the co_await.
std::span<const std::byte> wsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The unread bytes of r as a replay for the connection under it.
Bytes takeUnread(net::BufReader& r) {
  // The bytes are copied out before Consume gives them up, so the result no longer depends on the
  // reader, which ends with the handshake.
  auto un = r.Unread();
  auto* p = reinterpret_cast<const uint8_t*>(un.data());
  Bytes out(p, p + un.size());
  r.Consume(un.size());
  return out;
}

// Exactly one of the two is set on each return of clientHandshake: a null conn comes with an
// error, a usable conn with an empty one.
struct wsHandshakeResult {
  net::ConnPtr conn;  // the connection after the 101 answer, replaying what came behind it
  Error err;
};

// The upgrade request and its answer over c; onHeader sees every header of the answer.
net::Task<wsHandshakeResult> clientHandshake(net::ConnPtr c, std::string target, std::string host,
                                             http::Header extra,
                                             std::function<Error(std::string_view, std::string_view)> onHeader) {
  uint8_t raw[16];
  // The 16 random bytes become 24 base64 characters. The text is kept until the answer arrives,
  // because the expected Sec-WebSocket-Accept is computed from it.
  if (RAND_bytes(raw, sizeof raw) != 1) co_return wsHandshakeResult{nullptr, Error("websocket: no randomness for the key")};
  const std::string key = EncodeBase64(std::span<const uint8_t>(raw, sizeof raw), Base64::Std);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  // One line is written per value, so a name holding two values is sent twice.
  for (const auto& [name, values] : extra.All()) {
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto e = co_await net::WriteFull(*c, wsBytes(req))) co_return wsHandshakeResult{nullptr, e};
  // The reader's capacity doubles as the limit on the size of the answer's head.
  net::BufReader r(c, kMaxHeaderBytes);
  for (;;) {
    if (r.Buffered() > 0) {
      // The check keeps no state between calls, so each round parses everything buffered from the
      // first byte. A reply with neither err nor consumed means the head is still incomplete.
      auto u = checkWSUpgradeReply({reinterpret_cast<const char*>(r.Unread().data()), r.Buffered()}, key, onHeader);
      if (u.err) co_return wsHandshakeResult{nullptr, u.err};
      if (u.consumed) {
        r.Consume(u.consumed);
        // What remains behind the blank line already belongs to the WebSocket stream. It has to be
        // replayed, since those bytes have left the socket and a later read of c would miss them.
        auto rest = takeUnread(r);
        net::ConnPtr out = c;
        if (!rest.empty()) out = newPreBufferedConn(c, std::move(rest));
        co_return wsHandshakeResult{out, {}};
      }
      // A full buffer without a complete head has to stop here, because the Peek below would ask
      // for one byte more than the buffer can hold.
      if (r.Buffered() >= r.Size()) co_return wsHandshakeResult{nullptr, Error("websocket: handshake answer too large")};
    }
    // Asking for one byte beyond what is held waits for new data instead of returning the same
    // bytes again.
    auto peek = co_await r.Peek(r.Buffered() + 1);
    if (peek.err) {
      // An end of stream here cuts the answer short, so it is reported as unexpected and not as an
      // orderly end.
      co_return wsHandshakeResult{nullptr, peek.err.Is(ErrEOF()) ? ErrUnexpectedEOF() : peek.err};
    }
  }
}

std::string bareResponse(int code, std::string_view reason) {
  return Sprintf("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Length: %d\r\n\r\n%s",
                 code, reason, reason.size(), reason);
}

}  // namespace

std::shared_ptr<wsStreamConn> newWSStreamConn(net::ConnPtr c, wsSide side) {
  return std::make_shared<wsStreamConn>(std::move(c), side == wsSide::client);
}

std::pair<std::string, std::string> normalizeWSSchemeFromAddress(std::string_view serverAddress, bool tlsEnabled) {
  // An explicit ws or wss scheme wins over tlsEnabled, and only host and port are kept: h:8443
  // with a path behind the wss scheme gives wss and h:8443 even when tlsEnabled is false. Other
  // input comes back trimmed, with the flag choosing the scheme.
  auto addr = trimSpace(serverAddress);
  if (addr.find("://") != std::string_view::npos) {
    if (auto u = boost::urls::parse_uri(addr)) {
      auto scheme = asciiLower(trimSpace(std::string(u->scheme())));
      if (scheme == "ws" || scheme == "wss") {
        std::string host = std::string(u->encoded_host_and_port());
        return {scheme, host};
      }
    }
  }
  return {tlsEnabled ? "wss" : "ws", std::string(addr)};
}

Result<wsDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tlsEnabled,
                                           std::string_view hostOverride) {
  auto [scheme, addr] = normalizeWSSchemeFromAddress(serverAddress, tlsEnabled);
  std::string host, port;
  if (auto hp = SplitHostPort(addr)) {
    host = hp->first;
    port = hp->second;
  } else {
    // Only an address without a colon counts as a bare host that takes the default port. With a
    // colon present, the failed split is an error and not a missing port.
    if (addr.find(':') != std::string::npos)
      return Fail(Errorf("invalid server address %q: %w", std::string(serverAddress), hp.error()));
    host = addr;
    port = scheme == "wss" ? "443" : "80";
  }
  // The override replaces the name shown in the URL and in TLS, never the host dialled, but a port
  // in it applies to both. For h:443 with override front:8443, urlHost is front:8443, dialAddr is
  // h:8443 and serverName comes from front. An override of :8443 changes the port alone, and one
  // of front the name alone.
  std::string name = host;
  if (!hostOverride.empty()) {
    if (auto o = SplitHostPort(hostOverride)) {
      if (!o->first.empty()) name = o->first;
      if (!o->second.empty()) port = o->second;
    } else {
      name = std::string(hostOverride);
    }
  }
  wsDialTarget t;
  t.scheme = scheme;
  t.urlHost = JoinHostPort(name, port);
  t.dialAddr = JoinHostPort(host, port);
  t.serverName = trimPortForHost(name);
  return t;
}

// The host argument is unused: clientHandshake writes the Host line itself, ahead of these
// headers.
void applyWSHeaders(http::Header* h, std::string_view) {
  if (!h) return;
  std::string_view ua, acc, lang, enc;
  {
    // The four values are drawn independently of each other, and the block ends the generator's
    // lifetime before the headers are set.
    pooledRand r;
    ua = userAgents[size_t(r.below(userAgents.size()))];
    acc = accepts[size_t(r.below(accepts.size()))];
    lang = acceptLanguages[size_t(r.below(acceptLanguages.size()))];
    enc = acceptEncodings[size_t(r.below(acceptEncodings.size()))];
  }
  h->Set("User-Agent", std::string(ua));
  h->Set("Accept", std::string(acc));
  h->Set("Accept-Language", std::string(lang));
  h->Set("Accept-Encoding", std::string(enc));
  h->Set("Cache-Control", "no-cache");
  h->Set("Pragma", "no-cache");
  h->Set("X-Sudoku-Tunnel", "ws");
  h->Set("X-Sudoku-Version", "1");
}

bool looksLikeWebSocketUpgrade(const std::map<std::string, std::string>* headers) {
  if (!headers) return false;
  // The lookups use lower-case names, so the map must already be keyed that way. Upgrade has to be
  // the single word websocket here, although checkWSUpgradeRequest would also accept it within a
  // list.
  auto up = headers->find("upgrade");
  auto conn = headers->find("connection");
  if (up == headers->end() || conn == headers->end()) return false;
  return equalFold(trimSpace(up->second), "websocket") && hasToken(conn->second, "upgrade");
}

Result<std::string> checkWSUpgradeRequest(std::string_view head) {
  bhttp::request_parser<bhttp::empty_body> p;
  // Parsing stops at the end of the head. An incomplete head shows up as need_more, which is let
  // through below so that is_header_done decides.
  p.eager(false);
  p.header_limit(std::uint32_t(kMaxHeaderBytes));
  boost::system::error_code ec;
  p.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec && ec != bhttp::error::need_more) return Fail("websocket: malformed upgrade request: " + ec.message());
  if (!p.is_header_done()) return Fail("websocket: incomplete upgrade request");
  const auto& m = p.get();
  if (m.method() != bhttp::verb::get) return Fail("websocket: the upgrade is not a GET");
  // The parser gives the version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is
  // refused.
  if (m.version() < 11) return Fail("websocket: the upgrade is not HTTP/1.1");
  if (!hasToken(m[bhttp::field::connection], "upgrade")) return Fail("websocket: no Connection: Upgrade");
  if (!hasToken(m[bhttp::field::upgrade], "websocket")) return Fail("websocket: no Upgrade: websocket");
  if (trimSpace(m[bhttp::field::sec_websocket_version]) != "13") return Fail("websocket: unsupported version");
  auto key = trimSpace(m[bhttp::field::sec_websocket_key]);
  auto raw = DecodeBase64(key, Base64::Std, Base64Check::Exact);
  // Decoding only validates the key, which must stand for 16 bytes. The accept value is computed
  // from the base64 text itself.
  if (!raw.ok || raw.bytes.size() != 16) return Fail("websocket: bad Sec-WebSocket-Key");
  return net::GetWebSocketSecAccept(key);
}

wsUpgradeReply checkWSUpgradeReply(std::string_view data, std::string_view key,
                                   const std::function<Error(std::string_view, std::string_view)>& onHeader) {
  // Three outcomes: err set is a refusal, consumed above zero is the length of an accepted head,
  // and neither means more bytes are needed.
  wsUpgradeReply out;
  bhttp::response_parser<bhttp::empty_body> p;
  p.eager(false);
  p.skip(true);  // the answer to an upgrade has no body of this layer's
  p.header_limit(std::uint32_t(kMaxHeaderBytes));
  boost::system::error_code ec;
  // With eager off the count stops at the blank line, so anything behind the head is left for the
  // caller to replay.
  size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more) return out;
  if (!p.is_header_done()) {
    out.err = Error("websocket: malformed handshake answer: " + ec.message());
    return out;
  }
  const auto& m = p.get();
  if (m.result_int() != 101) {
    out.err = Errorf("websocket: bad handshake status: %d %s", m.result_int(), std::string(m.reason()));
    return out;
  }
  if (!equalFold(trimSpace(m[bhttp::field::upgrade]), "websocket") || !hasToken(m[bhttp::field::connection], "upgrade")) {
    out.err = Error("websocket: the answer does not upgrade");
    return out;
  }
  // Ties the answer to the key of this very request; a 101 made for another key fails.
  if (trimSpace(m[bhttp::field::sec_websocket_accept]) != net::GetWebSocketSecAccept(key)) {
    out.err = Error("websocket: bad Sec-WebSocket-Accept");
    return out;
  }
  // The callback runs only once the answer has passed all checks, so it never sees headers of a
  // refused or partial one. Its error fails the handshake and leaves consumed at zero.
  if (onHeader) {
    for (const auto& f : m) {
      if (auto e = onHeader(f.name_string(), f.value())) {
        out.err = e;
        return out;
      }
    }
  }
  out.consumed = n;
  return out;
}

net::Task<Result<net::ConnPtr>> dialWS(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts) {
  if (!opts.DialContext) co_return Fail("httpmask: DialContext is nil");
  auto t = normalizeWSDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return Fail(t.error());
  const std::string headerHost = canonicalHeaderHost(t->urlHost, t->scheme == "wss" ? "https" : "http");
  auto auth = newTunnelAuth(opts.AuthKey, std::chrono::seconds(0));
  std::string url = t->scheme + "://" + t->urlHost + joinPathRoot(opts.PathRoot, "/ws");
  auto& eh = opts.EarlyHandshake;
  // Early data must enter the URL before the parse below, because the request target is taken from
  // the parsed form.
  if (eh && !eh->RequestPayload.empty()) {
    auto u = setEarlyDataQuery(url, eh->RequestPayload);
    if (!u) co_return Fail(u.error());
    url = *u;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Fail(Sprintf("parse %q: %s", url, parsed.error().message()));
  // The request record only carries the token into the header and the query, as for the other modes.
  http::Request req;
  req.Method = "GET";
  req.Url.Target = std::string(parsed->encoded_target());
  if (req.Url.Target.empty()) req.Url.Target = "/";
  applyWSHeaders(&req.Headers, headerHost);
  // The token covers the bare "/ws" without the path root. The server verifies against the path
  // with its root stripped, so the two agree whatever root is configured.
  applyTunnelAuth(&req, auth, "ws", "GET", "/ws", std::chrono::system_clock::now());

  auto raw = co_await opts.DialContext(ctx, "tcp", t->dialAddr);
  if (!raw) co_return Fail(raw.error());
  net::ConnPtr c = *raw;
  auto done = net::SetupContextForConn(ctx, c);
  // Failures after this point are collected here instead of returned at once, because done has to
  // be awaited on each path. It receives the address of err, so err is judged only afterwards.
  Error err;
  if (t->scheme == "wss") {
    // The kernel's pool, so that a configured CA is trusted here as in the other modes.
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = t->serverName;
    ca::Option o;
    o.TLSConfig = cfg;
    auto full = ca::GetTLSConfig(o);
    if (!full) {
      err = full.error();
    } else {
      auto tc = co_await ca::Client(c, *full, t->serverName);
      if (!tc) {
        err = tc.error();
      } else {
        // From here c is the TLS stream, so the upgrade is written through it and the Close on
        // failure acts on it.
        c = *tc;
      }
    }
  }
  net::ConnPtr upgraded;
  if (!err) {
    auto onHeader = [eh](std::string_view name, std::string_view value) -> Error {
      // Other headers pass without effect. If the server sends no early answer, HandleResponse is
      // simply not called and the handshake still succeeds; a value that does not decode fails the
      // dial.
      if (!equalFold(name, kEarlyHeader) || !eh || !eh->HandleResponse) return {};
      auto d = decodeBase64URL(trimSpace(value));
      if (!d) return d.error();
      return eh->HandleResponse(*d);
    };
    auto hs = co_await clientHandshake(c, req.Url.Target, headerHost, req.Headers, onHeader);
    err = hs.err;
    upgraded = hs.conn;
  }
  co_await done(&err);
  if (err) {
    c->Close();
    co_return Fail(err);
  }
  net::ConnPtr ws = newWSStreamConn(upgraded, wsSide::client);
  // Runs over the framed stream, so a failure closes ws and not the raw connection.
  auto up = co_await applyEarlyHandshakeOrUpgrade(ws, opts);
  if (!up) {
    ws->Close();
    co_return Fail(up.error());
  }
  co_return *up;
}

net::Task<HandleOutcome> TunnelServer::handleWS(net::ConnPtr c, const httpRequestHeader& h, Bytes consumed,
                                                Bytes ahead) {
  // Each reject gets all bytes read so far in wire order, the head and then what followed it. The
  // copy also leaves ahead intact for the replay after the upgrade.
  Bytes all = consumed;
  all.insert(all.end(), ahead.begin(), ahead.end());
  std::string path, auth;
  {
    // The target may be a plain path or an absolute URI. The parsed view points into h.target, so
    // path and auth are copied out before the block ends.
    std::optional<boost::urls::url_view> u;
    if (h.target.starts_with("/")) {
      if (auto o = boost::urls::parse_origin_form(h.target)) u = *o;
    } else if (auto a = boost::urls::parse_absolute_uri(h.target)) {
      u = *a;
    }
    if (!u) co_return co_await reject(c, std::move(all), 400, "bad request");
    path = std::string(u->path());
    // The first auth parameter counts, even when it has no value; later ones are ignored.
    for (auto p : u->params()) {
      if (p.key == "auth") {
        auth = p.has_value ? std::string(p.value) : std::string();
        break;
      }
    }
  }
  auto stripped = stripPathRoot(pathRoot, path);
  if (!stripped.second || stripped.first != "/ws") co_return co_await reject(c, std::move(all), 404, "not found");
  std::string method(trimSpace(h.method));
  for (auto& ch : method) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (method != "GET") co_return co_await reject(c, std::move(all), 400, "bad request");
  if (!looksLikeWebSocketUpgrade(&h.headers)) co_return co_await reject(c, std::move(all), 400, "bad request");
  // A non-empty Authorization header replaces the token from the query, while an empty one leaves
  // it in place.
  if (auto it = h.headers.find("authorization"); it != h.headers.end() && !it->second.empty()) auth = it->second;
  // A token that does not verify gets the same 404 as an unknown path.
  if (!verifyValue(this->auth, auth, "ws", h.method, stripped.first, clock.Now()))
    co_return co_await reject(c, std::move(all), 404, "not found");
  auto ed = parseEarlyDataQuery(h.target);
  if (!ed) co_return co_await reject(c, std::move(all), 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  // Prepare has to run before the 101 is written, since its response payload travels in that
  // answer's headers.
  if (!ed->empty() && earlyHandshake && earlyHandshake->Prepare) {
    auto p = earlyHandshake->Prepare(*ed);
    if (!p) co_return co_await reject(c, std::move(all), 404, "not found");
    prepared = std::move(*p);
  }

  // The upgrade itself: a refusal is answered as a plain 400 and ends here, whatever the fallback.
  auto accept = checkWSUpgradeRequest({reinterpret_cast<const char*>(consumed.data()), consumed.size()});
  if (!accept) {
    auto resp = bareResponse(400, "Bad Request");
    co_await net::WriteFull(*c, wsBytes(resp));
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + *accept + "\r\n";
  if (prepared && !prepared->ResponsePayload.empty())
    resp += std::string(kEarlyHeader) + ": " + encodeBase64URL(prepared->ResponsePayload) + "\r\n";
  resp += "\r\n";
  // Once the 101 has begun, no HTTP refusal can follow, so failures from here on just close the
  // connection and report HandleDone.
  if (auto e = co_await net::WriteFull(*c, wsBytes(resp))) {
    c->Close();
    co_return HandleOutcome{HandleDone, nullptr, {}};
  }
  net::ConnPtr under = c;
  // The bytes that came behind the request are WebSocket frames, so they are replayed under the
  // framing layer and not above it.
  if (!ahead.empty()) under = newPreBufferedConn(c, std::move(ahead));
  net::ConnPtr conn = newWSStreamConn(under, wsSide::server);
  if (prepared && prepared->WrapConn) {
    auto w = prepared->WrapConn(conn);
    if (!w) {
      conn->Close();
      co_return HandleOutcome{HandleDone, nullptr, {}};
    }
    // When WrapConn succeeds but yields a null connection, control falls through and the plain
    // WebSocket stream is handed out instead.
    if (*w) co_return HandleOutcome{HandleStartTunnel, wrapEarlyHandshakeConn(*w, prepared->UserHash), {}};
  }
  co_return HandleOutcome{HandleStartTunnel, conn, {}};
}

}  // namespace korvel::sudoku::httpmask

/*
 * Opens a tunnel through an HTTP proxy. A dial gets a raw connection, wraps it in TLS if a config
 * was built, writes the CONNECT head and reads until the answer head is complete. Bytes read past
 * that head are put back in front of the connection, so the caller sees the tunnel from its first
 * byte. The builder prepares the TLS config once, and all dials of the outbound share it.
 */
#include "korvel/adapter/outbound/http.h"
#include "korvel/adapter/outbound/registry.h"

#include <optional>

#include "korvel/adapter/outbound/http_reply.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"

namespace korvel::outbound {
namespace {

// The read size of the answer head; bytes past the head stay with the tunnel.
constexpr size_t kReplyRead = 4096;


// A CR, LF or NUL would end a line or the head early and let the text add requests or headers of its own.
bool breaksHead(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Reads until the answer head is complete; the bytes that came after it.
Task<Result<std::vector<std::byte>>> readConnectReply(net::Conn& c) {
  std::vector<std::byte> got;
  for (;;) {
    size_t old = got.size();
    got.resize(old + kReplyRead);
    auto n = co_await c.Read(std::span(got).subspan(old));
    if (!n) co_return Fail(n.error());
    got.resize(old + *n);
    auto head = parseConnectReply(got);
    if (!head) co_return Fail(head.error());
    // The parser keeps nothing between calls, so the next round parses the whole buffer again from
    // its start.
    if (!*head) continue;
    if (auto e = connectReplyError(**head)) co_return Fail(e);
    // Leaves just the tunnel's bytes: after "HTTP/1.1 200 OK" and an empty line, a 19-byte head, a
    // read of 25 bytes leaves 6.
    got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>((*head)->headLen));
    co_return got;
  }
}

}  // namespace

// The credentials are copied before option is moved into option_; this relies on option_ being
// declared last in the class, since members are initialised in declaration order.
Http::Http(BaseOption base, HttpOption option, std::shared_ptr<ca::TLSConfig> tlsConfig)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tlsConfig_(std::move(tlsConfig)),
      option_(std::move(option)) {}

constant::ProxyInfo Http::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> Http::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) {
    return setupConn(std::move(c), std::move(raw), std::move(md));
  };
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), nullptr, setup);
}

Task<Result<constant::ConnPtr>> Http::setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m) {
  auto conn = co_await StreamConnContext(std::move(ctx), std::move(raw), std::move(m));
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  if (tlsConfig_) {
    auto tls = co_await WithContext(ca::Client(c, tlsConfig_), ctx);
    if (!tls) co_return Fail(Errorf("%s connect error: %w", Addr(), tls.error()));
    // From here on c is the TLS stream, so the CONNECT head and its credentials travel encrypted.
    c = std::move(*tls);
  }
  co_return co_await shakeHand(std::move(ctx), std::move(c), std::move(m));
}

Result<std::string> Http::connectRequest(const constant::Metadata& m) const {
  std::string target = m.RemoteAddress();
  std::map<std::string, std::string> headers{
      {"User-Agent", kHttpUserAgent}, {"Proxy-Connection", "Keep-Alive"}, {"Host", target}};
  // A configured header replaces a default of the same spelling; the map then sends the headers
  // sorted by name.
  for (const auto& [k, v] : option_.Headers) headers[k] = v;
  // Set after the configured headers, so it wins over a "Proxy-Authorization" among them. Both
  // parts must be non-empty; user "a" with password "b" gives "Basic YTpi".
  if (!user_.empty() && !pass_.empty()) headers["Proxy-Authorization"] = "Basic " + EncodeBase64(user_ + ":" + pass_, Base64::Std);

  if (breaksHead(target)) return Fail(Errorf("invalid CONNECT target %s", Quote(target)));
  std::string head = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) {
    // A colon in a name would shift the split between name and value. In a value it is allowed, as
    // "Host" needs it for its port.
    if (k.empty() || breaksHead(k) || k.find(':') != k.npos || breaksHead(v))
      return Fail(Errorf("invalid header %s", Quote(k)));
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  return head;
}

Task<Result<net::ConnPtr>> Http::shakeHand(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  auto head = connectRequest(*m);
  if (!head) co_return Fail(head.error());

  std::optional<net::ContextDone> done;
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  Error err;
  std::vector<std::byte> early;
  if (auto w = co_await c->Write(std::as_bytes(std::span(*head))); !w) {
    err = w.error();
  } else if (auto r = co_await readConnectReply(*c); !r) {
    err = r.error();
  } else {
    early = std::move(*r);
  }
  // Runs on success and on failure, before the connection is handed on. err goes in by address and
  // is tested only after the wait, so a value set there still decides the outcome.
  if (done) {
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  if (err) co_return Fail(err);
  // A destination that speaks first may have its bytes in the same read as the answer.
  if (!early.empty()) c = net::NewCachedConn(std::move(c), std::move(early));
  co_return c;
}

Result<std::shared_ptr<Http>> NewHttp(HttpOption option, const BuildContext& ctx) {
  std::shared_ptr<ca::TLSConfig> tlsConfig;
  if (option.TLS) {
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = option.SNI.empty() ? option.Server : option.SNI;
    cfg->InsecureSkipVerify = option.SkipCertVerify;
    auto done = ca::GetTLSConfig(ca::Option{cfg, option.Fingerprint, false, option.Certificate, option.PrivateKey});
    if (!done) return Fail(done.error());
    tlsConfig = std::move(*done);
  }
  auto b = NodeBaseOption(constant::AdapterType::Http, option.Name,
                          JoinHostPort(option.Server, std::to_string(option.Port)), false, option.Basic, ctx);
  // Copied before option is moved away, because the dialer can be made only once h exists and can
  // supply its DialOptions.
  auto basic = option.Basic;
  auto h = std::make_shared<Http>(std::move(b), std::move(option), std::move(tlsConfig));
  h->setDialer(basic.NewDialer(h->DialOptions(), ctx));
  return h;
}

namespace {
const Registrar<Builder> kHttp{{"http"}, &Typed<HttpOption, &NewHttp>};
}  // namespace

}  // namespace korvel::outbound

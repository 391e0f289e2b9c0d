#include "core/host/subscription.h"

#include <cctype>

#include "core/host/subscription_body.h"
#include "korvel/common/base/context.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"

namespace tarvolen::core {

namespace http = korvel::http;
using korvel::Context;
using korvel::ContextPtr;
using korvel::Fail;
using korvel::runtime::Task;

namespace {

Error failure(std::string_view text) { return Error(std::string(text)); }

std::string lowerHostPort(const http::URL& u) {
  std::string h = u.HostPort();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The raw connection of the exchange in progress: its read deadline bounds the wait for the response head.
struct HeadWait {
  korvel::net::ConnPtr raw;
  bool tls = false;
};

Task<Result<korvel::net::ConnPtr>> dialDirect(ContextPtr ctx, std::string network, std::string address,
                                              std::chrono::milliseconds connect, std::chrono::milliseconds receive,
                                              std::shared_ptr<HeadWait> wait, http::DialFunc dial) {
  // One name per value: g++ 12 fails on structured bindings in coroutines.
  auto limited = Context::WithTimeout(ctx, connect);
  ContextPtr dctx = limited.first;
  korvel::CancelFunc cancel = limited.second;
  Result<korvel::net::ConnPtr> c;
  if (dial) {
    c = co_await dial(dctx, network, address);
  } else {
    // The system resolver: the fetch must not depend on the kernel's DNS settings, proxies or rules.
    std::vector<korvel::dialer::Option> options;
    options.push_back(korvel::dialer::WithResolver(korvel::resolver::SystemDnsResolver()));
    c = co_await korvel::dialer::DialContext(dctx, network, address, std::move(options));
  }
  cancel();
  if (!c) co_return c;
  // The head is due within the receive limit of the request, which follows the handshake (itself within the
  // connect limit).
  (*c)->SetReadDeadline(korvel::net::Clock::now() + (wait->tls ? connect : std::chrono::milliseconds(0)) + receive);
  wait->raw = *c;
  co_return c;
}

Task<Result<std::string>> readBody(const http::Response& resp, bool gzip) {
  SubscriptionBody body(gzip, kSubscriptionBodyLimit);
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await resp.Body->Read(buf);
    if (!n) {
      if (n.error().Is(korvel::ErrEOF())) break;
      co_return Fail(failure(kSubscriptionDownloadFailed));
    }
    if (auto e = body.Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) co_return Fail(e);
  }
  co_return body.Finish();
}

}  // namespace

Task<Result<json::object>> handleFetchSubscription(std::string data, FetchOptions opt) {
  auto request = decodeSubscriptionRequest(data);
  if (!request) co_return Fail(request.error());
  auto url = http::URL::Parse(request->url);
  if (!url) co_return Fail(failure(kInvalidSubscriptionURL));
  if (request->connectTimeoutMs < 1 || request->connectTimeoutMs > 30000 || request->receiveTimeoutMs < 1 ||
      request->receiveTimeoutMs > 60000)
    co_return Fail(failure(kInvalidSubscriptionTimeout));
  const std::chrono::milliseconds connect(request->connectTimeoutMs), receive(request->receiveTimeoutMs);
  auto whole = Context::WithTimeout(Context::Background(), connect + receive);
  ContextPtr ctx = whole.first;
  korvel::CancelFunc cancel = whole.second;

  http::Request req;
  req.Url = *url;
  for (auto& [name, value] : request->headers) req.Headers.Set(name, value);
  if (url->HasUser && !req.Headers.Has("Authorization"))
    req.Headers.Set("Authorization", "Basic " + base64Encode(url->User + ":" + url->Password));
  req.Url.HasUser = false;
  req.Url.User.clear();
  req.Url.Password.clear();
  // Asked for only when the caller did not choose; then the body is handed back decoded.
  const bool wantGzip = !req.Headers.Has("Accept-Encoding");
  if (wantGzip) req.Headers.Set("Accept-Encoding", "gzip");
  req.Headers.Set("Connection", "close");

  auto wait = std::make_shared<HeadWait>();
  http::TransportOptions to;
  to.Dial = [connect, receive, wait, dial = opt.dial](ContextPtr c, std::string network, std::string address) {
    return dialDirect(std::move(c), std::move(network), std::move(address), connect, receive, wait, dial);
  };
  auto tls = std::make_shared<korvel::ca::TLSConfig>();
  tls->RootCAs = korvel::ca::GetCertPool();
  to.TLSConfig = tls;
  to.TLSHandshakeTimeout = connect;
  to.MaxIdleConns = 0;
  to.MaxIdleConnsPerHost = 0;
  auto transport = std::make_shared<http::Transport>(std::move(to));

  const std::string origin = lowerHostPort(req.Url);
  json::array redirects;
  int requests = 0;
  http::Response resp;
  for (;;) {
    wait->tls = req.Url.Scheme == "https";
    wait->raw = nullptr;
    auto r = co_await transport->RoundTrip(ctx, req);
    ++requests;
    if (!r) {
      cancel();
      co_return Fail(failure(kSubscriptionConnectionFailed));
    }
    // The head is in: the body is bounded by the whole exchange's deadline only.
    if (wait->raw) wait->raw->SetReadDeadline({});
    resp = std::move(*r);
    const std::string location = resp.Headers.Get("Location");
    if (!request->followRedirects || !isRedirect(resp.StatusCode) || location.empty()) break;
    resp.Body->Close();
    auto next = req.Url.ResolveReference(location);
    if (!next || requests > kSubscriptionMaxRedirects) {
      cancel();
      co_return Fail(failure(kSubscriptionConnectionFailed));
    }
    http::Request nr;
    nr.Method = resp.StatusCode == 307 || resp.StatusCode == 308 ? req.Method : "GET";
    nr.Url = *next;
    nr.Headers = req.Headers;
    // Credentials stay with the host they were given for, for the rest of the chain.
    if (lowerHostPort(nr.Url) != origin)
      for (auto h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) nr.Headers.Del(h);
    nr.Url.HasUser = false;
    nr.Url.User.clear();
    nr.Url.Password.clear();
    json::object entry;
    entry.emplace("statusCode", resp.StatusCode);
    entry.emplace("method", nr.Method);
    entry.emplace("location", nr.Url.String());
    redirects.emplace_back(std::move(entry));
    req = std::move(nr);
  }

  bool gzip = false;
  if (wantGzip) {
    std::string enc = resp.Headers.Get("Content-Encoding");
    for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    gzip = enc == "gzip";
  }
  auto body = co_await readBody(resp, gzip);
  resp.Body->Close();
  cancel();
  if (!body) co_return Fail(body.error());
  if (gzip) {
    // What is handed back is the decoded body, which these no longer describe.
    resp.Headers.Del("Content-Encoding");
    resp.Headers.Del("Content-Length");
  }
  json::object out;
  out.emplace("statusCode", resp.StatusCode);
  out.emplace("headers", headersToJson(resp.Headers));
  out.emplace("body", base64Encode(*body));
  out.emplace("redirects", std::move(redirects));
  co_return out;
}

}  // namespace tarvolen::core

#include "korvel/component/http/http.h"

#include <cctype>
#include <mutex>

#include "korvel/common/base/base64.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/http/client.h"
#include "korvel/constant/version.h"
#include "korvel/listener/inner/inner.h"

namespace korvel::http {
namespace {

struct uaState {
  std::mutex mu;
  std::string ua = "vexlo.kalvo/" + std::string(constant::Version);
};

uaState& ua() {
  static uaState s;
  return s;
}


// Once the kernel's tunnel is registered for the kernel's own connections, requests go through it as inner
// connections (routed by the rules, or forced through specialProxy); they dial directly until then, and when
// the inner inbound refuses the address.
DialFunc dialVia(std::string specialProxy) {
  return [specialProxy](ContextPtr ctx, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
    if (network == "tcp" || network == "tcp4" || network == "tcp6") {
      auto c = listener::inner::HandleTcp(listener::inner::Tunnel(), address, specialProxy);
      if (c) co_return c;
    }
    co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
  };
}

}  // namespace

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}
Option WithCAOption(ca::Option c) {
  return [c = std::move(c)](option& o) { o.caOption = c; };
}

void SetUA(std::string s) {
  std::lock_guard lk(ua().mu);
  ua().ua = std::move(s);
}

std::string UA() {
  std::lock_guard lk(ua().mu);
  return ua().ua;
}

Task<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, const Header* header,
                                   ReaderPtr body, std::vector<Option> options) {
  option opt;
  for (auto& o : options) o(opt);
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto u = URL::Parse(url);
  if (!u) co_return Fail(u.error());
  Request req;
  req.Method = method;
  req.Url = *u;
  req.Body = std::move(body);
  if (header) {
    for (const auto& [name, values] : header->All())
      for (const auto& v : values) req.Headers.Add(name, v);
  }
  if (!req.Headers.Has("User-Agent")) req.Headers.Set("User-Agent", UA());
  if (u->HasUser) req.Headers.Set("Authorization", "Basic " + EncodeBase64(u->User + ":" + u->Password, Base64::Std));
  // The credentials travel in the header only.
  req.Url.HasUser = false;
  req.Url.User.clear();
  req.Url.Password.clear();

  auto cfg = ca::GetTLSConfig(opt.caOption);
  if (!cfg) co_return Fail(cfg.error());
  TransportOptions to;
  to.Dial = dialVia(opt.specialProxy);
  to.TLSConfig = *cfg;
  to.MaxIdleConns = 100;
  to.IdleConnTimeout = std::chrono::seconds(30);
  to.TLSHandshakeTimeout = std::chrono::seconds(10);
  to.ExpectContinueTimeout = std::chrono::seconds(1);
  // A transport for this request alone: its connections die with the response body.
  Client client(std::make_shared<Transport>(std::move(to)));
  co_return co_await client.Do(std::move(ctx), std::move(req));
}

}  // namespace korvel::http

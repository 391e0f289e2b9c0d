#include "korvel/component/http/client.h"

#include <cctype>

namespace korvel::http {
namespace {

constexpr int kMaxRedirects = 10;

// "GET" -> "Get", as the error of a failed request names its method.
std::string opName(const std::string& method) {
  std::string s = method;
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

std::string lowerHost(const URL& u) {
  std::string h = u.HostPort();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

}  // namespace

Task<Result<Response>> Client::Do(ContextPtr ctx, Request req) {
  auto wrap = [&](const Error& e, const std::string& url) {
    return Fail(Error::Wrap(opName(req.Method) + " \"" + url + "\": " + e.Text(), {e}));
  };
  const std::string origin = lowerHost(req.Url);
  bool credentials = true;
  for (int redirects = 0;; ++redirects) {
    std::string url = req.Url.String();
    ReaderPtr replay = req.Body ? req.Body->Replay() : nullptr;
    auto r = co_await t_->RoundTrip(ctx, req);
    if (!r) co_return wrap(r.error(), url);
    Response resp = std::move(*r);
    int code = resp.StatusCode;
    bool keepMethod = code == 307 || code == 308;
    if (code != 301 && code != 302 && code != 303 && !keepMethod) co_return resp;
    std::string loc = resp.Headers.Get("Location");
    if (loc.empty()) co_return resp;
    // A body that cannot be sent again ends the chain here, as the answer.
    if (keepMethod && req.Body && !replay) co_return resp;
    auto next = req.Url.ResolveReference(loc);
    if (!next) {
      resp.Body->Close();
      co_return wrap(next.error(), url);
    }
    resp.Body->Close();
    if (redirects + 1 > kMaxRedirects) co_return wrap(Error("stopped after 10 redirects"), next->String());

    Request nr;
    nr.Url = *next;
    nr.Headers = req.Headers;
    if (keepMethod) {
      nr.Method = req.Method;
      nr.Body = replay;
    } else {
      nr.Method = req.Method == "HEAD" ? "HEAD" : "GET";
      nr.Headers.Del("Content-Type");
      nr.Headers.Del("Content-Length");
    }
    // Credentials stay with the host they were meant for and off plain http, for the rest of the chain.
    if (lowerHost(nr.Url) != origin || nr.Url.Scheme == "http") credentials = false;
    if (!credentials) {
      for (auto h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) nr.Headers.Del(h);
    }
    nr.Url.HasUser = false;
    nr.Url.User.clear();
    nr.Url.Password.clear();
    req = std::move(nr);
  }
}

}  // namespace korvel::http

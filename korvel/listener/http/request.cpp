/*
 * Turns the raw bytes of a proxy request into a request value and applies the inbound's header
 * rules to it. feedHead drives a parser from newRequestParser until the head is complete, then
 * fromParser copies the method, target, host and headers out of it. The header functions change a
 * Header in place, so keepAliveRequested, isUpgrade and authenticate must read their fields before
 * removeHopByHopHeaders deletes them.
 */
#include "korvel/listener/http/request.h"

#include <boost/beast/http/status.hpp>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/base64.h"
#include "korvel/log/log.h"

namespace korvel::listener::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void eachToken(std::string_view v, F&& f) {
  // Empty tokens are skipped: "a, ,b" calls f with "a" and "b". The views point into the text
  // behind v, so f must copy whatever it keeps.
  while (!v.empty()) {
    auto comma = v.find(',');
    auto tok = trim(v.substr(0, comma));
    if (!tok.empty()) f(tok);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

// Standard alphabet with padding, as the Basic scheme writes it; anything else fails.
std::optional<std::string> decodeBase64Std(std::string_view in) {
  if (in.find_first_of("\r\n") != in.npos) return std::nullopt;
  auto d = DecodeBase64(in, Base64::Std);
  if (!d.ok) return std::nullopt;
  return std::move(d.bytes);
}

}  // namespace

std::unique_ptr<requestParser> newRequestParser() {
  auto p = std::make_unique<requestParser>();
  p->body_limit(boost::none);
  // Without eager parsing, put stops at the end of the head and leaves body bytes that arrived
  // with it unconsumed.
  p->eager(false);
  return p;
}

headStep feedHead(requestParser& p, std::string_view data) {
  headStep s;
  if (data.empty()) return s;
  boost::system::error_code ec;
  s.consumed = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  // need_more only means the head is still incomplete. The caller drops the consumed bytes and
  // offers the rest again with later ones appended.
  if (ec == bhttp::error::need_more) ec = {};
  if (ec) {
    s.err = Error("read request: " + ec.message());
    return s;
  }
  s.done = p.is_header_done();
  return s;
}

request fromParser(const requestParser& p) {
  const auto& m = p.get();
  request r;
  r.Method = std::string(m.method_string());
  // Beast packs the version into one number, so 11 gives 1 and 1.
  r.Major = m.version() / 10;
  r.Minor = m.version() % 10;
  r.Target = std::string(m.target());
  for (const auto& f : m) {
    if (f.name() == bhttp::field::host) continue;
    r.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  // Only absolute http(s) URLs can be forwarded; other texts are not handed to the URL parser at all.
  std::string scheme = lower(std::string_view(r.Target).substr(0, 8));
  if (r.Method != "CONNECT" && (scheme.starts_with("http://") || scheme.starts_with("https://"))) {
    if (auto u = korvel::http::URL::Parse(r.Target)) r.Url = *u;
  }
  if (r.Method == "CONNECT") {
    r.Host = r.Target;
  } else if (!r.Url.Host.empty()) {
    r.Host = r.Url.HostHeader();
  } else {
    r.Host = std::string(m[bhttp::field::host]);
  }
  // The parser is already done after the head unless a nonzero Content-Length or chunked coding
  // announces a body.
  r.HasBody = !p.is_done();
  return r;
}

bool keepAliveRequested(const korvel::http::Header& h) {
  return lower(trim(h.Get("Proxy-Connection"))) == "keep-alive";
}

bool isUpgrade(const korvel::http::Header& h) {
  const auto* vs = h.Values("Connection");
  if (!vs) return false;
  bool found = false;
  for (const auto& v : *vs)
    eachToken(v, [&](std::string_view t) { found = found || lower(t) == "upgrade"; });
  return found;
}

authResult authenticate(const korvel::http::Header& h, const auth::Authenticator* a, std::string_view client) {
  std::string value = h.Get("Proxy-Authorization");
  std::optional<std::string> credential;
  // The scheme matches in any letter case and needs text after it: a bare "Basic " counts as no
  // credential and gives 407, while undecodable text after it gives 403.
  if (value.size() > 6 && lower(std::string_view(value).substr(0, 6)) == "basic ") credential = value.substr(6);
  if (!credential && a) return {407, ""};
  std::string user, pass;
  bool decoded = false;
  if (credential) {
    if (auto d = decodeBase64Std(*credential)) {
      auto colon = d->find(':');
      // Only the first colon separates, so "bob:a:b" is user "bob" with password "a:b".
      if (colon != std::string::npos) {
        user = d->substr(0, colon);
        pass = d->substr(colon + 1);
        decoded = true;
      }
    }
  }
  // With no authenticator every request passes, and a readable credential still supplies the user
  // name, unverified.
  if (!a) return {0, decoded ? user : ""};
  if (decoded && a->Verify(user, pass)) {
    log::Debugln("Auth success from %s -> %s", std::string(client), user);
    return {0, user};
  }
  log::Infoln("Auth failed from %s", std::string(client));
  return {403, ""};
}

void removeProxyHeaders(korvel::http::Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(korvel::http::Header& h) {
  removeProxyHeaders(h);
  // The names are copied because the views point into the Connection value, which is deleted
  // before they are used.
  std::vector<std::string> named;
  if (const auto* vs = h.Values("Connection"); vs && !vs->empty())
    eachToken(vs->front(), [&](std::string_view t) { named.emplace_back(t); });
  for (const char* n : {"TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection"}) h.Del(n);
  for (const auto& n : named) h.Del(n);
}

void removeExtraHTTPHostPort(request& r) {
  std::string host = r.Host.empty() ? r.Url.HostHeader() : r.Host;
  // "example.com:80" becomes "example.com" and "[::1]:80" becomes "[::1]", with brackets put back
  // around a host containing colons. "example.com:8080" is kept whole, and its port goes to the
  // URL below.
  if (auto hp = SplitHostPort(host); hp && hp->second == "80") {
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  r.Host = host;
  if (auto hp = SplitHostPort(host)) {
    r.Url.Host = hp->first;
    r.Url.Port = hp->second;
  } else {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    r.Url.Host = std::string(h);
    r.Url.Port.clear();
  }
}

std::string statusText(int code) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
}

}  // namespace korvel::listener::http

// The coroutine-free half of the HTTP inbound: reading a request head with Beast, Basic proxy authentication and
// the header rules of forwarding. Kept apart so that a fuzzer can drive it without the connection machinery.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/component/auth/auth.h"
#include "korvel/component/http/message.h"

namespace korvel::listener::http {

namespace bhttp = boost::beast::http;
using requestParser = bhttp::request_parser<bhttp::buffer_body>;

// A parser with Beast's own header limits and no body limit; the head is read first, the body on demand.
std::unique_ptr<requestParser> newRequestParser();

// One step of reading a head from the bytes received so far.
struct headStep {
  size_t consumed = 0;
  bool done = false;  // the head is complete
  Error err;          // the request cannot be read: the connection ends
};
headStep feedHead(requestParser& p, std::string_view data);

// A request head as the inbound works on it.
struct request {
  std::string Method;
  unsigned Major = 1, Minor = 1;
  std::string Target;           // as sent: an absolute URL, a path, or "host:port" for CONNECT
  korvel::http::URL Url;        // empty scheme and host when the target is not an absolute http(s) URL
  std::string Host;             // the request's host: the URL's, else the "Host" header's
  korvel::http::Header Headers;  // "Host" excluded
  bool HasBody = false;
};
request fromParser(const requestParser& p);

// "Proxy-Connection", lower-cased and trimmed, is "keep-alive".
bool keepAliveRequested(const korvel::http::Header& h);
// Some token of some "Connection" value is "Upgrade".
bool isUpgrade(const korvel::http::Header& h);

struct authResult {
  int status = 0;  // 0 passed; 407 no credential; 403 a credential that failed
  std::string user;
};
// Basic proxy authentication of one request; client is the address text for the log lines.
authResult authenticate(const korvel::http::Header& h, const auth::Authenticator* a, std::string_view client);

void removeProxyHeaders(korvel::http::Header& h);
void removeHopByHopHeaders(korvel::http::Header& h);
// Drops a ":80" from the request's host and writes the result into both the request's and the URL's host.
void removeExtraHTTPHostPort(request& r);

// The standard reason phrase of a status code.
std::string statusText(int code);

}  // namespace korvel::listener::http

// A stand-in user panel on 127.0.0.1 for the account tests: Beast on a thread of its own, plain or TLS, answering
// scripted routes (a status and body, after a delay, never, by closing, or a status per call) and logging every
// request with its raw body. Several may run at once, one per host.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvolen::testing {

struct PanelRoute {
  int status = 200;
  std::string body;  // sent as is
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // real time before the answer
  bool stall = false;                  // reads the request and never answers
  bool close = false;                  // closes the connection instead of answering
  std::vector<int> statuses;           // the n-th call's status (the last one repeats), else `status`
  std::vector<std::string> bodies;     // the n-th call's body (the last one repeats), else `body`
  std::string location;                // a Location header when not empty (redirects)
  bool chunked = false;                // the body in chunked transfer coding, without a length
};

inline PanelRoute answerWith(int status, std::string body, std::string contentType = "application/json") {
  PanelRoute r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}
inline PanelRoute closing() {
  PanelRoute r;
  r.close = true;
  return r;
}

struct PanelRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // after "?", "" when none
  std::string body;    // raw
  std::map<std::string, std::string> headers;  // names in lower case
  bool clientClosed = false;  // the client went away before an answer (stalled or delayed routes)
  bool has(const std::string& name) const { return headers.contains(name); }
};

class FakePanel {
 public:
  // Plain HTTP.
  FakePanel();
  // TLS with this certificate chain and key (PEM).
  FakePanel(const std::string& certChainPem, const std::string& keyPem);
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // The answer for a method and path; "path?query" answers that query alone. Unknown routes answer 404. A route
  // set again counts its calls (for `statuses` and `bodies`) from its first.
  void route(const std::string& method, const std::string& path, PanelRoute r);
  // The success envelope around `data` (JSON text).
  static std::string success(const std::string& dataJson);
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string base() const;
  int port() const;

  std::vector<PanelRequest> log() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  // Waits (real time) until `n` requests to the path have arrived.
  bool waitForRequests(const std::string& path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolen::testing

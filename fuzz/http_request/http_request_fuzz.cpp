// A client's bytes to the HTTP port's request reader, handed over in pieces as a socket would (the first byte
// sets the piece size), then the request's authentication against a user list and the header rules of
// forwarding. Checks: the reader never takes more than it was given; a request that passes names the one user;
// the hop-by-hop rules leave no proxy header behind; host normalisation never keeps a ":80" port.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/listener/http/request.h"

namespace {
using namespace korvel;
using namespace korvel::listener::http;

const std::shared_ptr<const auth::Authenticator>& users() {
  static const auto a = auth::NewAuthenticator({{"u", "p"}});
  return a;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto p = newRequestParser();
  std::string pending;
  size_t off = 0;
  bool done = false;
  while (!done) {
    if (off >= in.size()) return 0;
    size_t n = std::min(piece, in.size() - off);
    pending.append(in, off, n);
    off += n;
    auto s = feedHead(*p, pending);
    check(s.consumed <= pending.size());
    if (s.err) return 0;
    pending.erase(0, s.consumed);
    done = s.done;
  }
  request r = fromParser(*p);
  check(!r.Headers.Has("Host"));
  for (const auto* a : {users().get(), static_cast<const auth::Authenticator*>(nullptr)}) {
    auto res = authenticate(r.Headers, a, "127.0.0.1:1");
    check(res.status == 0 || res.status == 403 || res.status == 407);
    if (a && res.status == 0) check(res.user == "u");
    if (a && res.status != 0) check(res.user.empty());
    if (!a) check(res.status == 0);
  }
  bool keep = keepAliveRequested(r.Headers);
  (void)keep;
  (void)isUpgrade(r.Headers);
  removeHopByHopHeaders(r.Headers);
  for (const char* h : {"Connection", "Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate", "Upgrade",
                        "Transfer-Encoding", "Te", "Trailers"})
    check(!r.Headers.Has(h));
  removeExtraHTTPHostPort(r);
  // A ":80" stays only on a host text that does not split into host and port.
  if (auto hp = SplitHostPort(r.Host)) check(hp->second != "80");
  return 0;
}

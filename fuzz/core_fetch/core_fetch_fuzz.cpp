// Any bytes as the server's answer to a subscription fetch: the fetch ends (never hangs past its limits) with a
// response whose body decodes from Base64 within the limit, or with one of its failure texts.
// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "core/host/subscription.h"
#include "korvel/common/net/socket.h"

namespace {

// A connected loopback pair: the client's descriptor and the server's.
std::pair<int, int> loopbackPair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t n = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::core;
  auto [client, server] = loopbackPair();
  // The answer waits in the socket; the server side then ends its writing.
  for (std::size_t at = 0; at < size;) {
    const ssize_t w = ::write(server, data + at, size - at);
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
  }
  ::shutdown(server, SHUT_WR);
  auto conn = korvel::net::NewTCPConn(client);
  if (!conn) std::abort();
  auto first = std::make_shared<std::atomic<bool>>(true);
  FetchOptions opt;
  opt.dial = [c = *conn, first](korvel::ContextPtr, std::string, std::string)
      -> korvel::runtime::Task<korvel::Result<korvel::net::ConnPtr>> {
    if (first->exchange(false)) co_return c;
    co_return korvel::Fail("no second connection");
  };
  const std::string request =
      "{\"url\":\"http://127.0.0.1:9/sub\",\"followRedirects\":true,\"connectTimeoutMs\":500,\"receiveTimeoutMs\":500}";
  auto r = boost::asio::co_spawn(korvel::runtime::Strand(), handleFetchSubscription(request, opt),
                                 boost::asio::use_future)
               .get();
  ::close(server);
  if (r) {
    const auto& body = r->at("body").as_string();
    if (body.size() % 4 != 0 || body.size() / 4 * 3 > kSubscriptionBodyLimit + 2) std::abort();
    if (!r->at("statusCode").is_int64()) std::abort();
  } else {
    static const std::set<std::string> texts{std::string(kSubscriptionConnectionFailed),
                                             std::string(kSubscriptionDownloadFailed),
                                             "subscription exceeds 20971520 bytes"};
    if (!texts.count(r.error().Text())) std::abort();
  }
  return 0;
}

// The mixed port end to end: curl as an HTTP, SOCKS4 and SOCKS5 client of one port in front of a loopback nginx,
// raw clients for the HTTP proxy rules curl does not show, users on the default store and a WebSocket upgrade.
#include "korvel/listener/mixed/mixed.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "korvel/listener/http/http.h"
#include "tests/korvel/listener/mixed/port_fixture.h"

namespace korvel::listener::mixed {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using namespace porttest;
using socktest::bytes;
using socktest::readAll;
using socktest::send;

class MixedPort : public PortTest {
 protected:
  std::shared_ptr<Listener> listen(AuthServer cfg = {}, inbound::Additions adds = {}) {
    if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:" + std::to_string(lowPort());
    auto l = NewWithConfig(cfg, tunnel::Tunnel(), std::move(adds));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }
  static std::string curl(const std::string& how, const std::shared_ptr<Listener>& l, const std::string& target,
                          const std::string& extra = "") {
    return "curl -s --max-time 10 " + extra + " " + how + l->Address() + " " + target;
  }
};

TEST_F(MixedPort, CurlFetchesAsEveryClientKind) {
  auto l = listen();
  ASSERT_TRUE(l);
  std::string tlsURL = "https://web.test:" + std::to_string(tls_) + "/file.txt";
  struct c {
    std::string how, target, extra;
    constant::Type type;
  };
  for (const auto& t : std::vector<c>{
           {"-x http://", url(), "", constant::Type::HTTP},
           {"-x http://", url("/file.txt", "web.test"), "--proxytunnel", constant::Type::HTTPS},
           {"-x http://", tlsURL, "-k", constant::Type::HTTPS},
           {"--socks4 ", url(), "", constant::Type::SOCKS4},
           {"--socks5-hostname ", url("/file.txt", "web.test"), "", constant::Type::SOCKS5},
           {"--socks5-hostname ", tlsURL, "-k", constant::Type::SOCKS5},
       }) {
    SCOPED_TRACE(t.how + " " + t.target + " " + t.extra);
    joins j;
    auto r = sh(curl(t.how, l, t.target, t.extra));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBody);
    auto m = j.last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, t.type);
    EXPECT_EQ(m->InName, "DEFAULT-MIXED");
  }
}

}  // namespace
}  // namespace korvel::listener::mixed

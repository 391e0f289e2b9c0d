// The redirect port accepts and closes every connection; nothing reaches the tunnel.
#include "korvel/listener/redir/redir.h"

#include <gtest/gtest.h>

#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/peer.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::listener::redir {
namespace {

TEST(Redir, AcceptsAndCloses) {
  auto l = New("127.0.0.1:0", ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
  // Port 0 lets the system choose, so Address() carries the bound port while RawAddress() keeps
  // the configured text; the dials below need the bound one.
  auto addr = *HostPort::Parse((*l)->Address());
  EXPECT_NE(addr.Port(), 0);
  // Three rounds show that accepting goes on after a connection has been closed.
  for (int i = 0; i < 3; ++i) {
    auto c = socktest::await(net::DialTCP(addr));
    ASSERT_TRUE(c) << "connection " << i << " was not accepted";
    socktest::send(*c, "GET / HTTP/1.1\r\n\r\n");
    // Reading to the end gives nothing, so the request was neither answered nor echoed.
    EXPECT_EQ(socktest::readAll(*c), "");
  }
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(socktest::await(net::DialTCP(addr))) << "closed: nothing listens any more";

  EXPECT_FALSE(New("127.0.0.1", ::korvel::tunnel::Tunnel())) << "an address without port";
}

}  // namespace
}  // namespace korvel::listener::redir

// The own client against the own server handler, each mode over HTTP/1.1 and cleartext HTTP/2.
#include <gtest/gtest.h>

#include "tests/korvel/transport/xhttp/support.h"

namespace korvel::xhttp {
namespace {

TEST(XhttpEndToEnd, EachModeOverEachHTTPVersionEchoesExactly) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"http/1.1", "h2"}) {
      SCOPED_TRACE(mode + " " + alpn);
      Config sc;
      sc.Path = "/abc";
      EchoServer echo(sc);
      auto cc = std::make_shared<Config>();
      cc->Path = "abc";
      cc->Mode = mode;
      cc->Host = echo.srv.Addr();
      auto client = clientTo(cc, echo.srv.Addr(), alpn);
      auto c = await(client->Dial(Context::Background()));
      ASSERT_TRUE(c) << c.error().Text();
      auto data = randomBytes(3 << 20);
      EXPECT_TRUE(echoThrough(*c, data) == data);
      (*c)->Close();
      client->Close();
      EXPECT_EQ(echo.conns(), 1);
    }
  }
}

}  // namespace
}  // namespace korvel::xhttp

// Inner connections through a real tunnel to a loopback echo server, and the dialer built on them.
#include "korvel/listener/inner/inner.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/http/http.h"
#include "korvel/listener/sing/sing.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/peer.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::listener::inner {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using net::Task;
using socktest::readN;
using socktest::send;

// Echoes every connection's bytes back.
Task<void> echo(net::ConnPtr c) {
  std::vector<std::byte> b(4096);
  for (;;) {
    auto n = co_await c->Read(b);
    // A failed read, which includes the peer closing, ends the echo; so does a failed write below.
    // Either way the connection is closed on the way out.
    if (!n) break;
    if (!co_await c->Write(std::span(b).first(*n))) break;
  }
  c->Close();
}
// Accept fails once TearDown closes the listener, and that is what ends this loop. Each connection
// gets its own coroutine, so one that stays open does not hold up the next; the pointers are taken
// by value because these coroutines outlive the call that started them.
Task<void> echoLoop(net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(echo(*c));
  }
}

// Sets up the process-wide tunnel with rules that refuse everything, so a stream that works proves
// that the named outbound was used and the rules were passed over.
class Inner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(l);
    echo_ = *l;
    runtime::Spawn(echoLoop(echo_));
    // A direct outbound under a name of its own: it reaches the echo server like DIRECT, but can
    // be told apart in the chain of a connection.
    outbound::DirectOption forced;
    forced.Name = "FORCED";
    ::korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                           {"REJECT", adapter::NewProxy(outbound::NewReject())},
                           {"FORCED", adapter::NewProxy(outbound::NewDirectWithOption(forced))}},
                          {});
    // Every ruled connection is refused: only a forced outbound gets through.
    ::korvel::tunnel::UpdateRules({std::make_shared<korvel::testing::fixedRule>(constant::RuleType::MATCH, "", "REJECT")}, {},
                        {});
    ::korvel::tunnel::OnRunning();
  }
  // Tunnel, rules and the inner package's tunnel are global. New(nullptr) puts back the state
  // without a tunnel, which NeedsATunnelFirst and the first request of the last test rely on in
  // whatever order the tests run.
  void TearDown() override {
    echo_->Close();
    New(nullptr);
    ::korvel::tunnel::UpdateRules({}, {}, {});
    ::korvel::tunnel::OnSuspend();
  }
  net::ListenerPtr echo_;
};

TEST_F(Inner, NeedsATunnelFirst) {
  auto c = HandleTcp(Tunnel(), echo_->Addr().String());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tunnel uninitialized");
  // Callers may compare the error by identity, so both the text and the match with
  // ErrTunnelUninitialized are pinned.
  EXPECT_TRUE(c.error().Is(ErrTunnelUninitialized()));
}

TEST_F(Inner, ForcedOutboundCarriesTheStream) {
  New(::korvel::tunnel::Tunnel());
  std::mutex mu;
  std::vector<statistic::TrackerPtr> seen;
  // The hook may run on another thread than the test, so the list is guarded by a lock.
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lk(mu);
    seen.push_back(t);
  });
  auto c = HandleTcp(Tunnel(), echo_->Addr().String(), "FORCED");
  ASSERT_TRUE(c) << c.error().Text();
  send(*c, "ping through the tunnel");
  // The text is 23 bytes long. Once it has come back the connection is through the tunnel, so the
  // tracker has been recorded before the list is checked.
  EXPECT_EQ(readN(*c, 23), "ping through the tunnel");
  // The hook holds references to mu and seen, so it is taken off while both still exist.
  statistic::SetConnectionJoinHook(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  auto m = seen[0]->Info()->Metadata;
  // No inbound port accepted this connection, so inbound name and source address stay empty; the
  // type and process name mark it instead.
  EXPECT_EQ(m->Type, constant::Type::INNER);
  EXPECT_EQ(m->Process, "korvel");
  EXPECT_EQ(m->SpecialProxy, "FORCED");
  EXPECT_EQ(m->DstIP, IP::V4(127, 0, 0, 1));
  EXPECT_EQ(m->DstPort, echo_->Addr().Port());
  EXPECT_TRUE(m->InName.empty());
  EXPECT_FALSE(m->SrcIP.IsValid());
  auto chains = seen[0]->Chains();
  ASSERT_FALSE(chains.empty());
  // The only rule leads to REJECT, so FORCED at the front shows the rule had no say.
  EXPECT_EQ(chains.front(), "FORCED");
  (*c)->Close();
}

TEST_F(Inner, RuledStreamIsRefusedAndAddressesAreChecked) {
  New(::korvel::tunnel::Tunnel());
  // The rules send it to REJECT: the stream ends without a byte, and the call itself succeeded.
  auto c = HandleTcp(Tunnel(), echo_->Addr().String());
  ASSERT_TRUE(c);
  // Reading to the end first makes sure the refusal has arrived before the write is tried.
  EXPECT_EQ(socktest::readAll(*c), "");
  auto w = socktest::await((*c)->Write(std::as_bytes(std::span("x", 1))));
  EXPECT_FALSE(w) << "the far end is gone";

  // An address without a port fails in the call itself, unlike a refusal by the rules, which shows
  // only on the stream.
  auto noPort = HandleTcp(Tunnel(), "web.test");
  EXPECT_FALSE(noPort);
}

TEST_F(Inner, DialerServesTcpOnly) {
  New(::korvel::tunnel::Tunnel());
  auto d = sing::NewDialer(Tunnel(), "FORCED");
  auto ctx = Context::Background();
  for (const char* network : {"udp", "udp4", "ip"}) {
    auto r = socktest::await(d.DialContext(ctx, network, echo_->Addr()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("unsupported network ") + network);
  }
  auto p = socktest::await(d.ListenPacket(ctx, echo_->Addr()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "unsupported ListenPacket");

  auto c = socktest::await(d.DialContext(ctx, "tcp4", echo_->Addr()));
  ASSERT_TRUE(c) << c.error().Text();
  send(*c, "dialer");
  EXPECT_EQ(readN(*c, 6), "dialer");
  (*c)->Close();
  // A dialer can be built on a null tunnel; the error comes when it dials.
  auto none = socktest::await(sing::NewDialer(nullptr, "").DialContext(ctx, "tcp", echo_->Addr()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "tunnel uninitialized");
}

// Answers every connection with one short HTTP reply.
Task<void> okReply(net::ConnPtr c) {
  std::vector<std::byte> b(4096);
  // One read is enough to take in the short GET; its content does not matter, as the reply is
  // fixed.
  co_await c->Read(b);
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  // The text lives in the coroutine's frame, so the span stays valid while the write is suspended.
  co_await c->Write(std::as_bytes(std::span(r.data(), r.size())));
  c->Close();
}
Task<void> okLoop(net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(okReply(*c));
  }
}

TEST_F(Inner, KernelRequestsGoThroughTheTunnelOnceSet) {
  auto web = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  runtime::Spawn(okLoop(web));
  std::string url = "http://" + web->Addr().String() + "/";
  // Any failure, of the request or of the body, turns into "error", so each step below is one
  // comparison.
  auto get = [&](std::vector<korvel::http::Option> opts) -> std::string {
    auto r = socktest::await(korvel::http::HttpRequest(Context::Background(), url, "GET", nullptr, nullptr, opts));
    if (!r) return "error";
    auto body = socktest::await(r->Body->ReadAll());
    return body ? *body : "error";
  };
  EXPECT_EQ(get({}), "ok") << "no tunnel yet: a direct dial";
  New(::korvel::tunnel::Tunnel());
  EXPECT_EQ(get({}), "error") << "the rules reject it now";
  // Atomic because the hook may count on another thread while the test waits for the reply.
  std::atomic<int> inner{0};
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) {
    if (t->Info()->Metadata->Type == constant::Type::INNER) ++inner;
  });
  EXPECT_EQ(get({korvel::http::WithSpecialProxy("FORCED")}), "ok");
  statistic::SetConnectionJoinHook(nullptr);
  // One request makes one inner connection: the kernel's own dial must not enter the tunnel a
  // second time.
  EXPECT_EQ(inner.load(), 1);
  web->Close();
}

}  // namespace
}  // namespace korvel::listener::inner

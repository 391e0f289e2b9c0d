#include "korvel/transport/socks5/socks5.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "korvel/component/auth/auth.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::socks5 {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using socktest::bytes;
using socktest::readAll;
using socktest::readN;
using socktest::send;

net::Task<Result<ServerResult>> serverOn(net::ConnPtr c, std::shared_ptr<const auth::Authenticator> a) {
  co_return co_await ServerHandshake(*c, std::move(a));
}

// The reply to CONNECT: success and the server end's own address.
std::string connectReply(const net::ConnPtr& server) {
  auto a = ParseAddrToSocksAddr(server->LocalAddr());
  return bytes({5, 0, 0}) + std::string(a->begin(), a->end());
}

const std::string kTarget = bytes({1, 127, 0, 0, 1, 0, 80});
const std::string kConnect = bytes({5, 1, 0}) + kTarget;

struct serverCase {
  std::string name;
  bool users;
  std::string client;       // everything the client sends
  std::string replies;      // what the server writes before the request's reply ("" with no request reply)
  bool connectReplied;
  std::string err;          // "" for success
  std::string user;
};

TEST(Socks5Server, Handshakes) {
  auto alice = auth::NewAuthenticator({{"alice", "pw"}});
  const std::string login = bytes({1, 5}) + "alice" + bytes({2}) + "pw";
  std::vector<serverCase> cases = {
      {"method 0 client is asked to log in", true, bytes({5, 1, 0}) + login + kConnect,
       bytes({5, 2, 1, 0}), true, "", "alice"},
      {"login-only client without users passes with any name", false,
       bytes({5, 1, 2, 1, 1}) + "x" + bytes({1}) + "y" + kConnect, bytes({5, 2, 1, 0}), true, "", "x"},
      {"methods 0 and 2 without users: no authentication", false, bytes({5, 2, 0, 2}) + kConnect, bytes({5, 0}),
       true, "", ""},
      {"empty user name", true, bytes({5, 1, 2, 1, 0}), bytes({5, 2, 1, 1}), false, "auth failed", ""},
      {"empty password", true, bytes({5, 1, 2, 1, 5}) + "alice" + bytes({0}), bytes({5, 2, 1, 1}), false,
       "auth failed", ""},
      {"wrong password", true, bytes({5, 1, 2, 1, 5}) + "alice" + bytes({2}) + "no", bytes({5, 2, 1, 1}), false,
       "auth failed", ""},
      {"BIND gets no reply", false, bytes({5, 1, 0, 5, 2, 0}) + kTarget, bytes({5, 0}), false, "SOCKS error: 7", ""},
      {"address type 5 gets no reply", false, bytes({5, 1, 0, 5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), bytes({5, 0}), false,
       "SOCKS error: 8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = socktest::pair();
    auto fut = socktest::start(serverOn(server, c.users ? alice : nullptr));
    send(client, c.client);
    auto r = fut.get();
    server->Close();
    std::string want = c.replies + (c.connectReplied ? connectReply(server) : "");
    EXPECT_EQ(readAll(client), want);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Command, CmdConnect);
      EXPECT_EQ(String(r->Target), "127.0.0.1:80");
      EXPECT_EQ(r->User, c.user);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(Socks5Server, ReplyCodesAreSentinels) {
  EXPECT_TRUE(Error::Wrap("wrapped", {ReplyError(7)}).Is(ReplyError(7)));
  EXPECT_FALSE(ReplyError(7).Is(ReplyError(8)));
  EXPECT_EQ(ReplyCode(ReplyError(8)), 8);
  EXPECT_EQ(ReplyCode(Error("SOCKS error: 8")), std::nullopt);
}

net::Task<Result<Addr>> clientOn(net::ConnPtr c, Addr target, const User* u) {
  co_return co_await ClientHandshake(*c, target, CmdConnect, u);
}

TEST(Socks5Client, AgainstScriptedServers) {
  auto target = *ParseAddr("example.test:443");
  User alice{"alice", "pw"};
  struct clientCase {
    std::string name;
    const User* user;
    std::string server;  // what the server answers, all at once
    std::string sent;    // what the client must have sent
    std::string err;
  };
  const std::string request = bytes({5, 1, 0}) + std::string(target.begin(), target.end());
  const std::string bound = bytes({1, 10, 0, 0, 1, 0x1f, 0x90});
  std::vector<clientCase> cases = {
      {"no auth", nullptr, bytes({5, 0, 5, 0, 0}) + bound, bytes({5, 1, 0}) + request, ""},
      {"login", &alice, bytes({5, 2, 1, 0, 5, 0, 0}) + bound,
       bytes({5, 1, 2, 1, 5}) + "alice" + bytes({2}) + "pw" + request, ""},
      {"reply code 5", nullptr, bytes({5, 0, 5, 5, 0}), bytes({5, 1, 0}) + request, "SOCKS error: 5"},
      {"login asked without credentials", nullptr, bytes({5, 2}), bytes({5, 1, 0}), "auth failed"},
      {"rejected login", &alice, bytes({5, 2, 1, 1}), bytes({5, 1, 2, 1, 5}) + "alice" + bytes({2}) + "pw",
       "rejected username/password"},
      {"no acceptable method", nullptr, bytes({5, 0xff}), bytes({5, 1, 0}), "SOCKS need auth"},
      {"wrong version", nullptr, bytes({4, 0}), bytes({5, 1, 0}), "SOCKS version error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = socktest::pair();
    send(server, c.server);
    auto r = socktest::start(clientOn(client, target, c.user)).get();
    client->Close();
    EXPECT_EQ(readAll(server), c.sent);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(String(*r), "10.0.0.1:8080");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  auto r5 = [] {
    auto [client, server] = socktest::pair();
    send(server, bytes({5, 0, 5, 5, 0}));
    return socktest::start(clientOn(client, *ParseAddr("a:1"), nullptr)).get();
  }();
  EXPECT_TRUE(r5.error().Is(ReplyError(5)));
  User long_{std::string(256, 'u'), "p"};
  auto [client, server] = socktest::pair();
  EXPECT_FALSE(socktest::start(clientOn(client, target, &long_)).get());
}

TEST(Socks5Addr, ParseAddr) {
  struct c {
    std::string in;
    std::optional<std::string> wire;
  };
  std::vector<c> cases = {
      {"example.com:443", bytes({3, 11}) + "example.com" + bytes({1, 0xbb})},
      {"[::ffff:10.0.0.1]:53", bytes({1, 10, 0, 0, 1, 0, 53})},
      {"10.0.0.1:53", bytes({1, 10, 0, 0, 1, 0, 53})},
      {"[2001:db8::1]:80", bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {":80", bytes({3, 0, 0, 80})},
      {"a.test:65536", std::nullopt},
      {"a.test:http", std::nullopt},
      {"a.test", std::nullopt},
      {std::string(256, 'a') + ":1", std::nullopt},
      {std::string(255, 'a') + ":1", bytes({3, 255}) + std::string(255, 'a') + bytes({0, 1})},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.in.substr(0, 40));
    auto a = ParseAddr(t.in);
    ASSERT_EQ(a.has_value(), t.wire.has_value());
    if (a) {
      EXPECT_EQ(std::string(a->begin(), a->end()), *t.wire);
    }
  }
  // A mapped address keeps the 16-byte form here, and prints as IPv4.
  auto mapped = AddrFromStdAddrPort(AddrPort(*IP::Parse("::ffff:1.2.3.4"), 9));
  EXPECT_EQ(mapped[0], AtypIPv6);
  EXPECT_EQ(String(mapped), "1.2.3.4:9");
  EXPECT_EQ(String(*ParseAddr("[::1]:53")), "[::1]:53");
  EXPECT_EQ(String(Addr{9, 1, 2}), ":");
  EXPECT_EQ(UDPAddr(*ParseAddr("a.test:1")), std::nullopt);
  EXPECT_EQ(UDPAddr(*ParseAddr("1.2.3.4:5"))->String(), "1.2.3.4:5");
}

net::Task<Result<Addr>> readAddrOn(net::ConnPtr c, size_t bufLen) {
  std::vector<uint8_t> buf(bufLen);
  auto r = co_await ReadAddr(*c, buf);
  if (!r) co_return Fail(r.error());
  co_return Addr(r->begin(), r->end());
}
net::Task<Result<Addr>> readAddr0On(net::ConnPtr c) { co_return co_await ReadAddr0(*c); }

TEST(Socks5Addr, ReadAddr) {
  for (auto wire : {*ParseAddr("1.2.3.4:5"), *ParseAddr("[::1]:5"), *ParseAddr(std::string(255, 'n') + ":5")}) {
    for (bool own : {false, true}) {
      auto [a, b] = socktest::pair();
      send(a, std::string(wire.begin(), wire.end()) + "tail");
      auto r = own ? socktest::start(readAddr0On(b)).get() : socktest::start(readAddrOn(b, MaxAddrLen)).get();
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, wire);
      EXPECT_EQ(readN(b, 4), "tail");
    }
  }
  auto [a, b] = socktest::pair();
  send(a, bytes({5, 1}));
  EXPECT_EQ(socktest::start(readAddrOn(b, MaxAddrLen)).get().error().Text(), "SOCKS error: 8");
  EXPECT_EQ(socktest::start(readAddrOn(b, MaxAddrLen - 1)).get().error().Text(), "short buffer");
}

TEST(Socks5UDP, DecodeAndEncode) {
  auto target = *ParseAddr("1.2.3.4:53");
  auto d = *EncodeUDPPacket(target, std::vector<uint8_t>{'h', 'i'});
  auto dec = DecodeUDPPacket(d);
  ASSERT_TRUE(dec);
  EXPECT_EQ(String(dec->Target), "1.2.3.4:53");
  EXPECT_EQ(std::string(dec->Payload.begin(), dec->Payload.end()), "hi");
  EXPECT_EQ(dec->Payload.data(), d.data() + 3 + target.size());  // shares the datagram

  struct c {
    std::vector<uint8_t> in;
    std::string err;
  };
  std::vector<c> cases = {
      {{0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, "discarding fragmented payload"},
      {{0, 1, 0, 1, 1, 2, 3, 4, 0, 53}, "reserved fields should be zero"},
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0}, "failed to read UDP header"},
      {{0, 0, 0, 3, 10, 'a', 0, 1}, "failed to read UDP header"},
      {{0, 0, 0, 7, 1, 2, 3, 4, 0, 53}, "failed to read UDP header"},
  };
  for (const auto& t : cases) {
    auto r = DecodeUDPPacket(t.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), t.err);
  }
  auto empty = DecodeUDPPacket(std::vector<uint8_t>{0, 0, 0, 1, 1, 2, 3, 4, 0, 53});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());
  EXPECT_EQ(EncodeUDPPacket({}, {}).error().Text(), "address is invalid");
}

}  // namespace
}  // namespace korvel::socks5

#include "korvel/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "korvel/component/auth/auth.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::socks4 {
namespace {

using socktest::bytes;
using socktest::readAll;
using socktest::send;

net::Task<Result<ServerResult>> serverOn(net::ConnPtr c, std::shared_ptr<const auth::Authenticator> a) {
  co_return co_await ServerHandshake(*c, std::move(a));
}

std::string request(std::initializer_list<int> ip, const std::string& user, const std::string* host = nullptr) {
  std::string s = bytes({4, 1, 0x1f, 0x90});
  for (int b : ip) s.push_back(static_cast<char>(b));
  s += user + bytes({0});
  if (host) s += *host + bytes({0});
  return s;
}

TEST(Socks4Server, Requests) {
  std::string host = "example.test";
  std::string empty;
  struct c {
    std::string name;
    std::string req;
    std::string addr;  // "" when the handshake fails
    std::string err;
  };
  std::vector<c> cases = {
      {"0.0.0.0 is an address, not a marker", request({0, 0, 0, 0}, "u"), "0.0.0.0:8080", ""},
      {"0.0.0.1 marks a host name", request({0, 0, 0, 1}, "u", &host), "example.test:8080", ""},
      {"0.0.0.255 marks a host name", request({0, 0, 0, 255}, "u", &host), "example.test:8080", ""},
      {"0.0.1.0 is an address", request({0, 0, 1, 0}, "u"), "0.0.1.0:8080", ""},
      {"empty host name keeps the marker", request({0, 0, 0, 1}, "u", &empty), "0.0.0.1:8080", ""},
      {"256-byte user id", request({10, 0, 0, 1}, std::string(256, 'u')), "10.0.0.1:8080", ""},
      {"257-byte user id", request({10, 0, 0, 1}, std::string(257, 'u')), "", "readUntilNull: data too long"},
      {"version 5", bytes({5, 1, 0, 0, 0, 0, 0, 0}), "", "version code mismatched"},
      {"BIND", bytes({4, 2, 0, 80, 1, 2, 3, 4, 0}), "", "command not supported"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto [client, server] = socktest::pair();
    auto fut = socktest::start(serverOn(server, nullptr));
    send(client, t.req);
    auto r = fut.get();
    server->Close();
    auto got = readAll(client);
    if (t.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Addr, t.addr);
      EXPECT_EQ(r->Command, CmdConnect);
      // The reply echoes the request's port and address.
      EXPECT_EQ(got, bytes({0, 90}) + t.req.substr(2, 6));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), t.err);
      EXPECT_EQ(got, "");
    }
  }
}

TEST(Socks4Server, UsersNeedAnEmptyPassword) {
  auto users = auth::NewAuthenticator({{"alice", "pw"}, {"bob", ""}});
  for (auto [user, code] : {std::pair{"alice", 93}, std::pair{"bob", 90}, std::pair{"eve", 93}}) {
    SCOPED_TRACE(user);
    auto [client, server] = socktest::pair();
    auto fut = socktest::start(serverOn(server, users));
    auto req = request({10, 0, 0, 1}, user);
    send(client, req);
    auto r = fut.get();
    server->Close();
    EXPECT_EQ(readAll(client), bytes({0, code}) + req.substr(2, 6));
    if (code == 90) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->User, user);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrRequestIdentdMismatched()));
    }
  }
}

}  // namespace
}  // namespace korvel::socks4

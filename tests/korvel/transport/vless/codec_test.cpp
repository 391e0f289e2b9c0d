/*
 * Checks a VLESS client first against bytes written out by hand and then against a running V2Ray
 * server. The request tests call the encoder directly, while the connection tests put the client
 * on one end of a socket pair and play the server on the other. The order of calls matters there:
 * the request leaves with the first write, and the response head is stripped by the first read.
 * Packet connections add a two-byte length before each datagram on top of such a connection. The
 * addons test needs protoc on the path, and the tests at the end need v2ray.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/transport/vless/vless.h"
#include "tests/korvel/transport/peer.h"
#include "tests/support/peer_process.h"

namespace korvel::vless {
namespace {

// Exists for its side effects: the comma expression sets up OpenSSL and its random generator
// during static initialisation, before a test body runs. The value itself is not read, hence
// maybe_unused.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using socktest::await;
using socktest::bytes;
using socktest::readAll;
using socktest::readN;
using socktest::send;

// The tests' own requests and the V2Ray configuration both use this id, which is why the server
// accepts them.
const UserID kID = utils::UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811").bytes;
std::string idBytes() { return std::string(kID.begin(), kID.end()); }

std::string str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// The view borrows the string. A literal passed here becomes a temporary that lives to the end of
// the full expression, which is long enough for a write awaited in that same expression but not
// for one that is started and awaited later.
std::span<const std::byte> span(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

Addons vision() {
  Addons a;
  a.set_flow(std::string(XRV));
  return a;
}

struct requestCase {
  std::string name;
  HostPort dst;
  bool udp, mux, flow;
  std::string payload;
  std::string want;  // everything after the version and the user id
};

TEST(VlessRequest, Layouts) {
  std::string name12 = "example.test";
  ASSERT_EQ(name12.size(), 12u);
  // The addons are one protobuf field: tag 0x0a (field 1, length-delimited), length 0x10, and the
  // 16 characters of the flow. That makes 18 bytes, the number written in front of them.
  std::string addons = bytes({0x0a, 0x10}) + std::string(XRV);
  // After the addons length come the command (1 stream, 2 UDP, 3 multiplexed), the port high byte
  // first, the address type (1 IPv4, 2 name, 3 IPv6) and the address. For example 0x1f 0x90 is
  // 8080. A multiplexed request stops at its command, so the payload follows at once.
  std::vector<requestCase> cases = {
      {"IPv4 stream without flow", HostPort(IP::V4(10, 1, 2, 3), 8080), false, false, false, "",
       bytes({0, 1, 0x1f, 0x90, 1, 10, 1, 2, 3})},
      {"a 12-character name on 443", HostPort(name12, 443), false, false, false, "GET",
       bytes({0, 1, 0x01, 0xbb, 2, 12}) + name12 + "GET"},
      {"UDP to IPv6 with the vision flow", HostPort(*IP::Parse("2001:db8::1"), 53), true, false, true, "q",
       bytes({18}) + addons + bytes({2, 0, 53, 3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + "q"},
      {"mapped IPv4 is written as IPv4", HostPort(*IP::Parse("::ffff:1.2.3.4"), 1), false, false, false, "",
       bytes({0, 1, 0, 1, 1, 1, 2, 3, 4})},
      {"multiplexed UDP ends with command 3", HostPort(name12, 443), true, true, false, "x", bytes({0, 3}) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dst = NewDstAddr(c.dst, c.udp);
    // Mux takes precedence over the UDP flag: the last case sets both and expects command 3.
    dst.Mux = c.mux;
    Addons a = vision();
    auto r = EncodeRequest(kID, c.flow ? &a : nullptr, dst, span(c.payload));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(str(*r), bytes({0}) + idBytes() + c.want);
  }
  // The plain IPv4 request is 26 bytes.
  auto r = EncodeRequest(kID, nullptr, NewDstAddr(HostPort(IP::V4(1, 2, 3, 4), 80), false), {});
  // 1 version + 16 id + 1 addons length + 1 command + 2 port + 1 type + 4 address = 26.
  EXPECT_EQ(r->size(), 26u);
}

TEST(VlessRequest, LongNameRefused) {
  auto r = EncodeRequest(kID, nullptr, NewDstAddr(HostPort(std::string(256, 'a'), 80), false), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNameTooLong()));
  // The name's length is sent as one byte, so 255 is the longest that fits.
  EXPECT_TRUE(EncodeRequest(kID, nullptr, NewDstAddr(HostPort(std::string(255, 'a'), 80), false), {}));
}

// The addons equal what protoc's own encoder makes of the same message.
TEST(VlessRequest, AddonsAsProtoc) {
  // The shell's printf turns the octal escapes into the raw bytes 1 and 2, and protoc encodes the
  // text form by the schema in config.proto.
  std::string cmd = "printf 'Flow: \"xtls-rprx-vision\" Seed: \"\\001\\002\"' | protoc --proto_path=" TARVOLEN_SOURCE_DIR
                    " --encode=vexlo.transport.vless.Addons " TARVOLEN_SOURCE_DIR "/korvel/transport/vless/config.proto";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string want;
  char b[256];
  for (size_t n; (n = fread(b, 1, sizeof b, p)) > 0;) want.append(b, n);
  // The status is that of protoc, the last command of the pipeline, so a missing tool or a schema
  // error fails here and not in the comparison.
  ASSERT_EQ(::pclose(p), 0);
  Addons a = vision();
  a.set_seed(std::string("\x01\x02", 2));
  std::string got;
  ASSERT_TRUE(a.SerializeToString(&got));
  EXPECT_EQ(got, want);
  // Ties the hand-written prefix of the layout test to protoc's output: the flow field comes first
  // and takes 18 bytes.
  EXPECT_EQ(got.substr(0, 18), bytes({0x0a, 0x10}) + std::string(XRV));
  Addons back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.flow(), XRV);
}

TEST(VlessConn, RequestGoesWithTheFirstWrite) {
  auto [a, b] = socktest::pair();
  auto c = NewClient(kID, "").newConn(a, NewDstAddr(HostPort(IP::V4(1, 2, 3, 4), 80), false));
  EXPECT_TRUE(c->NeedHandshake());
  EXPECT_FALSE(c->WriterReplaceable());
  // An empty first write still sends the whole header.
  auto r = await(c->Write({}));
  ASSERT_TRUE(r);
  // The count covers the caller's bytes only: 0 here, although the 26-byte header was sent.
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(readN(b, 26), bytes({0}) + idBytes() + bytes({0, 1, 0, 80, 1, 1, 2, 3, 4}));
  EXPECT_FALSE(c->NeedHandshake());
  // Once the header is out, both flags flip, and later writes pass through unchanged.
  EXPECT_TRUE(c->WriterReplaceable());
  r = await(c->Write(span("later")));
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(readN(b, 5), "later");

  // A buffer write carries the header in front of its bytes.
  auto [a2, b2] = socktest::pair();
  auto c2 = NewClient(kID, XRV).newConn(a2, NewDstAddr(HostPort("x.test", 1), false));
  auto bb = buf::NewSize(16);
  bb.Write(span("abc"));
  ASSERT_FALSE(await(c2->WriteBuffer(std::move(bb))));
  // The header with the flow is 1 + 16 + 1 + 18 + 1 + 2 + 1 + 7 = 47 bytes, where the 7 is the
  // length byte and the six letters of "x.test"; the rest is the buffer's own content.
  EXPECT_EQ(readN(b2, 1 + 16 + 1 + 18 + 1 + 2 + 1 + 7 + 3).substr(47), "abc");
}

TEST(VlessConn, FailedRequestSendsNothing) {
  auto [a, b] = socktest::pair();
  // Creating the connection does not report the 300-byte name; the first write does, when it
  // encodes the request.
  auto c = NewClient(kID, "").newConn(a, NewDstAddr(HostPort(std::string(300, 'n'), 80), false));
  auto r = await(c->Write(span("data")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vless: destination name longer than 255 bytes");
  // The request still counts as unsent. Closing a then lets readAll reach the end of the stream
  // and show that not even a part of the header went out.
  EXPECT_TRUE(c->NeedHandshake());
  a->Close();
  EXPECT_EQ(readAll(b), "");
}

TEST(VlessConn, Responses) {
  struct respCase {
    std::string name, response, err;
  };
  std::vector<respCase> cases = {
      {"no addons", bytes({0, 0}), ""},
      {"three addon bytes are skipped", bytes({0, 3, 9, 9, 9}), ""},
      {"version 1", bytes({1, 0}), "unexpected response version"},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.name);
    auto [a, b] = socktest::pair();
    auto c = NewClient(kID, "").newConn(a, NewDstAddr(HostPort(IP::V4(1, 2, 3, 4), 80), false));
    // The response head is a version byte, an addons length and that many addon bytes. It is sent
    // together with the payload, so one read has to strip the head and return only what follows
    // it.
    send(b, rc.response + "payload");
    std::vector<std::byte> out(64);
    auto r = await(c->Read(out));
    if (rc.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(str(std::span(out).first(*r)), "payload");
      EXPECT_TRUE(c->ReaderReplaceable());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), rc.err);
      EXPECT_FALSE(c->ReaderReplaceable());
      // The next read gives the same error, not payload bytes taken as a header.
      auto again = await(c->Read(out));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), rc.err);
      auto bb = buf::NewSize(64);
      EXPECT_EQ(await(c->ReadBuffer(bb)).Text(), rc.err);
    }
  }
}

TEST(VlessPacketConn, Framing) {
  auto [a, b] = socktest::pair();
  auto c = NewClient(kID, "").newConn(a, NewDstAddr(HostPort(IP::V4(9, 9, 9, 9), 53), true));
  // The request carries the UDP command and the destination, while the packet connection adds the
  // lengths. The server expects both, so the two are created for the same address.
  auto pc = NewClient(kID, "").NewPacketConn(c, HostPort(IP::V4(9, 9, 9, 9), 53));
  // A 0-byte datagram: the request with the length 00 00, then an empty write.
  auto w = await(pc->WriteTo({}, HostPort()));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0u);
  // Skipping version and id leaves 11 bytes: no addons, command 2, port 53, the IPv4 address and
  // the length 00 00.
  EXPECT_EQ(readN(b, 26 + 2).substr(17), bytes({0, 2, 0, 53, 1, 9, 9, 9, 9, 0, 0}));
  ASSERT_TRUE(await(pc->WriteTo(span("dns"), HostPort())));
  EXPECT_EQ(readN(b, 5), bytes({0, 3}) + "dns");
  std::string big(70000, 'x');
  // 70000 does not fit the 16-bit length, so the datagram is refused instead of being split.
  auto tooBig = await(pc->WriteTo(span(big), HostPort()));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().Is(ErrPayloadTooLarge()));

  // Reads: a 200-byte datagram into 100 bytes fails and stays readable.
  send(b, bytes({0, 0}) + bytes({0, 200}) + std::string(200, 'y') + bytes({0, 4}) + "next");
  std::vector<std::byte> small(100), large(300);
  // The length has been taken off the stream by the time the buffer proves too small, so it must
  // be remembered; otherwise the next read would take payload bytes for a length.
  auto r = await(pc->ReadFrom(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "short buffer");
  r = await(pc->ReadFrom(large));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->first, 200u);
  // The frames name no sender, so the address reported is the one the packet connection was
  // created with.
  EXPECT_EQ(r->second, HostPort(IP::V4(9, 9, 9, 9), 53));
  EXPECT_EQ(str(std::span(large).first(200)), std::string(200, 'y'));
  auto wr = await(pc->WaitReadFrom());
  ASSERT_FALSE(wr.err) << wr.err.Text();
  EXPECT_EQ(str(wr.data), "next");
  // put is set together with data and is empty when the read fails, as the last check below shows.
  EXPECT_TRUE(static_cast<bool>(wr.put));
  // A payload cut short: an error and nothing handed out.
  send(b, bytes({0, 10}) + "abc");
  b->Close();
  auto cut = await(pc->WaitReadFrom());
  EXPECT_TRUE(cut.err.Is(ErrUnexpectedEOF()));
  EXPECT_TRUE(cut.data.empty());
  EXPECT_FALSE(static_cast<bool>(cut.put));
}

// A V2Ray server with a VLESS inbound and a direct outbound, and echo peers behind it.
class V2RayPeer : public ::testing::Test {
 protected:
  // Starts V2Ray first and then the echo peers. A failed ASSERT here skips the test body but not
  // TearDown, which therefore checks its pointers before closing them.
  void SetUp() override {
    port_ = testsupport::lowFreePort();
    dir_ = ::testing::TempDir() + "vless_v2ray_" + std::to_string(port_);
    std::string cfg = dir_ + ".json";
    // The temporary stream is closed at the end of the statement, so the configuration is complete
    // before the server is started.
    std::ofstream(cfg) << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" << port_
                       << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << utils::UUID{kID}.String()
                       << R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})";
    ASSERT_TRUE(peer_.Start({"v2ray", "-config", cfg}));
    // Without this wait a test could dial before the server has opened its port.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port_));

    auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    tcpEcho_ = *l;
    // The listener is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures would vanish with the temporary lambda at the end of this
    // statement. The same holds for the two coroutines below.
    runtime::Spawn([](net::ListenerPtr l) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        // Accept fails once TearDown closes the listener, which ends this loop.
        if (!c) co_return;
        runtime::Spawn([](net::ConnPtr c) -> net::Task<void> {
          std::vector<std::byte> b(65536);
          for (;;) {
            auto r = co_await c->Read(b);
            if (!r) break;
            if (!co_await c->Write(std::span(b).first(*r))) break;
          }
          c->Close();
        }(*c));
      }
    }(tcpEcho_));
    auto u = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(u);
    udpEcho_ = *u;
    runtime::Spawn([](net::EnhancePacketConnPtr u) -> net::Task<void> {
      std::vector<std::byte> b(65536);
      for (;;) {
        auto r = co_await u->ReadFrom(b);
        if (!r) co_return;
        co_await u->WriteTo(std::span(b).first(r->first), r->second);
      }
    }(udpEcho_));
  }
  void TearDown() override {
    if (tcpEcho_) tcpEcho_->Close();
    if (udpEcho_) udpEcho_->Close();
  }
  // Connects to the V2Ray inbound; the echo peer is named only inside the request.
  net::ConnPtr dial() { return *await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port_)))); }

  int port_ = 0;
  std::string dir_;
  testsupport::PeerProcess peer_;
  net::ListenerPtr tcpEcho_;
  net::EnhancePacketConnPtr udpEcho_;
};

TEST_F(V2RayPeer, StreamRoundTrip) {
  auto c = NewClient(kID, "").newConn(dial(), NewDstAddr(HostPort(IP::V4(127, 0, 0, 1), tcpEcho_->Addr().Port()), false));
  std::string payload(100000, 0);
  // The pattern makes lost or reordered bytes visible, and the size spreads the echo over several
  // reads, as the peer handles at most 65536 bytes at a time.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(await(c->Write(span(payload))));
  net::ConnPtr cc = c;
  EXPECT_EQ(readN(cc, payload.size()), payload);
  EXPECT_TRUE(c->ReaderReplaceable());

  // An unknown user gets nothing back.
  UserID other = kID;
  other[0] ^= 1;
  auto bad = NewClient(other, "").newConn(dial(), NewDstAddr(HostPort(IP::V4(127, 0, 0, 1), tcpEcho_->Addr().Port()), false));
  // The write succeeds even for the unknown id, since the client sends request and data without
  // waiting for an answer. The refusal shows only in the read.
  ASSERT_TRUE(await(bad->Write(span("hello"))));
  std::vector<std::byte> out(16);
  EXPECT_FALSE(await(bad->Read(out)));
}

TEST_F(V2RayPeer, Datagrams) {
  HostPort echo(IP::V4(127, 0, 0, 1), udpEcho_->LocalAddr().Port());
  auto client = NewClient(kID, "");
  auto pc = client.NewPacketConn(client.newConn(dial(), NewDstAddr(echo, true)), echo);
  // V2Ray's own datagram buffer is smaller than 65535: keep to MTU-sized datagrams.
  for (std::string d : {std::string("first"), std::string(1400, 'z'), std::string("1")}) {
    ASSERT_TRUE(await(pc->WriteTo(span(d), HostPort())));
    std::vector<std::byte> out(65536);
    // A datagram can get lost between the server and the echo peer; the deadline turns that into a
    // failed read instead of an endless wait.
    pc->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto r = await(pc->ReadFrom(out));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(str(std::span(out).first(r->first)) == d) << r->first << " bytes back of " << d.size();
    EXPECT_EQ(r->second, echo);
  }
}

}  // namespace
}  // namespace korvel::vless

// The TrustTunnel forms without a network: credentials, the 16-byte address form, the UDP and ICMP framings
// through the packet connections over a recording writer and a scripted body, and how a tunnel end wakes its
// readers on close and on a deadline.
#include <gtest/gtest.h>

#include <thread>

#include "korvel/transport/trusttunnel/conn.h"
#include "korvel/transport/trusttunnel/protocol.h"
#include "tests/support/await.h"

namespace korvel::trusttunnel {
namespace {

using testsupport::await;

// Borrows the text's memory without copying, so the text must outlive the use.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Keeps each Write as a separate entry, so a test can check how many writes were made as well as
// the joined bytes. Writes always succeed in full.
class recordingWriter final : public tunnelWriter {
 public:
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Held just for the append; the coroutine does not suspend while it owns the lock.
    std::lock_guard lk(mu);
    writes.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Task<Error> Flush() override {
    ++flushes;
    co_return Error();
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
  std::mutex mu;
  std::vector<std::string> writes;
  std::atomic<int> flushes{0};
};

// Plays a fixed string as the tunnel's incoming body, then reports EOF. Closing it is recorded in
// a public flag that the tests inspect.
class scriptedBody final : public tunnelBody {
 public:
  explicit scriptedBody(std::string in) : in_(std::move(in)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Checked before the data, so a closed body fails even when bytes are left.
    if (closed) co_return Fail(ErrNetClosing());
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    // At most seven bytes per read, which forces readers to gather headers and payloads over
    // several calls: a frame of 147 bytes needs at least 21.
    size_t n = std::min({b.size(), in_.size() - off_, size_t(7)});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};

 private:
  std::string in_;
  size_t off_ = 0;
};

// A tunnel end whose answer has already arrived: what is sent lands in w, and what is received
// comes from in. Without the setup call a reader would wait, as the close and deadline tests rely
// on.
httpConnPtr endWith(std::shared_ptr<recordingWriter> w, std::string in) {
  auto c = std::make_shared<httpConn>(std::move(w), HostPort(), HostPort());
  c->setup(std::make_shared<scriptedBody>(std::move(in)), Error());
  return c;
}

// Needs at least four characters. Each goes through uint8_t first, since a negative char would
// otherwise spread its sign over the higher bytes: 0x8F would become 0xFFFFFF8F.
uint32_t be32(std::string_view s) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

TEST(TrustTunnelForms, Credentials) {
  EXPECT_EQ(BasicAuthValue("user", "pass"), "Basic dXNlcjpwYXNz");
  struct row {
    std::string header;
    bool ok;
    std::string user, password;
  };
  // The scheme matches in any letter case, and empty credentials are valid as long as the colon is
  // there. Bad base64, a missing colon or another scheme yields no result.
  const row rows[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      // Only the first ":" splits: a password may hold more.
      {BasicAuthValue("u", "a:b"), true, "u", "a:b"},
      {BasicAuthValue("", ""), true, "", ""},
      {"Basic dXNlcnBhc3M=", false, "", ""},  // "userpass": no ":"
      {"Basic ", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic dXNlcjpwYXNz!", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& r : rows) {
    auto got = parseBasicAuth(r.header);
    ASSERT_EQ(bool(got), r.ok) << r.header;
    // A refused header has no credentials to compare.
    if (!got) continue;
    EXPECT_EQ(got->User, r.user) << r.header;
    EXPECT_EQ(got->Password, r.password) << r.header;
  }
  EXPECT_TRUE(PasswordEqual("secret", "secret"));
  EXPECT_TRUE(PasswordEqual("", ""));
  // Differences in the last character, in length and against an empty password are tried
  // separately.
  EXPECT_FALSE(PasswordEqual("secret", "secreT"));
  EXPECT_FALSE(PasswordEqual("secret", "secret2"));
  EXPECT_FALSE(PasswordEqual("", "x"));
  EXPECT_EQ(TCPUserAgent(), "windows korvel/1.10.0");
}

TEST(TrustTunnelForms, SixteenByteAddresses) {
  struct row {
    std::string ip;
    std::string wire;  // hex
    std::string back;
  };
  // IPv4 takes the last four bytes behind twelve zeros. The IPv6 loopback has the same twelve
  // zeros and must still come back as IPv6, while all zeros reads as IPv4.
  const row rows[] = {
      {"0.0.0.0", "00000000000000000000000000000000", "0.0.0.0"},
      {"10.0.0.1", "0000000000000000000000000a000001", "10.0.0.1"},
      {"::1", "00000000000000000000000000000001", "::1"},
      {"2001:db8::5", "20010db8000000000000000000000005", "2001:db8::5"},
      // A mapped address travels as IPv6.
      {"::ffff:10.0.0.1", "00000000000000000000ffff0a000001", "::ffff:10.0.0.1"},
  };
  for (const auto& r : rows) {
    auto ip = IP::Parse(r.ip);
    ASSERT_TRUE(ip) << r.ip;
    auto b = buildPaddingIP(*ip);
    std::string hex;
    for (uint8_t c : b) {
      static constexpr char d[] = "0123456789abcdef";
      // High half first, so the byte 0x0a becomes "0a".
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    EXPECT_EQ(hex, r.wire) << r.ip;
    auto back = parse16BytesIP(b);
    EXPECT_EQ(back.String(), r.back) << r.ip;
    // Only IPv6 text contains a colon, so the input itself tells which family to expect.
    EXPECT_EQ(back.Is6(), r.ip.find(':') != std::string::npos) << r.ip;
  }
}

TEST(TrustTunnelForms, UDPFramesBothWays) {
  const std::string payload(100, 'p');
  const HostPort dns(IP::V4(10, 0, 0, 1), 53);

  // Client to server: 4 + 16 + 2 + 16 + 2 + 1 + 6 + 100 bytes, the length counting all after itself.
  auto w = std::make_shared<recordingWriter>();
  clientPacketConn client(endWith(w, ""));
  ASSERT_TRUE(await(client.WriteTo(bytes(payload), dns)));
  auto frame = w->all();
  ASSERT_EQ(frame.size(), 147u);
  // 147 bytes less the four of the length field.
  EXPECT_EQ(be32(frame), 143u);
  // The name starts at 4 + 16 + 2 + 16 + 2 + 1 = 41, after its own length byte, and its six bytes
  // put the payload at 47.
  EXPECT_EQ(frame.substr(41, 6), "korvel");
  EXPECT_EQ(frame.substr(47), payload);
  EXPECT_GE(w->flushes.load(), 1);

  // The server reads it back, name skipped.
  auto sw = std::make_shared<recordingWriter>();
  // The same frame twice: the second read succeeds only if the first consumed exactly one.
  serverPacketConn server(endWith(sw, frame + frame));
  std::vector<std::byte> in(16384);
  for (int i = 0; i < 2; ++i) {
    auto got = await(server.ReadFrom(in));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first, payload.size());
    EXPECT_EQ(got->second, dns);
  }

  // Server to client: 136 after the length, the source in front.
  ASSERT_TRUE(await(server.WriteTo(bytes(payload), dns)));
  auto reply = sw->all();
  // Replies carry no name and no name length: 4 + 16 + 2 + 16 + 2 + 100 = 140.
  ASSERT_EQ(reply.size(), 140u);
  EXPECT_EQ(be32(reply), 136u);
  clientPacketConn back(endWith(std::make_shared<recordingWriter>(), reply));
  auto got = await(back.ReadFrom(in));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->first, payload.size());
  EXPECT_EQ(got->second, dns);

  // A length below the header's own is refused; so is a client frame shorter than its name.
  std::string bad = reply;
  // Two addresses and two ports take 36 bytes, so 35 is one too few. The length is below 256, so
  // changing its lowest byte is enough.
  bad[3] = 35;
  clientPacketConn refused(endWith(std::make_shared<recordingWriter>(), bad));
  auto r = await(refused.ReadFrom(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid udp length: 35");
  std::string shortName = frame;
  // 37 is the 36 address bytes plus the name's length byte. Five more cannot hold the six-byte
  // name, so 42 is refused although it exceeds the fixed part.
  shortName[3] = char(37 + 5);
  serverPacketConn refusedServer(endWith(std::make_shared<recordingWriter>(), shortName));
  r = await(refusedServer.ReadFrom(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid udp length: 42");

  // A payload larger than the reader's buffer is a short buffer, not a truncated datagram.
  clientPacketConn small(endWith(std::make_shared<recordingWriter>(), reply));
  // Ten bytes for a payload of 100.
  std::vector<std::byte> tiny(10);
  r = await(small.ReadFrom(tiny));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "short buffer");

  // Only addresses can be written.
  auto named = await(client.WriteTo(bytes(payload), HostPort("dns.test", 53)));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Text(), "only support IP");
  auto namedBack = await(server.WriteTo(bytes(payload), HostPort("dns.test", 53)));
  ASSERT_FALSE(namedBack);
  EXPECT_EQ(namedBack.error().Text(), "only support IP");
}

TEST(TrustTunnelForms, FrontHeadroomMakesOneWrite) {
  const std::string payload(20, 'x');
  const HostPort to(IP::V4(127, 0, 0, 1), 5353);
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "with headroom" : "without");
    auto w = std::make_shared<recordingWriter>();
    clientPacketConn c(endWith(w, ""));
    // The largest client header: 41 bytes up to the name plus a name of 255.
    EXPECT_EQ(c.FrontHeadroom(), 296u);
    auto b = buf::NewSize(512);
    // Leaves 64 free bytes in front of the payload, or none. That is less than the 296 asked for,
    // yet enough for the 47 this header takes.
    b.Resize(room ? 64 : 0, 0);
    b.Write(bytes(payload));
    ASSERT_FALSE(await(c.WritePacket(std::move(b), to)));
    // With room, the header goes in front of the payload and both leave together; without it, they
    // are written one after the other. The bytes on the wire are the same.
    EXPECT_EQ(w->writes.size(), room ? 1u : 2u);
    EXPECT_EQ(w->all().size(), 47u + payload.size());
    EXPECT_EQ(w->all().substr(47), payload);
  }
  serverPacketConn s(endWith(std::make_shared<recordingWriter>(), ""));
  // Four bytes of length and the 36 of addresses and ports; replies have no name to allow for.
  EXPECT_EQ(s.FrontHeadroom(), 40u);
}

TEST(TrustTunnelForms, IcmpMessages) {
  // The fields have different values, so two that were swapped on the way would show.
  IcmpRequest req{7, IP::V4(10, 0, 0, 1), 3, 64, 56};
  auto w = std::make_shared<recordingWriter>();
  IcmpConn client(endWith(w, ""));
  ASSERT_FALSE(await(client.WritePing(req)));
  auto sent = w->all();
  ASSERT_EQ(sent.size(), 23u);
  // Feeds the client's bytes to the other end unchanged, so writer and reader must agree on the
  // layout.
  IcmpConn server(endWith(std::make_shared<recordingWriter>(), sent));
  auto got = await(server.ReadPingRequest());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Identifier, 7);
  EXPECT_EQ(got->Destination, req.Destination);
  EXPECT_EQ(got->Sequence, 3);
  EXPECT_EQ(got->TTL, 64);
  EXPECT_EQ(got->DataSize, 56);

  auto rw = std::make_shared<recordingWriter>();
  IcmpConn serverOut(endWith(rw, ""));
  // Sequence and type differ here, so exchanging them would fail the checks below.
  ASSERT_FALSE(await(serverOut.WritePingResponse({7, *IP::Parse("2001:db8::1"), 0, 0, 3})));
  ASSERT_EQ(rw->all().size(), 22u);
  IcmpConn clientIn(endWith(std::make_shared<recordingWriter>(), rw->all()));
  auto reply = await(clientIn.ReadPing());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Source.String(), "2001:db8::1");
  EXPECT_EQ(reply->Sequence, 3);
  EXPECT_EQ(reply->Type, 0);
}

TEST(TrustTunnelForms, CloseBeforeTheAnswerWakesTheReaderAndDropsALateBody) {
  // No setup call, so the answer is still outstanding and a read has to wait for it.
  auto c = std::make_shared<httpConn>(std::make_shared<recordingWriter>(), HostPort(), HostPort());
  int closes = 0;
  // Counts how often the tunnel reports its end, which must be once however often it is closed.
  c->setCloseFn([&] { ++closes; });
  tcpConn t(c);
  std::vector<std::byte> b(16);
  auto reading = testsupport::start(t.Read(b));
  // Still pending after 100 ms: the read is waiting, so it is the close that ends it.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(c->Close());
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "use of closed network connection");
  // The answer arrives afterwards: its body is closed, not kept.
  auto late = std::make_shared<scriptedBody>("data");
  // Nobody is left to read this body, so unless setup closes it, it would stay open.
  c->setup(late, Error());
  EXPECT_TRUE(late->closed.load());
  // Writes fail the same way, and the count is given back once.
  auto wr = await(t.Write(bytes("x")));
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().Text(), "use of closed network connection");
  // A second close must not run the callback again.
  c->Close();
  EXPECT_EQ(closes, 1);
}

TEST(TrustTunnelForms, DeadlinesCloseTheTunnel) {
  {
    auto body = std::make_shared<scriptedBody>("");
    auto c = std::make_shared<httpConn>(std::make_shared<recordingWriter>(), HostPort(), HostPort());
    c->setup(body, Error());
    tcpConn t(c);
    // A deadline already past closes the tunnel before the call returns, which is why the body can
    // be checked straight away.
    EXPECT_FALSE(t.SetReadDeadline(net::Clock::now() - std::chrono::seconds(1)));
    EXPECT_TRUE(body->closed.load());
    std::vector<std::byte> b(4);
    EXPECT_FALSE(await(t.Read(b)));
  }
  {
    // A deadline ahead closes when it passes; the zero time clears an earlier one.
    auto c = std::make_shared<httpConn>(std::make_shared<recordingWriter>(), HostPort(), HostPort());
    tcpConn t(c);
    // Any deadline closes the whole tunnel, so this write deadline would end the read below too if
    // it were not cleared.
    t.SetWriteDeadline(net::Clock::now() + std::chrono::milliseconds(50));
    t.SetDeadline(net::Deadline{});
    std::vector<std::byte> b(4);
    auto reading = testsupport::start(t.Read(b));
    // 300 ms is well past the 50 ms deadline that was cleared, so a read still waiting shows the
    // old timer no longer acts.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    t.SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
    // The long limit allows for a slow machine; the wake-up itself is due after about 50 ms.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "use of closed network connection");
  }
}

}  // namespace
}  // namespace korvel::trusttunnel

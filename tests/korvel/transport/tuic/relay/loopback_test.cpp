// Own clients of both versions to own server over QUIC on loopback: relayed streams and UDP in both relay modes, the
// authentication's failure and time-out, and the order of a stream that comes before the Authenticate.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/connection.h"
#include "korvel/transport/tuic/server.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"

namespace korvel::tuic {
namespace {

using namespace std::chrono_literals;
using testsupport::await;

// The only version 5 user the server knows. Fixture registers its raw bytes with the password
// "secret", and the tests compare its text form with the user name the handlers were given.
const utils::UUID kUser = utils::UUIDMap("5e0b2a51-7c36-4f4e-9a0d-3f1b8c2d4e6f");

// Filled by the handlers in the server's tasks and read from the test's thread, so take mu before
// touching the vectors. The counter is atomic and can be read without it.
struct Seen {
  std::mutex mu;
  std::vector<std::string> users;
  std::vector<UDPSource> sources;
  std::vector<std::string> keys;     // the kernel's flow key of each packet
  std::vector<HostPort> senders;     // each packet's LocalAddr
  std::atomic<int> relayed{0};
};

// A server whose streams echo and whose UDP payloads come back reversed, from the address they were sent to.
struct Fixture {
  std::shared_ptr<Server> server;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Sets up one server for both protocol versions on one port: Users serves version 5, Tokens
  // version 4. Only the time-out test passes a shorter authTimeout.
  explicit Fixture(std::chrono::milliseconds authTimeout = 10s) {
    ServerOption o;
    o.Tls.certificate = quic::testlink::PairOf(quic::testlink::cert());
    o.Tls.alpn = {"h3"};
    o.AuthenticationTimeout = authTimeout;
    o.Users[kUser.bytes] = "secret";
    o.Tokens = {v4::GenTKN("tok-a"), v4::GenTKN("tok-b")};
    // The handlers capture this local shared pointer by value instead of the fixture, so a handler
    // task that outlives the fixture still has a record to write to.
    auto seen = this->seen;
    // A version 4 client without fast open waits for this handler's result, so the handler must
    // return for the dial to finish. That is why the echo loop runs in a task of its own, while
    // the special host names choose a refusal, a delay or an early write.
    o.HandleTcp = [seen](net::ConnPtr c, v5::Bytes dst, std::string user) -> net::Task<Error> {
      // Byte 0 is the address type. For type 3 the name lies between a length byte and a two-byte
      // port, so "slow.test" takes 1 + 1 + 9 + 2 = 13 bytes. Other types give an empty host, which
      // matches none of the special names and is echoed.
      std::string host = dst.size() > 4 && dst[0] == 3 ? std::string(dst.begin() + 2, dst.end() - 2) : "";
      if (host == "refuse.test") co_return Error("refused");
      // Holds the version 4 Response back for longer than any request time-out of the tests.
      if (host == "slow.test") co_await Sleep(3s);
      // A relay that writes at once, racing the handler's answer.
      if (host == "eager.test") {
        // The connection is passed as an argument, not captured. Arguments are copied into the
        // coroutine's frame, while captures would die with the temporary lambda at the end of this
        // statement, before the task is done.
        runtime::Spawn([](net::ConnPtr c) -> net::Task<void> {
          co_await c->Write(std::as_bytes(std::span(std::string_view("early"))));
        }(c));
        co_return Error();
      }
      {
        std::lock_guard lk(seen->mu);
        seen->users.push_back(user);
      }
      // Counts echoed streams only, since refused and eager ones have returned by now. The
      // authentication tests rely on it staying 0 when nothing may be relayed.
      ++seen->relayed;
      runtime::Spawn([](net::ConnPtr c) -> net::Task<void> {
        // Smaller than the large test messages, so 200000 bytes take at least 13 rounds, each
        // piece written back before the next read.
        std::vector<std::byte> buf(16384);
        for (;;) {
          auto r = co_await c->Read(buf);
          if (!r) break;
          if (!co_await c->Write(std::span(buf).first(*r))) break;
        }
        c->Close();
      }(c));
      co_return Error();
    };
    // Sources, keys and senders grow together under one lock, so one index means the same packet
    // in all three. The users list is shared with HandleTcp and lines up with them only where no
    // stream was relayed.
    o.HandleUdp = [seen](v5::Bytes dst, constant::UDPPacketPtr p, UDPSource source, std::string user) -> net::Task<Error> {
      {
        std::lock_guard lk(seen->mu);
        seen->users.push_back(user);
        seen->sources.push_back(source);
        seen->keys.push_back(constant::NewPacketAdapter(p, std::make_shared<constant::Metadata>())->Key());
        seen->senders.push_back(p->LocalAddr());
      }
      // Reversing the payload tells a reply made here from a request that was merely bounced back.
      std::vector<std::byte> back(p->Data().rbegin(), p->Data().rend());
      // Reads the destination as IPv4: the type at 0, the address at 1 to 4, the port at 5 and 6
      // with the high byte first. Port 53 arrives as 0, 53 and gives 0 << 8 | 53. UDP tests
      // therefore have to send to IPv4 addresses.
      HostPort from(IP::FromBytes(dst.data() + 1, 4), uint16_t(dst[5] << 8 | dst[6]));
      auto w = co_await p->WriteBack(back, from);
      co_return w ? Error() : w.error();
    };
    // Port 0 lets the system choose a free port, which Dial then learns from the server's Addr().
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    EXPECT_TRUE(pc);
    auto s = Server::NewServer(std::move(o), *pc);
    EXPECT_TRUE(s) << s.error().Text();
    server = *s;
    // The task holds its own reference to the server, which stays alive until Serve returns even
    // if the fixture has gone by then.
    runtime::Spawn([](std::shared_ptr<Server> s) -> net::Task<void> { co_await s->Serve(); }(server));
  }
  // Closes the server, then polls for up to 400 * 10 ms = 4 s until nothing is live. When that
  // runs out it goes on without failing the test.
  ~Fixture() {
    server->Close();
    for (int i = 0; i < 400 && server->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  v5::DialFunc Dial() {
    HostPort addr = server->Addr();
    // Every call binds a new socket, so each connection has a local address of its own. The
    // address is a capture of a coroutine lambda, so the returned function must live until the
    // dial is done; in await(f.Dial()(...)) the temporary lasts to the end of the full expression.
    return [addr](ContextPtr) -> net::Task<Result<quic::QuicConnPtr>> {
      auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
      if (!pc) co_return Fail(pc.error());
      quic::ClientTLS t;
      // Trusts the very certificate the fixture's server presents, and the ALPN below has to match
      // the server's for the handshake to succeed.
      t.config = quic::testlink::Trusting(quic::testlink::cert());
      t.alpn = {"h3"};
      quic::Config cfg;
      cfg.enableDatagrams = true;
      co_return co_await quic::QuicConn::Dial(*pc, addr, t, cfg);
    };
  }
};

// Packet associations are opened with an empty host and port 0, because each WriteTo names its own
// destination.
constant::Metadata dest(const std::string& host, uint16_t port) {
  constant::Metadata m;
  m.Host = host;
  m.DstPort = port;
  return m;
}

// Takes the message by value so that it lives in the coroutine's frame across the awaits. It reads
// back exactly as many bytes as it wrote, so a short echo ends in an error or a wait, not in a
// partial result.
net::Task<Result<std::string>> echoOnce(net::ConnPtr c, std::string msg) {
  auto w = co_await c->Write(std::as_bytes(std::span(msg)));
  if (!w) co_return Fail(w.error());
  std::string got(msg.size(), '\0');
  if (auto e = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(got)))) co_return Fail(e);
  co_return got;
}

TEST(TuicV5Loopback, StreamRelayedAsTheUser) {
  Fixture f;
  v5::ClientOption opt;
  opt.Uuid = kUser;
  opt.Password = "secret";
  auto client = v5::NewClient(opt, false, f.Dial());
  auto c = await(client->DialContext(Context::Background(), dest("example.test", 80)));
  ASSERT_TRUE(c) << c.error().Text();
  std::string big(200000, 'z');
  auto got = await(echoOnce(*c, big));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, big);
  EXPECT_EQ(client->OpenStreams(), 1);
  (*c)->Close();
  // Declared after the fixture and so released before its destructor runs; handlers still
  // finishing during the shutdown can then take the lock.
  std::lock_guard lk(f.seen->mu);
  ASSERT_EQ(f.seen->users.size(), 1u);
  EXPECT_EQ(f.seen->users[0], kUser.String());
}

// However a connection ends, the next request dials a new one, and the associations on the old one end.
TEST(TuicLoopback, EndedConnectionIsReplaced) {
  Fixture f;
  // Generic because the two versions' clients are unrelated types. A failed ASSERT leaves only
  // this lambda, so the version 4 check runs even if version 5 failed.
  auto check = [](auto client) {
    auto pc = await(client->ListenPacket(Context::Background(), dest("", 0)));
    ASSERT_TRUE(pc) << pc.error().Text();
    auto first = client->Conn();
    ASSERT_TRUE(first);
    first->CloseWithError(0, "");
    std::vector<std::byte> buf(16);
    // The 30 s limit only keeps a hung read from blocking the test. Its error would be a time-out,
    // which the check on Timeout() below tells apart from the association's real end.
    auto r = await(WithTimeout((*pc)->ReadFrom(buf), 30s));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Timeout()) << "the read ends with the association";
    auto c = await(client->DialContext(Context::Background(), dest("example.test", 80)));
    ASSERT_TRUE(c) << c.error().Text();
    auto got = await(echoOnce(*c, "again"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_NE(client->Conn(), first);
    (*c)->Close();
  };
  v5::ClientOption o5;
  o5.Uuid = kUser;
  o5.Password = "secret";
  // Clients that open associations are built with true in these tests, stream-only ones with
  // false. With true, DialContext works as well, and check uses both.
  check(v5::NewClient(o5, true, f.Dial()));
  v4::ClientOption o4;
  o4.Token = v4::GenTKN("tok-a");
  check(v4::NewClient(o4, true, f.Dial()));
}

TEST(TuicV5Loopback, UdpBothModes) {
  for (UdpRelayMode mode : {UdpRelayModeNative, UdpRelayModeQuic}) {
    // A new fixture for each mode starts with an empty record, which the exact count of sources
    // below depends on.
    Fixture f;
    v5::ClientOption opt;
    opt.Uuid = kUser;
    opt.Password = "secret";
    opt.UdpRelayMode = mode;
    auto client = v5::NewClient(opt, true, f.Dial());
    auto pc = await(client->ListenPacket(Context::Background(), dest("", 0)));
    ASSERT_TRUE(pc) << pc.error().Text();
    HostPort to(*IP::Parse("10.9.8.7"), 53);
    // 2500 bytes are more than one datagram takes, as version 4 refuses even 1374 further down, so
    // native mode has to split and rejoin this payload.
    for (size_t n : {size_t(5), size_t(2500)}) {
      std::vector<std::byte> payload(n);
      // The value wraps at 256, so i = 20 gives 260 - 256 = 4. As 13 is odd, the pattern repeats
      // only every 256 bytes, and lost or swapped pieces show up in the comparison.
      for (size_t i = 0; i < n; ++i) payload[i] = std::byte(i * 13);
      auto w = await((*pc)->WriteTo(payload, to));
      ASSERT_TRUE(w) << w.error().Text();
      std::vector<std::byte> buf(4000);
      auto r = await(WithTimeout((*pc)->ReadFrom(buf), 30s));
      ASSERT_TRUE(r) << int(mode) << " " << n << ": " << r.error().Text();
      EXPECT_EQ(r->second, to);
      std::vector<std::byte> want(payload.rbegin(), payload.rend());
      EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + r->first), want) << int(mode) << " " << n;
    }
    // A second association on the same connection is a flow of its own.
    auto pc2 = await(client->ListenPacket(Context::Background(), dest("", 0)));
    ASSERT_TRUE(pc2) << pc2.error().Text();
    std::vector<std::byte> one(1, std::byte{9});
    ASSERT_TRUE(await((*pc2)->WriteTo(one, to)));
    std::vector<std::byte> buf(16);
    ASSERT_TRUE(await(WithTimeout((*pc2)->ReadFrom(buf), 30s)));
    const HostPort peer = client->Conn()->LocalAddr();
    (*pc)->Close();
    (*pc2)->Close();
    std::lock_guard lk(f.seen->mu);
    // Two payloads from the first association and one from the second. A split payload must reach
    // the handler as one packet, or the count would be higher.
    ASSERT_EQ(f.seen->sources.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const UDPSource& s = f.seen->sources[i];
      EXPECT_EQ(s.Network, "tuic");
      // Over the QUIC peer's own address, which the packet gives as its sender; the name keys the flow.
      EXPECT_EQ(s.Addr, peer);
      EXPECT_EQ(f.seen->senders[i], peer);
      EXPECT_EQ(f.seen->keys[i], s.Name);
    }
    // tuic-<the connection's random UUID>-<association id>
    const std::string& src = f.seen->sources[0].Name;
    ASSERT_GT(src.size(), 43u);
    // The prefix fills offsets 0 to 4, the UUID's 36 characters 5 to 40, the dash stands at 41 and
    // the id's digits start at 42.
    EXPECT_TRUE(src.starts_with("tuic-")) << src;
    EXPECT_EQ(src[41], '-');
    // Holds only if those 36 characters are exactly the form in which String() prints a UUID.
    EXPECT_EQ(utils::UUIDMap(src.substr(5, 36)).String(), src.substr(5, 36));
    EXPECT_NE(src.substr(5, 36), kUser.String());
    EXPECT_TRUE(std::all_of(src.begin() + 42, src.end(), ::isdigit)) << src;
    EXPECT_EQ(f.seen->sources[1].Name, src);
    const std::string& other = f.seen->sources[2].Name;
    EXPECT_EQ(other.substr(0, 42), src.substr(0, 42)) << "one connection, one random UUID";
    EXPECT_NE(other, src);
    EXPECT_EQ(f.seen->users[0], kUser.String());
  }
}

TEST(TuicV5Loopback, AuthenticationFailure) {
  {
    Fixture f;
    v5::ClientOption opt;
    opt.Uuid = kUser;
    opt.Password = "wrong";
    auto client = v5::NewClient(opt, false, f.Dial());
    auto c = await(client->DialContext(Context::Background(), dest("example.test", 80)));
    // The dial succeeds despite the wrong password, because version 5 does not wait for an answer.
    // The refusal shows only when the server closes the connection.
    ASSERT_TRUE(c);
    auto conn = client->Conn();
    ASSERT_TRUE(conn);
    // Done() yields the error the connection ended with, wrapped in a Result so that WithTimeout
    // can report its own failure. A true result thus means that the connection ended in time, not
    // that it ended without an error.
    auto why = await(WithTimeout([](quic::QuicConnPtr c) -> net::Task<Result<Error>> { co_return co_await c->Done(); }(conn), 30s));
    ASSERT_TRUE(why);
    EXPECT_EQ(conn->Info().code, 0xFFFFFFF1u);
    EXPECT_EQ(conn->Info().reason, "AuthenticationFailed");
    EXPECT_EQ(f.seen->relayed.load(), 0);
  }
}

TEST(TuicV5Loopback, AuthenticationTimeout) {
  {
    // A client that never authenticates: its stream waits and is never relayed.
    Fixture f(1s);
    // Dials the bare connection, since a version 5 client would authenticate by itself.
    auto dial = f.Dial();
    auto conn = await(dial(Context::Background()));
    ASSERT_TRUE(conn);
    auto s = (*conn)->OpenStream();
    ASSERT_TRUE(s);
    v5::Bytes b;
    v5::Connect{{v5::VER, v5::ConnectType}, v5::NewAddressAddrPort(*IP::Parse("1.1.1.1"), 80)}.WriteTo(b);
    ASSERT_TRUE(await((*s)->Write(std::as_bytes(std::span(b)))));
    auto rd = testsupport::start([](quic::StreamPtr s) -> net::Task<Result<size_t>> {
      std::vector<std::byte> buf(16);
      co_return co_await s->Read(buf);
    }(*s));
    auto why = await(WithTimeout([](quic::QuicConnPtr c) -> net::Task<Result<Error>> { co_return co_await c->Done(); }(*conn), 30s));
    ASSERT_TRUE(why);
    EXPECT_EQ((*conn)->Info().code, 0xFFFFFFF2u);
    EXPECT_EQ((*conn)->Info().reason, "AuthenticationTimeout");
    EXPECT_EQ(f.seen->relayed.load(), 0);
  }
}

TEST(TuicV5Loopback, StreamLimitAndClose) {
  Fixture f;
  v5::ClientOption opt;
  opt.Uuid = kUser;
  opt.Password = "secret";
  opt.MaxOpenStreams = 90;
  auto client = v5::NewClient(opt, false, f.Dial());
  std::vector<net::ConnPtr> open;
  // The limit is exclusive: with MaxOpenStreams at 90, 89 dials succeed and the next is refused.
  // The connections are kept in a vector so that their streams stay open and counted.
  for (int i = 0; i < 89; ++i) {
    auto c = await(client->DialContext(Context::Background(), dest("example.test", 80)));
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    open.push_back(*c);
  }
  auto full = await(client->DialContext(Context::Background(), dest("example.test", 80)));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrTooManyOpenStreams()));
  EXPECT_EQ(full.error().Text(), "tuic: too many open streams");
  // The refused dial must not leave the count raised, or the client would lose room for good.
  EXPECT_EQ(client->OpenStreams(), 89);
  for (auto& c : open) c->Close();

  // A client with a connection and nothing open closes it at once.
  opt.MaxOpenStreams = 1;
  auto idle = v5::NewClient(opt, false, f.Dial());
  // With a limit of 1 even the first dial is refused, but only after the connection is up. That
  // yields the connected client with no streams that the rest of the test needs.
  ASSERT_FALSE(await(idle->DialContext(Context::Background(), dest("example.test", 80))));
  auto conn = idle->Conn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(idle->OpenStreams(), 0);
  idle->Close();
  EXPECT_EQ(conn->Info().code, 0xFFFFFFF0u);
  EXPECT_EQ(conn->Info().reason, "tuic: client closed");
  EXPECT_FALSE(idle->Conn());
}

// The stream adaptor: later closes repeat the first's result, the close callback runs once, and writes after the
// close fail.
TEST(TuicStreamConn, CloseOnce) {
  Fixture f;
  auto conn = await(f.Dial()(Context::Background()));
  ASSERT_TRUE(conn);
  auto s = (*conn)->OpenStream();
  ASSERT_TRUE(s);
  std::atomic<int> deferred{0};
  // The callback refers to the counter on the stack, which is declared before the adaptor and
  // therefore outlives it.
  auto sc = NewQuicStreamConn(*s, (*conn)->LocalAddr(), (*conn)->RemoteAddr(), [&] { ++deferred; });
  EXPECT_EQ(sc->RemoteAddr(), (*conn)->RemoteAddr());
  ASSERT_TRUE(await(sc->Write(std::as_bytes(std::span(std::string_view("x"))))));
  Error first = sc->Close();
  EXPECT_EQ(sc->Close(), first);
  EXPECT_EQ(sc->Close(), first);
  EXPECT_EQ(deferred.load(), 1);
  EXPECT_FALSE(await(sc->Write(std::as_bytes(std::span(std::string_view("y"))))));
  (*conn)->CloseWithError(0, "");
}

// A stream that comes before the Authenticate waits for it and is then relayed; datagrams that are empty or of
// no served version change nothing.
TEST(TuicV5Loopback, StreamBeforeAuthenticateAndStrayDatagrams) {
  Fixture f;
  auto conn = await(f.Dial()(Context::Background()));
  ASSERT_TRUE(conn);
  for (v5::Bytes d : {v5::Bytes{}, v5::Bytes{3, 0}, v5::Bytes{7, 1, 2}}) {
    // SendDatagram returns an Error, so false means it was sent. Whether the server took offence
    // is seen only at the end, from Err().
    EXPECT_FALSE((*conn)->SendDatagram(d)) << d.size();
  }
  auto s = (*conn)->OpenStream();
  ASSERT_TRUE(s);
  v5::Bytes b;
  v5::Connect{{v5::VER, v5::ConnectType}, v5::NewAddressAddrPort(*IP::Parse("1.1.1.1"), 80)}.WriteTo(b);
  // The payload travels right behind the Connect, ahead of any authentication, so the server has
  // to hold it back without losing it for the echo to match.
  b.insert(b.end(), {'p', 'i', 'n', 'g'});
  ASSERT_TRUE(await((*s)->Write(std::as_bytes(std::span(b)))));
  EXPECT_EQ(f.seen->relayed.load(), 0);

  // The token is made from the live connection as well as the user and password, so it can be
  // computed only after the dial.
  auto tok = v5::GenToken(**conn, kUser, "secret");
  ASSERT_TRUE(tok);
  v5::Authenticate a;
  a.UUID = kUser.bytes;
  a.TOKEN = *tok;
  v5::Bytes ab;
  a.WriteTo(ab);
  // The Authenticate goes on a one-way stream of its own, leaving the waiting request stream
  // untouched.
  auto u = (*conn)->OpenUniStream();
  ASSERT_TRUE(u);
  ASSERT_TRUE(await((*u)->Write(std::as_bytes(std::span(ab)))));
  (*u)->Close();
  std::string got(4, '\0');
  auto e = await(WithTimeout([](quic::StreamPtr s, std::string* got) -> net::Task<Result<bool>> {
    if (auto e = co_await net::ReadFull(*s, std::as_writable_bytes(std::span(*got)))) co_return Fail(e);
    co_return true;
  }(*s, &got), 30s));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(f.seen->relayed.load(), 1);
  EXPECT_FALSE((*conn)->Err()) << "the stray datagrams did not end the connection";
  (*conn)->CloseWithError(0, "");
}

// Version 4 on the same port: either configured token works, a third is refused; a failed connect is answered
// with REP 0xFF; UDP in both modes.
TEST(TuicV4Loopback, TokensResponsesAndUdp) {
  Fixture f;
  for (const char* tok : {"tok-a", "tok-b"}) {
    v4::ClientOption opt;
    opt.Token = v4::GenTKN(tok);
    auto client = v4::NewClient(opt, false, f.Dial());
    auto c = await(client->DialContext(Context::Background(), dest("example.test", 80)));
    ASSERT_TRUE(c) << tok << ": " << c.error().Text();
    auto got = await(echoOnce(*c, std::string(70000, 'v')));
    ASSERT_TRUE(got) << tok << ": " << got.error().Text();
    EXPECT_EQ(got->size(), 70000u);
    auto refused = await(client->DialContext(Context::Background(), dest("refuse.test", 80)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "connect failed");
  }
  {
    v4::ClientOption opt;
    opt.Token = v4::GenTKN("tok-c");
    // Without fast open the dial would wait for the Response and fail here. With it the dial
    // returns, and the refusal can be observed on the connection itself.
    opt.FastOpen = true;
    auto client = v4::NewClient(opt, false, f.Dial());
    auto c = await(client->DialContext(Context::Background(), dest("example.test", 80)));
    ASSERT_TRUE(c) << "fast open returns before the answer";
    auto conn = client->Conn();
    auto why = await(WithTimeout([](quic::QuicConnPtr c) -> net::Task<Result<Error>> { co_return co_await c->Done(); }(conn), 30s));
    ASSERT_TRUE(why);
    EXPECT_EQ(conn->Info().code, 0xFFFFFFF1u);
    EXPECT_EQ(conn->Info().reason, "AuthenticationFailed");
  }
  {
    // The relay's first bytes wait for the Response, whatever the relay does at once.
    v4::ClientOption opt;
    opt.Token = v4::GenTKN("tok-a");
    auto client = v4::NewClient(opt, false, f.Dial());
    // This dial waits for the Response, so relay bytes sent ahead of it would be read in its place
    // and the dial or the comparison would fail.
    auto c = await(client->DialContext(Context::Background(), dest("eager.test", 80)));
    ASSERT_TRUE(c) << c.error().Text();
    std::string got(5, '\0');
    ASSERT_FALSE(await(net::ReadFull(**c, std::as_writable_bytes(std::span(got)))));
    EXPECT_EQ(got, "early");
  }
  {
    // No Response within the request time-out: the dial fails, or with fast open the first read.
    v4::ClientOption opt;
    opt.Token = v4::GenTKN("tok-a");
    // Far below the 3 s the handler sleeps for this host, so the Response cannot arrive in time.
    opt.RequestTimeout = 300ms;
    auto client = v4::NewClient(opt, false, f.Dial());
    auto c = await(client->DialContext(Context::Background(), dest("slow.test", 80)));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Timeout()) << c.error().Text();
    opt.FastOpen = true;
    auto fast = v4::NewClient(opt, false, f.Dial());
    auto fc = await(fast->DialContext(Context::Background(), dest("slow.test", 80)));
    ASSERT_TRUE(fc);
    std::vector<std::byte> buf(8);
    // Fast open has moved the wait for the Response from the dial to this read, so the time-out
    // surfaces here.
    auto r = await((*fc)->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  }
  for (UdpRelayMode mode : {UdpRelayModeNative, UdpRelayModeQuic}) {
    v4::ClientOption opt;
    opt.Token = v4::GenTKN("tok-a");
    opt.UdpRelayMode = mode;
    auto client = v4::NewClient(opt, true, f.Dial());
    auto pc = await(client->ListenPacket(Context::Background(), dest("", 0)));
    ASSERT_TRUE(pc);
    HostPort to(*IP::Parse("10.9.8.7"), 53);
    std::vector<std::byte> payload(1000, std::byte{3});
    payload[0] = std::byte{1};
    ASSERT_TRUE(await((*pc)->WriteTo(payload, to)));
    std::vector<std::byte> buf(2000);
    auto r = await(WithTimeout((*pc)->ReadFrom(buf), 30s));
    ASSERT_TRUE(r) << int(mode) << ": " << r.error().Text();
    EXPECT_EQ(r->first, 1000u);
    EXPECT_EQ(buf[999], std::byte{1}) << "came back reversed";
    {
      std::lock_guard lk(f.seen->mu);
      ASSERT_FALSE(f.seen->sources.empty());
      // The fixture is shared by both modes, so the newest entry is the one to check. The
      // reference is valid only under the lock, as a later packet may make the vector reallocate.
      const UDPSource& src = f.seen->sources.back();
      EXPECT_EQ(src.Network, "tuic");
      EXPECT_TRUE(src.Name.starts_with("tuic-")) << src.Name;
      EXPECT_EQ(src.Addr, client->Conn()->LocalAddr());
      EXPECT_EQ(f.seen->keys.back(), src.Name);
    }
    if (mode == UdpRelayModeNative) {
      // Checked in native mode only, where a version 4 packet has to fit into one datagram
      // together with its header. The write itself fails, so the handler never sees this packet.
      std::vector<std::byte> big(1374);
      auto w = await((*pc)->WriteTo(big, to));
      ASSERT_FALSE(w) << "version 4 never fragments";
      EXPECT_TRUE(w.error().Is(quic::ErrDatagramTooLarge()));
    }
  }
}

}  // namespace
}  // namespace korvel::tuic

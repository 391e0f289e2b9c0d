// Option records are filled by designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "korvel/transport/mux/mux.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/transport/mux/session.h"
#include "korvel/transport/uot/uot.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::mux {
namespace {

[[maybe_unused]] const bool kOpenSSL = (RAND_status(), true);

using socktest::await;
using socktest::bytes;
using socktest::readN;
using socktest::send;

std::span<const std::byte> sv(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A client whose every underlying connection is one end of a fresh loopback pair; the other ends queue up.
struct rawDialer {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<net::ConnPtr>> far = std::make_shared<std::vector<net::ConnPtr>>();
  std::function<net::Task<Result<net::ConnPtr>>()> fn() {
    auto m = mu;
    auto f = far;
    return [m, f]() -> net::Task<Result<net::ConnPtr>> {
      auto p = co_await net::LoopbackPair();
      if (!p) co_return Fail(p.error());
      std::lock_guard lk(*m);
      f->push_back(p->second);
      co_return p->first;
    };
  }
};

std::shared_ptr<Client> newClient(ClientOptions o) {
  auto c = Client::New(std::move(o));
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

std::string u16(uint16_t v) { return bytes({v >> 8, v & 0xff}); }

TEST(MuxWire, PlainSessionRequestThenSmuxFrames) {
  rawDialer d;
  auto c = newClient({.Dial = d.fn(), .Protocol = "smux"});
  auto st = await(c->DialTCP(HostPort("example.com", 80)));
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(await((*st)->Write(sv("hi"))));
  auto raw = d.far->at(0);
  // version 0, protocol smux; then SYN of stream 1, then PSH with the request and the payload.
  std::string request = u16(0) + bytes({3, 11}) + "example.com" + u16(80);
  std::string psh = request + "hi";
  std::string want = bytes({0, 0}) + bytes({1, 0, 0, 0, 1, 0, 0, 0}) +
                     bytes({1, 2, static_cast<int>(psh.size()), 0, 1, 0, 0, 0}) + psh;
  EXPECT_EQ(readN(raw, want.size()), want);
  c->Reset();
}

TEST(MuxWire, DefaultFramingIsHttp2WithPriorKnowledge) {
  rawDialer d;
  auto c = newClient({.Dial = d.fn()});
  auto st = await(c->DialTCP(HostPort("example.com", 80)));
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(await((*st)->Write(sv("hi"))));
  auto raw = d.far->at(0);
  // version 0, protocol 2; the connection preface and a SETTINGS frame follow at once.
  std::string want = bytes({0, 2}) + "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  EXPECT_EQ(readN(raw, want.size()), want);
  auto head = readN(raw, 9);
  ASSERT_EQ(head.size(), 9u);
  EXPECT_EQ(head[3], 4);  // SETTINGS
  EXPECT_EQ(head[8], 0);  // on stream 0
  c->Reset();
}

TEST(MuxWire, PaddedSessionRequestAndFrames) {
  rawDialer d;
  auto c = newClient({.Dial = d.fn(), .Protocol = "yamux", .Padding = true});
  auto st = await(c->DialTCP(HostPort(IP::V4(10, 0, 0, 1), 443)));
  ASSERT_TRUE(st);
  ASSERT_TRUE(await((*st)->Write(sv("x"))));
  auto raw = d.far->at(0);
  auto head = readN(raw, 5);
  ASSERT_EQ(head.substr(0, 3), bytes({1, 1, 1}));
  int n = static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]);
  EXPECT_GE(n, 256);
  EXPECT_LE(n, 767);
  readN(raw, n);
  // The first padded frame carries the yamux SYN (a window update with flag 1).
  auto fh = readN(raw, 4);
  int payload = static_cast<uint8_t>(fh[0]) << 8 | static_cast<uint8_t>(fh[1]);
  int pad = static_cast<uint8_t>(fh[2]) << 8 | static_cast<uint8_t>(fh[3]);
  EXPECT_EQ(payload, 12);
  EXPECT_GE(pad, 256);
  EXPECT_LE(pad, 767);
  EXPECT_EQ(readN(raw, 12), bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  c->Reset();
}

TEST(MuxWire, PaddingLayerFramesSixteenWrites) {
  auto [a, raw] = socktest::pair();
  net::ConnPtr b = raw;  // captured below, which a structured binding cannot be
  auto pa = std::make_shared<PaddingConn>(a);
  std::string big(70000, 'z');
  // 70000 bytes, then 14 one-byte writes fill the 16 frames; the 17th write goes plain.
  auto writer = testsupport::start([](std::shared_ptr<PaddingConn> p, std::string big) -> net::Task<Error> {
    if (auto r = co_await p->Write(sv(big)); !r) co_return r.error();
    for (int i = 0; i < 15; i++) {
      std::string one(1, static_cast<char>('a' + i));
      if (auto r = co_await p->Write(sv(one)); !r) co_return r.error();
    }
    co_return Error();
  }(pa, big));
  auto frame = [&](size_t wantPayload) {
    auto h = readN(b, 4);
    size_t pl = static_cast<uint8_t>(h[0]) << 8 | static_cast<uint8_t>(h[1]);
    size_t pad = static_cast<uint8_t>(h[2]) << 8 | static_cast<uint8_t>(h[3]);
    EXPECT_EQ(pl, wantPayload);
    EXPECT_TRUE(pad >= 256 && pad <= 767) << pad;
    auto body = readN(b, pl);
    readN(b, pad);
    return body;
  };
  EXPECT_EQ(frame(65535), std::string(65535, 'z'));
  EXPECT_EQ(frame(4465), std::string(4465, 'z'));
  for (int i = 0; i < 14; i++) EXPECT_EQ(frame(1), std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(readN(b, 1), "o");
  EXPECT_FALSE(writer.get());

  // The reading side undoes the framing whatever the read sizes.
  auto [c, e] = socktest::pair();
  auto pc = std::make_shared<PaddingConn>(c);
  auto pe = std::make_shared<PaddingConn>(e);
  std::string msg;
  for (int i = 0; i < 40; i++) msg += std::string(1000 + i, static_cast<char>('A' + i % 26));
  auto w2 = testsupport::start([](std::shared_ptr<PaddingConn> p, std::string m) -> net::Task<Error> {
    for (size_t at = 0; at < m.size(); at += 2000) {
      auto part = m.substr(at, 2000);
      if (auto r = co_await p->Write(sv(part)); !r) co_return r.error();
    }
    co_return Error();
  }(pc, msg));
  std::string got(msg.size(), '\0');
  auto r = await(net::ReadFull(*pe, std::as_writable_bytes(std::span(got))));
  EXPECT_FALSE(r) << r.Text();
  EXPECT_EQ(got, msg);
  EXPECT_FALSE(w2.get());
}

TEST(MuxWire, ServerRefusals) {
  struct tc {
    std::string name, sent, err;
    bool requirePadding;
  };
  std::vector<tc> cases = {
      {"padding required", bytes({0, 0}), "non-padded connection rejected", true},
      {"version 2", bytes({2, 0}), "unsupported version: 2", false},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto [a, b] = socktest::pair();
    auto f = testsupport::start(ServeConn(b, {.Padding = t.requirePadding}, {}));
    send(a, t.sent);
    EXPECT_EQ(f.get().Text(), t.err);
    EXPECT_EQ(socktest::readAll(a), "");
  }
}

TEST(MuxWire, ProtocolNames) {
  EXPECT_EQ(Client::New({.Protocol = "quic"}).error().Text(), "unknown protocol: quic");
  auto c = newClient({});
  EXPECT_EQ(c->Proto(), Protocol::H2Mux);
  EXPECT_EQ(c->Options().MinStreams, 8);
  EXPECT_EQ(newClient({.MaxStreams = 4}).get()->Options().MinStreams, 0);
}

TEST(MuxWire, StreamRequestForms) {
  auto r = EncodeStreamRequest({true, true, HostPort("not a name!", 53)});
  ASSERT_TRUE(r);
  std::string fq(constant::MuxFqdn);
  EXPECT_EQ(std::string(r->begin(), r->end()),
            u16(3) + bytes({3, static_cast<int>(fq.size())}) + fq + u16(444));
  auto v6 = EncodeStreamRequest({true, false, *HostPort::Parse("[::1]:53")});
  EXPECT_EQ(std::string(v6->begin(), v6->end()).substr(0, 3), u16(1) + bytes({4}));
}

// A server front: every inner TCP stream echoes, every packet stream answers each packet to its sender.
struct echoServer {
  std::atomic<int> tcp{0}, udp{0};
  std::vector<std::string> destinations;
  std::mutex mu;
  ServerOptions opts;
  std::function<Error(const HostPort&)> refuse;

  ServerHandler handler() {
    ServerHandler h;
    h.NewConnection = [this](net::ConnPtr c, HostPort dst) -> net::Task<void> {
      tcp++;
      {
        std::lock_guard lk(mu);
        destinations.push_back(dst.String());
      }
      if (refuse) {
        if (auto e = refuse(dst)) {
          co_await ReportHandshakeFailure(*c, e);
          c->Close();
          co_return;
        }
      }
      std::vector<std::byte> b(8192);
      for (;;) {
        auto n = co_await c->Read(b);
        if (!n) break;
        if (auto e = co_await net::WriteFull(*c, std::span(b).first(*n))) break;
      }
      c->Close();
    };
    h.NewPacketConnection = [this](net::PacketConnPtr pc, HostPort, bool) -> net::Task<void> {
      udp++;
      std::vector<std::byte> b(2048);
      for (;;) {
        auto r = co_await pc->ReadFrom(b);
        if (!r) break;
        if (!co_await pc->WriteTo(std::span(b).first(r->first), r->second)) break;
      }
      pc->Close();
    };
    return h;
  }

  // A dialer whose underlying connections are served by ServeConn.
  std::function<net::Task<Result<net::ConnPtr>>()> dial() {
    return [this]() -> net::Task<Result<net::ConnPtr>> {
      auto p = co_await net::LoopbackPair();
      if (!p) co_return Fail(p.error());
      runtime::Spawn([](net::ConnPtr c, ServerOptions o, ServerHandler h) -> net::Task<void> {
        co_await ServeConn(c, o, h);
      }(p->second, opts, handler()));
      co_return p->first;
    };
  }
};

net::Task<Error> echoRound(std::shared_ptr<Client> c, int i) {
  auto st = co_await c->DialTCP(HostPort("host" + std::to_string(i) + ".test", static_cast<uint16_t>(1000 + i)));
  if (!st) co_return st.error();
  std::string msg(100000 + i, static_cast<char>('a' + i % 26));
  if (auto r = co_await (*st)->Write(sv(msg)); !r) co_return r.error();
  std::string got(msg.size(), '\0');
  if (auto e = co_await net::ReadFull(**st, std::as_writable_bytes(std::span(got)))) co_return e;
  (*st)->Close();
  if (got != msg) co_return Error("echo differs on stream " + std::to_string(i));
  co_return Error();
}

TEST(MuxSession, ParallelStreamsEachFraming) {
  for (std::string proto : {"smux", "yamux", "h2mux"}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(proto + (padding ? " padded" : " plain"));
      echoServer srv;
      srv.opts.Padding = padding;
      auto c = newClient({.Dial = srv.dial(), .Protocol = proto, .Padding = padding});
      std::vector<std::future<Error>> fs;
      for (int i = 0; i < 50; i++) fs.push_back(testsupport::start(echoRound(c, i)));
      for (auto& f : fs) {
        auto e = f.get();
        EXPECT_FALSE(e) << e.Text();
      }
      EXPECT_EQ(srv.tcp.load(), 50);
      // No maximum: sessions fill to 8 streams before the next opens.
      EXPECT_LE(c->NumSessions(), 50u / 8 + 1);
      std::lock_guard lk(srv.mu);
      EXPECT_EQ(std::count(srv.destinations.begin(), srv.destinations.end(), "host7.test:1007"), 1);
      c->Reset();
    }
  }
}

TEST(MuxSession, SessionChoice) {
  echoServer srv;
  // max-connections 2, min-streams 1: the second stream opens a second session, the third shares.
  auto c = newClient({.Dial = srv.dial(), .Protocol = "smux", .MaxConnections = 2, .MinStreams = 1});
  std::vector<net::ConnPtr> open;
  for (int i = 0; i < 3; i++) {
    auto st = await(c->DialTCP(HostPort("a.test", 1)));
    ASSERT_TRUE(st);
    open.push_back(*st);
  }
  EXPECT_EQ(c->NumSessions(), 2u);
  auto c2 = newClient({.Dial = srv.dial(), .Protocol = "smux", .MaxStreams = 2});
  for (int i = 0; i < 5; i++) open.push_back(*await(c2->DialTCP(HostPort("a.test", 1))));
  EXPECT_EQ(c2->NumSessions(), 3u);
  c->Reset();
  c2->Reset();
}

TEST(MuxSession, RemoteErrorAndBrutal) {
  for (std::string proto : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(proto);
    echoServer srv;
    srv.refuse = [](const HostPort& d) { return d.Port() == 9 ? Error("dial refused") : Error(); };
    auto c = newClient({.Dial = srv.dial(), .Protocol = proto});
    auto st = await(c->DialTCP(HostPort("x.test", 9)));
    ASSERT_TRUE(st);
    std::vector<std::byte> b(16);
    auto r = await((*st)->Read(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "remote error: dial refused");
    c->Reset();
  }

  for (bool serverBrutal : {false, true}) {
    echoServer bs;
    bs.opts.Brutal.Enabled = serverBrutal;
    auto bc = newClient({.Dial = bs.dial(), .Protocol = "yamux", .Brutal = {true, 0, 1000}});
    auto s = await(bc->DialTCP(HostPort("x.test", 1)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), serverBrutal
                                    ? "brutal exchange: remote error: enable TCP Brutal: TCP Brutal is only supported on Linux"
                                    : "brutal exchange: remote error: brutal is not enabled by the server");
  }
}

TEST(MuxSession, PacketStreams) {
  for (std::string proto : {"smux", "h2mux"}) {
    SCOPED_TRACE(proto);
    echoServer srv;
    auto c = newClient({.Dial = srv.dial(), .Protocol = proto, .Padding = false});
    auto pc = await(c->ListenPacket(HostPort(IP::V4(127, 0, 0, 1), 53)));
    ASSERT_TRUE(pc);
    for (auto to : {HostPort(IP::V4(127, 0, 0, 1), 53), HostPort("dns.test", 5353)}) {
      std::string q = "query for " + to.String();
      ASSERT_TRUE(await((*pc)->WriteTo(sv(q), to)));
      std::vector<std::byte> b(2048);
      auto r = await((*pc)->ReadFrom(b));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r->first), q);
      EXPECT_EQ(r->second, to);
    }
    EXPECT_EQ(srv.udp.load(), 1);
    c->Reset();
  }
}


// The far end of an smux session, played by the test: what the session writes piles up (its writes wait until
// the gate opens), and what the test feeds is what the session reads.
class scriptedConn final : public net::Conn {
 public:
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pending_.empty()) {
      auto next = co_await in_.Recv();
      if (!next) co_return Fail(ErrEOF());
      pending_ = std::move(*next);
    }
    const size_t n = std::min(b.size(), pending_.size());
    std::memcpy(b.data(), pending_.data(), n);
    pending_.erase(0, n);
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    {
      std::lock_guard lk(mu_);
      sent_.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    cv_.notify_all();
    // Closed, the gate lets every write through.
    (void)co_await gate_.Recv();
    co_return b.size();
  }
  Error Close() override {
    in_.Close();
    gate_.Close();
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

  void open() { gate_.Close(); }
  void feed(std::string b) { in_.TrySend(std::move(b)); }
  // Waits until the session has written n bytes in all.
  bool waitSent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
  }

 private:
  Chan<std::string> in_{64};
  Chan<int> gate_{0};
  std::string pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string sent_;
};

std::string le32(uint32_t v) { return bytes({int(v & 0xff), int(v >> 8 & 0xff), int(v >> 16 & 0xff), int(v >> 24)}); }

// smux v2: the peer's window update for a frame can be read before the writing task runs again (here its strand
// is held while it waits for room in the session's queue). The update accounts for every byte sent, so the
// window stays open and the rest of the write goes out.
TEST(MuxSession, SmuxV2UpdateBeforeTheWriterResumes) {
  constexpr size_t kFrame = 16, kHeader = 8, kQueued = 64;  // the session queues 64 frames for its writer
  SmuxConfig cfg;
  cfg.Version = 2;
  cfg.MaxFrameSize = kFrame;
  auto conn = std::make_shared<scriptedConn>();
  auto session = NewSmuxSession(conn, true, cfg);
  auto st = await(session->OpenStream());
  ASSERT_TRUE(st);
  // The writer task holds the SYN at the closed gate.
  ASSERT_TRUE(conn->waitSent(kHeader));
  const std::string data((kQueued + 2) * kFrame, 'x');
  auto strand = runtime::Strand();
  auto written = boost::asio::co_spawn(strand, (*st)->Write(sv(data)), boost::asio::use_future);
  // Runs once the write waits for a free slot (its 65th frame); keeps it from resuming until released.
  std::promise<void> held, release;
  bool released = false;
  boost::asio::post(strand, [&held, f = release.get_future().share()] {
    held.set_value();
    f.wait();
  });
  // Whatever fails, the strand goes free and the write ends before its data does.
  struct cleanup {
    std::function<void()> f;
    ~cleanup() { f(); }
  } done{[&] {
    session->Close();
    if (!released) release.set_value();
    if (written.valid()) written.wait_for(std::chrono::seconds(20));
  }};
  held.get_future().wait();
  conn->open();
  const size_t sentFrames = kQueued + 1;
  ASSERT_TRUE(conn->waitSent(kHeader + sentFrames * (kHeader + kFrame)));
  // The peer has read all of it: an update for every byte, then a data frame that shows it was taken in.
  const uint32_t sid = 1;
  const auto consumed = static_cast<uint32_t>(sentFrames * kFrame);
  std::string upd = bytes({2, 4, 8, 0}) + le32(sid) + le32(consumed) + le32(1 << 20);
  std::string psh = bytes({2, 2, 1, 0}) + le32(sid) + "!";
  conn->feed(upd + psh);
  EXPECT_EQ(readN(*st, 1), "!");
  release.set_value();
  released = true;
  ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the write stalled";
  auto w = written.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, data.size());
  EXPECT_TRUE(conn->waitSent(kHeader + (kQueued + 2) * (kHeader + kFrame)));
}

}  // namespace
}  // namespace korvel::mux

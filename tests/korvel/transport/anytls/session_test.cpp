// Sessions on a loopback connection against a scripted peer: framing, settings, the open report, closing and
// shaping.
#include "korvel/transport/anytls/session/session.h"

#include <future>

#include "korvel/common/base/first_of.h"
#include "korvel/constant/version.h"
#include "korvel/transport/anytls/util/string_map.h"
#include "tests/korvel/transport/anytls/fixture.h"

namespace korvel::anytls::session {
namespace {

using namespace anytls::testing;
using net::Task;

padding::HolderPtr holderWith(const std::string& scheme) {
  auto h = std::make_shared<padding::Holder>();
  EXPECT_TRUE(padding::UpdatePaddingScheme(scheme, *h));
  return h;
}

Task<Result<std::string>> readStream(StreamPtr s, size_t n) {
  auto [got, err] = co_await korvel::testing::ReadN(s, n);
  if (err) co_return Fail(err);
  co_return got;
}

struct ClientSide {
  std::shared_ptr<recordingConn> rec;
  SessionPtr sess;
  std::unique_ptr<Peer> peer;
};

ClientSide client(padding::HolderPtr holder) {
  auto [a, b] = korvel::testing::ConnectedPair();
  ClientSide c;
  c.rec = std::make_shared<recordingConn>(a);
  c.sess = Session::NewClientSession(c.rec, std::move(holder));
  Sync(c.sess->Run());
  c.peer = std::make_unique<Peer>(b);
  return c;
}

struct ServerSide {
  SessionPtr sess;
  std::unique_ptr<Peer> peer;
  std::future<void> done;
  // Streams the client opened, once their open report is out.
  std::shared_ptr<std::vector<std::promise<StreamPtr>>> opened;
};

ServerSide server(padding::HolderPtr holder = std::make_shared<padding::Holder>(), int streams = 1) {
  auto [a, b] = korvel::testing::ConnectedPair();
  ServerSide s;
  s.opened = std::make_shared<std::vector<std::promise<StreamPtr>>>(streams);
  auto next = std::make_shared<std::atomic<int>>(0);
  auto opened = s.opened;
  s.sess = Session::NewServerSession(a, std::move(holder), [opened, next](StreamPtr st) -> Task<void> {
    (void)co_await st->HandshakeSuccess();
    (*opened)[next->fetch_add(1)].set_value(st);
  });
  s.done = boost::asio::co_spawn(runtime::Strand(), s.sess->Run(), boost::asio::use_future);
  s.peer = std::make_unique<Peer>(b);
  return s;
}

const std::string kDefaultMd5 = "75cff2ad89aadf5e257059ee571ebe11";

TEST(SessionTest, FirstWriteCarriesSettingsOpenAndSplitData) {
  auto c = client(holderWith("stop=1"));  // nothing shaped
  auto st = Sync(c.sess->OpenStream(nullptr));
  ASSERT_TRUE(st);
  EXPECT_TRUE(c.rec->Writes().empty());  // held back until the first data
  EXPECT_EQ(Sync((*st)->Write({})).value(), 0u);
  EXPECT_TRUE(c.rec->Writes().empty());
  std::string data(70000, 'x');
  data[65534] = 'a';
  data[65535] = 'b';
  EXPECT_EQ(Sync((*st)->Write(Bytes(data))).value(), 70000u);
  auto writes = c.rec->Writes();
  ASSERT_EQ(writes.size(), 1u);
  std::string rest;
  auto frames = ParseFrames(writes[0], &rest);
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].cmd, ClientSettings);
  EXPECT_EQ(frames[0].id, 0u);
  auto settings = util::StringMapFromBytes(std::string_view(frames[0].payload));
  EXPECT_EQ(settings, (util::StringMap{{"v", "2"},
                                       {"client", "korvel/" + std::string(constant::Version)},
                                       {"padding-md5", padding::PaddingFactory::New("stop=1")->Md5()}}));
  EXPECT_EQ(frames[1].cmd, Open);
  EXPECT_EQ(frames[1].id, 1u);
  EXPECT_EQ(frames[2].cmd, Data);
  EXPECT_EQ(frames[2].payload.size(), 65535u);
  EXPECT_EQ(frames[2].payload.back(), 'a');
  EXPECT_EQ(frames[3].cmd, Data);
  EXPECT_EQ(frames[3].payload.size(), 4465u);
  EXPECT_EQ(frames[3].payload.front(), 'b');
  c.sess->Close();
}

TEST(SessionTest, ShapedPacketsStillParse) {
  auto c = client(std::make_shared<padding::Holder>());
  auto st = Sync(c.sess->OpenStream(nullptr));
  ASSERT_TRUE(st);
  std::string sent;
  for (int i = 0; i < 9; ++i) {
    std::string msg = "message " + std::to_string(i);
    sent += msg;
    ASSERT_TRUE(Sync((*st)->Write(Bytes(msg))));
  }
  auto writes = c.rec->Writes();
  // Packet 3 is "9-9,500-1000": its 9-byte record cannot hold the 16-byte frame, the rest is padded.
  std::string all;
  for (auto& w : writes) all += w;
  std::string got;
  int pads = 0;
  for (auto& f : ParseFrames(all)) {
    if (f.cmd == Pad) {
      ++pads;
      EXPECT_EQ(f.payload, std::string(f.payload.size(), '\0'));
    }
    if (f.cmd == Data) got += f.payload;
  }
  EXPECT_EQ(got, sent);
  EXPECT_GE(pads, 1);
  EXPECT_GT(writes.size(), 9u);
  // From packet 8 on nothing is shaped: the ninth message is one write of one frame.
  EXPECT_EQ(writes.back(), EncodeFrame(Data, 1, "message 8"));
  c.sess->Close();
}

TEST(SessionTest, ServerAnswersSettingsByVersionAndDigest) {
  struct Case {
    std::string settings;
    bool update, serverSettings;
  } cases[] = {
      {"v=1\npadding-md5=" + kDefaultMd5, false, false},
      {"v=2\npadding-md5=" + kDefaultMd5, false, true},
      {"v=2", true, true},
      {"v=3\npadding-md5=0123", true, true},
      {"padding-md5=" + kDefaultMd5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto s = server();
    s.peer->SendFrame(ClientSettings, 0, c.settings);
    s.peer->SendFrame(Open, 1);
    if (c.update) {
      auto f = s.peer->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->cmd, PaddingUpdate);
      EXPECT_EQ(f->payload, padding::DefaultScheme);
    }
    if (c.serverSettings) {
      auto f = s.peer->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->cmd, ServerSettings);
      EXPECT_EQ(f->payload, "v=2");
    }
    auto st = (*s.opened)[0].get_future().get();
    EXPECT_EQ(st->ID(), 1u);
    // Ping as a barrier: an open report would come before the Pong.
    s.peer->SendFrame(Ping, 7);
    auto f = s.peer->Next();
    ASSERT_TRUE(f);
    if (c.serverSettings) {
      EXPECT_EQ(f->cmd, OpenResult);
      EXPECT_EQ(f->id, 1u);
      EXPECT_TRUE(f->payload.empty());
      f = s.peer->Next();
      ASSERT_TRUE(f);
    }
    EXPECT_EQ(f->cmd, Pong);
    EXPECT_EQ(f->id, 7u);
    s.sess->Close();
    s.done.get();
  }
}

TEST(SessionTest, UnknownCommandTakesItsHeaderOnly) {
  auto s = server();
  // Were the 5 bytes read as payload, the Ping header would be cut and no Pong on 7 would come.
  s.peer->Send(EncodeFrame(11, 3, "") .replace(5, 2, std::string("\0\5", 2)) + EncodeFrame(Ping, 7));
  auto f = s.peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, Pong);
  EXPECT_EQ(f->id, 7u);
  // An alert without text is ignored too.
  s.peer->SendFrame(Alert, 0);
  s.peer->SendFrame(Ping, 8);
  f = s.peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 8u);
  EXPECT_FALSE(s.sess->IsClosed());
  s.sess->Close();
  s.done.get();
}

TEST(SessionTest, OpenBeforeSettingsIsRefused) {
  for (std::string first : {std::string(), EncodeFrame(ClientSettings, 0)}) {  // an empty settings frame counts not
    auto s = server();
    s.peer->Send(first + EncodeFrame(Open, 1));
    auto f = s.peer->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, Alert);
    EXPECT_EQ(f->payload, "client did not send its settings");
    s.done.get();
    EXPECT_TRUE(s.sess->IsClosed());
    EXPECT_FALSE(s.peer->Next());
  }
}

TEST(SessionTest, StreamDataCloseAndDeadlines) {
  auto s = server();
  s.peer->SendFrame(ClientSettings, 0, "v=2\npadding-md5=" + kDefaultMd5);
  s.peer->SendFrame(Open, 1);
  ASSERT_EQ(s.peer->Next()->cmd, ServerSettings);
  auto st = (*s.opened)[0].get_future().get();
  ASSERT_EQ(s.peer->Next()->cmd, OpenResult);

  // A read whose deadline passed times out; data that comes later goes to a later read.
  st->SetReadDeadline(net::Clock::now() - 1s);
  std::byte b[16];
  auto late = Sync(st->Read(b));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrTimeout());
  EXPECT_EQ(late.error().Text(), "i/o timeout");
  st->SetReadDeadline({});
  s.peer->SendFrame(Data, 1, "hello");
  s.peer->SendFrame(Data, 9, "nobody's");  // dropped
  EXPECT_EQ(Sync(readStream(st, 5)).value(), "hello");

  st->SetWriteDeadline(net::Clock::now() - 1s);
  EXPECT_EQ(Sync(st->Write(Bytes("x"))).error(), ErrTimeout());
  st->SetWriteDeadline({});
  ASSERT_TRUE(Sync(st->Write(Bytes("back"))));
  auto f = s.peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, Data);
  EXPECT_EQ(f->payload, "back");

  // The peer's Finish: reads and a local close report the closed connection, and no Finish goes back.
  s.peer->SendFrame(Finish, 1);
  auto r = Sync(st->Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNetClosing());
  EXPECT_EQ(st->Close(), ErrNetClosing());
  EXPECT_EQ(Sync(st->Write(Bytes("x"))).error(), ErrNetClosing());
  s.peer->SendFrame(Ping, 2);
  f = s.peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, Pong);

  EXPECT_FALSE(s.sess->Close());
  EXPECT_EQ(s.sess->Close(), ErrClosedPipe());
  s.done.get();
}

// A connection that hands out scripted reads; a read marked `afterClose` waits until the session has closed the
// connection and then still returns its bytes, as a read served from bytes already buffered would.
class closingConn final : public net::Conn {
 public:
  struct Piece {
    std::string bytes;
    bool afterClose = false;
  };
  explicit closingConn(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (next_ >= pieces_.size()) co_return Fail(ErrEOF());
    const Piece& p = pieces_[next_++];
    if (p.afterClose) waiting_ = true;
    while (p.afterClose && !closed_) (void)co_await Sleep(std::chrono::milliseconds(2));
    std::memcpy(b.data(), p.bytes.data(), std::min(b.size(), p.bytes.size()));
    co_return std::min(b.size(), p.bytes.size());
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(ErrNetClosing());
    co_return b.size();
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  // Whether a read marked afterClose has begun.
  bool Waiting() const { return waiting_; }

 private:
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  std::atomic<bool> closed_{false}, waiting_{false};
};

TEST(SessionTest, OpenAfterCloseAddsNoStream) {
  // The first stream's task closes the whole session while the receive loop reads the next Open: that stream
  // must not join the emptied map, where it and the session would hold each other for good.
  auto conn = std::make_shared<closingConn>(std::vector<closingConn::Piece>{
      {EncodeFrame(ClientSettings, 0, "v=1\npadding-md5=" + kDefaultMd5) + EncodeFrame(Open, 1)},
      {EncodeFrame(Open, 2), true}});
  auto opened = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Session> weak;
  {
    auto onStream = [opened, conn](StreamPtr st) -> Task<void> {
      ++*opened;
      while (!conn->Waiting()) (void)co_await Sleep(std::chrono::milliseconds(2));
      st->Abort();
    };
    auto sess = Session::NewServerSession(conn, std::make_shared<padding::Holder>(), onStream);
    weak = sess;
    Sync(sess->Run());
    EXPECT_TRUE(sess->IsClosed());
    EXPECT_EQ(sess->StreamCount(), 0u);
  }
  for (int i = 0; i < 400 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(opened->load(), 1);
}

TEST(SessionTest, LocalCloseSendsFinishOnce) {
  auto s = server();
  s.peer->SendFrame(ClientSettings, 0, "v=1\npadding-md5=" + kDefaultMd5);
  s.peer->SendFrame(Open, 5);
  auto st = (*s.opened)[0].get_future().get();
  EXPECT_FALSE(st->Close());
  EXPECT_EQ(st->Close(), ErrClosedPipe());
  auto f = s.peer->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, Finish);
  EXPECT_EQ(f->id, 5u);
  EXPECT_EQ(s.sess->StreamCount(), 0u);
  s.sess->Close();
  s.done.get();
}

TEST(SessionTest, ClientStreamEndsAndSessionCloses) {
  auto c = client(holderWith("stop=1"));
  auto hookRuns = std::make_shared<std::atomic<int>>(0);
  auto st = Sync(c.sess->OpenStream([hookRuns] { ++*hookRuns; }));
  ASSERT_TRUE(st);
  ASSERT_TRUE(Sync((*st)->Write(Bytes("x"))));
  c.peer->SendFrame(ServerSettings, 0, "v=2");
  c.peer->SendFrame(OpenResult, 1, "refused here");
  std::byte b[4];
  auto r = Sync((*st)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remote: refused here");
  for (int i = 0; i < 200 && hookRuns->load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hookRuns->load(), 1);
  EXPECT_EQ(c.sess->PeerVersion(), 2);

  // Stream 2 on the version-2 session: without an OpenResult the session closes by itself.
  auto second = Sync(c.sess->OpenStream(nullptr));
  ASSERT_TRUE(second);
  for (int i = 0; i < 200 && !c.sess->IsClosed(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(c.sess->IsClosed());
  EXPECT_EQ(Sync((*second)->Read(b)).error(), ErrNetClosing());
  EXPECT_EQ(Sync(c.sess->OpenStream(nullptr)).error(), ErrClosedPipe());
}

TEST(SessionTest, ClientTakesPaddingUpdatesAndAlerts) {
  auto holder = std::make_shared<padding::Holder>();
  auto c = client(holder);
  ASSERT_TRUE(Sync(c.sess->OpenStream(nullptr)));
  c.peer->SendFrame(PaddingUpdate, 0, "not a scheme");
  c.peer->SendFrame(PaddingUpdate, 0, "stop=3\n0=1-1");
  c.peer->SendFrame(Ping, 4);
  // The buffered settings leave with the first write, which is this Pong: settings, Open, Pong.
  std::vector<uint8_t> cmds;
  for (int i = 0; i < 3; ++i) {
    auto f = c.peer->Next();
    ASSERT_TRUE(f);
    cmds.push_back(f->cmd);
  }
  EXPECT_EQ(cmds, (std::vector<uint8_t>{ClientSettings, Open, Pong}));
  EXPECT_EQ(holder->Load()->RawScheme(), "stop=3\n0=1-1");
  c.peer->SendFrame(Alert, 0, "go away");
  for (int i = 0; i < 200 && !c.sess->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(c.sess->IsClosed());
}

}  // namespace
}  // namespace korvel::anytls::session

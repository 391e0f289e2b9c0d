#include "korvel/common/net/relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/deadline/conn.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/wrappers.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using korvel::testing::After;
using korvel::testing::Bytes;
using korvel::testing::ConnectedPair;
using korvel::testing::ReadN;
using korvel::testing::Str;
using korvel::testing::Sync;

template <class T>
auto spawn(Task<T> t) {
  return boost::asio::co_spawn(runtime::Executor(), std::move(t), boost::asio::use_future);
}

// Echoes until the end of its input, then half-closes.
Task<void> echo(ConnPtr c) {
  std::byte b[1024];
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    if (!co_await c->Write(std::span(b, *r))) break;
  }
  c->CloseWrite();
}

// client <-> (inbound, outbound) relay <-> echo server
struct RelayRig {
  ConnPtr client, inbound, outbound, server;
  std::future<void> relay;
  RelayRig() {
    std::tie(client, inbound) = ConnectedPair();
    std::tie(outbound, server) = ConnectedPair();
    relay = spawn(Relay(inbound, outbound));
  }
};

TEST(RelayTest, HalfCloseStillGetsTheEchoThenTheEnd) {
  RelayRig rig;
  spawn(echo(rig.server));
  ASSERT_TRUE(Sync(rig.client->Write(Bytes("ping-pong"))));
  ASSERT_FALSE(rig.client->CloseWrite());
  auto [got, err] = Sync(ReadN(rig.client, 100));
  EXPECT_EQ(got, "ping-pong");
  EXPECT_EQ(err, ErrEOF());
  ASSERT_EQ(rig.relay.wait_for(5s), std::future_status::ready);
  // Both relayed connections are closed.
  std::byte b[1];
  EXPECT_EQ(Sync(rig.inbound->Read(b)).error(), ErrNetClosing());
  EXPECT_EQ(Sync(rig.outbound->Read(b)).error(), ErrNetClosing());
}

TEST(RelayTest, TheOtherSideMaySendAfterAnEndOfStream) {
  RelayRig rig;
  // The server answers and ends; the client keeps sending afterwards.
  ASSERT_TRUE(Sync(rig.server->Write(Bytes("0123456789"))));
  ASSERT_FALSE(rig.server->CloseWrite());
  auto [got, err] = Sync(ReadN(rig.client, 100));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(err, ErrEOF());
  ASSERT_TRUE(Sync(rig.client->Write(Bytes("late"))));
  EXPECT_EQ(Sync(ReadN(rig.server, 4)).first, "late");
  EXPECT_NE(rig.relay.wait_for(50ms), std::future_status::ready);
  rig.client->Close();
  ASSERT_EQ(rig.relay.wait_for(5s), std::future_status::ready);
}

TEST(RelayTest, AResetClosesTheOtherSide) {
  RelayRig rig;
  ASSERT_FALSE(SetLingerZero(*rig.client));
  rig.client->Close();  // the inbound side sees a reset
  // The server side ends at once: it is closed, not half-closed and left waiting.
  auto [got, err] = Sync(ReadN(rig.server, 1));
  EXPECT_TRUE(err);
  ASSERT_EQ(rig.relay.wait_for(5s), std::future_status::ready);
}

size_t openPipes() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

// Spliced relays that wait for their peers hold no pipe: each would otherwise cost four descriptors more.
TEST(RelayTest, IdleSplicedRelaysHoldNoPipes) {
  size_t before = openPipes();
  auto spliced0 = SplicedBytes();
  std::vector<std::unique_ptr<RelayRig>> rigs;
  for (int i = 0; i < 100; ++i) {
    auto& rig = *rigs.emplace_back(std::make_unique<RelayRig>());
    ASSERT_TRUE(Sync(rig.client->Write(Bytes("up"))));
    ASSERT_EQ(Sync(ReadN(rig.server, 2)).first, "up");
    ASSERT_TRUE(Sync(rig.server->Write(Bytes("down"))));
    ASSERT_EQ(Sync(ReadN(rig.client, 4)).first, "down");
  }
  // The copier counts a chunk just after the splice that hands it on, so the peer may read it first.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       SplicedBytes() - spliced0 < 600 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(SplicedBytes() - spliced0, 600);
  // Only the few kept idle for the next chunk remain, far from four descriptors for each relay.
  EXPECT_LE(openPipes(), before + 2 * 16);
  for (auto& rig : rigs) {
    rig->client->Close();
    rig->server->Close();
    ASSERT_EQ(rig->relay.wait_for(5s), std::future_status::ready);
  }
}

// A connection whose reads raise a fault instead of returning an error.
class faultyConn final : public ForwardConn {
 public:
  using ForwardConn::ForwardConn;
  Task<Result<size_t>> Read(std::span<std::byte>) override {
    throw std::runtime_error("copy fault");
    co_return size_t{0};
  }
  // The relay reads through the buffer-based read.
  Task<Error> ReadBuffer(buf::Buffer&) override {
    throw std::runtime_error("copy fault");
    co_return Error();
  }
};

// A fault in either direction ends the relay and closes both sides, although neither peer sends or closes.
TEST(RelayTest, AFaultInEitherDirectionClosesBoth) {
  runtime::SetPanicHandler([](const std::string&) {});  // the spawned direction's fault is reported, not thrown
  for (bool leftFaults : {false, true}) {
    SCOPED_TRACE(leftFaults ? "calling direction" : "spawned direction");
    auto [client, inbound] = ConnectedPair();
    auto [outbound, server] = ConnectedPair();
    ConnPtr left = inbound, right = outbound;
    (leftFaults ? left : right) = std::make_shared<faultyConn>(leftFaults ? left : right);
    auto relay = spawn(Relay(left, right));
    ASSERT_EQ(relay.wait_for(5s), std::future_status::ready);
    if (leftFaults) {
      EXPECT_THROW(relay.get(), std::runtime_error);
    } else {
      EXPECT_NO_THROW(relay.get());
    }
    std::byte b[1];
    EXPECT_EQ(Sync(inbound->Read(b)).error(), ErrNetClosing());
    EXPECT_EQ(Sync(outbound->Read(b)).error(), ErrNetClosing());
    EXPECT_TRUE(Sync(ReadN(client, 1)).second);  // both peers see the end
    EXPECT_TRUE(Sync(ReadN(server, 1)).second);
  }
  runtime::SetPanicHandler(nullptr);
}

// A wrapper that holds cached bytes and must not be read once they are handed over.
class cachedSpy final : public ForwardConn {
 public:
  cachedSpy(ConnPtr inner, std::string cached) : ForwardConn(std::move(inner)), cached_(std::move(cached)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override {
    reads++;
    co_return Fail(Error("read through the wrapper"));
  }
  std::optional<buf::Buffer> ReadCached() override {
    if (cached_.empty()) return std::nullopt;
    handed_ = std::exchange(cached_, {});
    return buf::As(std::as_writable_bytes(std::span(handed_.data(), handed_.size())));
  }
  bool ReaderReplaceable() const override { return cached_.empty(); }
  int reads = 0;

 private:
  std::string cached_, handed_;
};

TEST(CopyTest, WritesCachedBytesFirstThenReadsOnlyTheInnerSocket) {
  auto [srcPeer, src] = ConnectedPair();
  auto [dst, dstPeer] = ConnectedPair();
  auto spy = std::make_shared<cachedSpy>(src, "12345");
  auto copy = spawn(Copy(dst, spy));
  ASSERT_TRUE(Sync(srcPeer->Write(Bytes("-inner"))));
  srcPeer->Close();
  auto r = copy.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();  // a clean end is success
  EXPECT_EQ(*r, 11);
  EXPECT_EQ(spy->reads, 0);
  dst->Close();
  EXPECT_EQ(Sync(ReadN(dstPeer, 100)).first, "12345-inner");
}

TEST(CopyTest, DrainsABufferedConnAndDropsItsBuffer) {
  auto [srcPeer, src] = ConnectedPair();
  auto [dst, dstPeer] = ConnectedPair();
  auto bc = NewBufferedConn(src);
  ASSERT_TRUE(Sync(srcPeer->Write(Bytes("HEAD"))));
  auto peek = Sync(bc->Peek(4));
  ASSERT_FALSE(peek.err);
  EXPECT_TRUE(bc->Peeked());
  auto copy = spawn(Copy(dst, bc));
  ASSERT_TRUE(Sync(srcPeer->Write(Bytes("BODY"))));
  srcPeer->Close();
  EXPECT_TRUE(copy.get().has_value());
  EXPECT_EQ(bc->Reader(), nullptr);
  dst->Close();
  EXPECT_EQ(Sync(ReadN(dstPeer, 100)).first, "HEADBODY");
}

TEST(CopyTest, AWriteFailureIsAnError) {
  auto [srcPeer, src] = ConnectedPair();
  auto [dst, dstPeer] = ConnectedPair();
  dst->Close();
  ASSERT_TRUE(Sync(srcPeer->Write(Bytes("x"))));
  EXPECT_FALSE(Sync(Copy(dst, src)).has_value());
}

TEST(NewDeadlineConnTest, WrapsOnlyWhatLacksReadDeadlines) {
  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(NewDeadlineConn(a), a);  // a pipe end honours read deadlines itself
  auto overPipe = NewRefConn(a, nullptr);
  EXPECT_EQ(NewDeadlineConn(overPipe), overPipe);  // reached through a replaceable wrapper
  auto [s, t] = ConnectedPair();
  auto wrapped = NewDeadlineConn(s);
  EXPECT_NE(dynamic_cast<deadline::Conn*>(wrapped.get()), nullptr);
  EXPECT_EQ(NewDeadlineConn(wrapped), wrapped);  // no second layer
}

}  // namespace
}  // namespace korvel::net

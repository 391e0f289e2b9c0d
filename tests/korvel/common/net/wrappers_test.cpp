/*
 * Checks the stream connection wrappers over real loopback TCP pairs: the test writes at one end
 * and reads through a wrapper around the other. A recurring question is who holds bytes already
 * taken from the socket: they must come out before newer data, and a wrapper may report its reader
 * as replaceable only once none are left. The remaining tests cover a response that runs once for
 * all readers, owner lifetime and the search through nested wrappers.
 */
#include "korvel/common/net/wrappers.h"

#include <gtest/gtest.h>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using korvel::testing::Bytes;
using korvel::testing::ConnectedPair;
using korvel::testing::ReadN;
using korvel::testing::Str;
using korvel::testing::Sync;

// Makes one Read of at most n bytes, so the result shows what a single call delivers; ReadN would
// loop and hide short reads.
Task<Result<std::string>> readStr(ConnPtr c, size_t n) {
  std::vector<std::byte> b(n);
  auto r = co_await c->Read(b);
  if (!r) co_return Fail(r.error());
  co_return Str(std::span(b.data(), *r));
}

TEST(BufferedConnTest, PeekReadCachedAndRelease) {
  auto [peer, c] = ConnectedPair();
  auto bc = NewBufferedConn(c);
  EXPECT_EQ(NewBufferedConn(bc), bc);
  ASSERT_TRUE(Sync(peer->Write(Bytes("abcde"))));
  auto pk = Sync(bc->Peek(3));
  EXPECT_EQ(Str(pk.data), "abc");
  EXPECT_TRUE(bc->Peeked());
  EXPECT_EQ(NewBufferedConn(bc)->Peeked(), true);  // the same object keeps its flag
  bc->ResetPeeked();
  EXPECT_FALSE(bc->Peeked());
  EXPECT_EQ(Sync(readStr(bc, 2)).value(), "ab");  // peeked bytes are read first

  EXPECT_FALSE(bc->ReaderReplaceable());
  auto cached = bc->ReadCached();
  ASSERT_TRUE(cached);
  // "abcde" less the two bytes already read leaves "cde".
  EXPECT_EQ(Str(cached->Bytes()), "cde");
  EXPECT_FALSE(cached->Managed());
  EXPECT_EQ(bc->Buffered(), 0u);
  EXPECT_FALSE(bc->ReadCached());
  // Taking the cached bytes also gives up the reader, so later reads, such as the one for "next",
  // need no buffer in between.
  EXPECT_EQ(bc->Reader(), nullptr);
  EXPECT_TRUE(bc->ReaderReplaceable());
  ASSERT_TRUE(Sync(peer->Write(Bytes("next"))));
  auto b = buf::NewSize(16);
  EXPECT_FALSE(Sync(bc->ReadBuffer(b)));
  EXPECT_EQ(Str(b.Bytes()), "next");
}

TEST(BufferedConnTest, ByteOperations) {
  auto [peer, c] = ConnectedPair();
  auto bc = NewBufferedConn(c);
  // Nothing has been read yet, so there is no byte to put back.
  EXPECT_EQ(bc->UnreadByte(), ErrInvalidUnreadByte());
  ASSERT_TRUE(Sync(peer->Write(Bytes("xyz"))));
  EXPECT_EQ(Sync(bc->ReadByte()).value(), 'x');
  EXPECT_FALSE(bc->UnreadByte());
  // Only one step back is possible after a read.
  EXPECT_EQ(bc->UnreadByte(), ErrInvalidUnreadByte());
  // With 'x' put back, the discard removes 'x' and 'y' and leaves "z".
  auto [n, err] = Sync(bc->Discard(2));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(err);
  EXPECT_EQ(Sync(readStr(bc, 8)).value(), "z");
}

TEST(BufferedConnTest, AppendDataNeedsFreeRoomAndCompacts) {
  auto [peer, c] = ConnectedPair();
  auto bc = NewBufferedConn(c);
  auto* r = bc->Reader();
  std::vector<std::byte> hundred(100, std::byte{'!'});
  // 4000 unread bytes in a 4096-byte buffer leave room for 96, so appending 100 is refused and the
  // contents stay as they were.
  r->SetWindow(0, 4000);
  EXPECT_FALSE(bc->AppendData(hundred));
  EXPECT_EQ(r->Buffered(), 4000u);
  // 4096 - 196 = 3900 unread bytes, with the only free room in front. They move to the start, the
  // 100 new bytes follow, and index 3900 is the first of those.
  r->SetWindow(196, 4096);  // 3900 unread, no tail room
  EXPECT_TRUE(bc->AppendData(hundred));
  EXPECT_EQ(r->ReadPos(), 0u);
  EXPECT_EQ(r->Buffered(), 4000u);
  EXPECT_EQ(r->Unread()[3900], std::byte{'!'});
}

TEST(WarpConnWithBioReaderTest, AdoptsOnlyAReaderHoldingBytes) {
  auto [peer, c] = ConnectedPair();
  // The reader holds no bytes, so the connection comes back unwrapped.
  EXPECT_EQ(WarpConnWithBioReader(c, std::make_unique<BufReader>(c, 4096)), c);
  auto r = std::make_unique<BufReader>(c, 4096);
  ASSERT_TRUE(Sync(peer->Write(Bytes("GET / HTTP/1.1\r\n\r\nearly"))));
  // The request line and blank line are 14 + 4 = 18 bytes; consuming them leaves "early" in the
  // reader.
  auto pk = Sync(r->Peek(18));
  ASSERT_FALSE(pk.err);
  r->Consume(18);
  auto w = WarpConnWithBioReader(c, std::move(r));
  auto* bc = dynamic_cast<BufferedConn*>(w.get());
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->Peeked());
  EXPECT_EQ(Sync(readStr(w, 64)).value(), "early");
}

TEST(CachedConnTest, ReturnsTheCacheBeforeTheInnerConnection) {
  auto [peer, c] = ConnectedPair();
  std::string ten = "0123456789";
  auto cc = NewCachedConn(c, {reinterpret_cast<std::byte*>(ten.data()), reinterpret_cast<std::byte*>(ten.data()) + 10});
  EXPECT_FALSE(cc->ReaderReplaceable());
  EXPECT_EQ(Sync(readStr(cc, 4)).value(), "0123");
  // Nothing waits on the socket: the remaining 6 come from the cache alone.
  EXPECT_EQ(Sync(readStr(cc, 100)).value(), "456789");
  EXPECT_TRUE(cc->ReaderReplaceable());

  auto cc2 = NewCachedConn(c, {std::byte{'a'}, std::byte{'b'}});
  auto got = cc2->ReadCached();
  ASSERT_TRUE(got);
  EXPECT_EQ(Str(got->Bytes()), "ab");
  EXPECT_FALSE(cc2->ReadCached());
  EXPECT_TRUE(cc2->ReaderReplaceable());
}

TEST(EarlyConnTest, AFailedResponseFailsEveryReadButNotWrites) {
  auto [peer, c] = ConnectedPair();
  int runs = 0;
  auto ec = NewEarlyConn(c, [&runs]() -> Task<Error> {
    ++runs;
    co_return Error("bad response");
  });
  EXPECT_FALSE(ec->Success());
  ASSERT_TRUE(Sync(ec->Write(Bytes("req"))));
  EXPECT_EQ(Sync(ReadN(peer, 3)).first, "req");
  // The second read gets the stored error: runs stays at 1.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Sync(readStr(ec, 4)).error().Text(), "bad response");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ec->Success());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  EXPECT_FALSE(ec->ReaderReplaceable());
}

TEST(EarlyConnTest, ConcurrentReadersShareOneResponse) {
  auto [peer, c] = ConnectedPair();
  std::atomic<int> runs{0};
  auto ec = NewEarlyConn(c, [&runs]() -> Task<Error> {
    ++runs;
    // Keeps the first response in progress long enough for the other callers to arrive while it
    // runs.
    co_await Sleep(30ms);
    co_return Error();
  });
  std::vector<std::future<Error>> fs;
  for (int i = 0; i < 4; ++i)
    fs.push_back(boost::asio::co_spawn(runtime::Executor(), ec->Response(), boost::asio::use_future));
  for (auto& f : fs) EXPECT_FALSE(f.get());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(ec->Success());
  EXPECT_TRUE(ec->ReaderReplaceable());
}

TEST(RefConnTest, KeepsTheOwnerAliveUntilDestroyed) {
  auto [peer, c] = ConnectedPair();
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  // The owner is moved in, so the wrapper holds the only strong reference and watch shows exactly
  // when it lets go.
  auto rc = NewRefConn(c, std::move(owner));
  // Closing doesn't drop the owner; destroying the wrapper does.
  rc->Close();
  EXPECT_FALSE(watch.expired());
  rc.reset();
  EXPECT_TRUE(watch.expired());
}

class needsHandshake final : public ForwardConn, public HandshakeTester {
 public:
  using ForwardConn::ForwardConn;
  bool NeedHandshake() const override { return true; }
};

TEST(NeedHandshakeTest, FindsTheTestAlongTheChain) {
  auto [peer, c] = ConnectedPair();
  EXPECT_FALSE(NeedHandshake(c.get()));
  auto early = std::make_shared<needsHandshake>(c);
  // The outer wrapper has no handshake test of its own, so the answer must come from the
  // connection inside it.
  EXPECT_TRUE(NeedHandshake(NewRefConn(early, nullptr).get()));
}

}  // namespace
}  // namespace korvel::net

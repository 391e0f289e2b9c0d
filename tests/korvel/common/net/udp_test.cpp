/*
 * Drives UDP packet connections over loopback sockets, then the packet wrappers over an in-memory
 * connection. Sync runs each coroutine on the runtime's pool and blocks the test thread until it
 * finishes, so a send has completed before the read that follows it starts. Where a test needs
 * overlap instead, it spawns coroutines and collects their futures later. The captured log lines
 * are shared with code running on the pool and are touched only under their mutex.
 */
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/bind.h"
#include "korvel/common/net/log_hook.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/net/socket.h"
#include "platform/net/socket.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using korvel::testing::After;
using korvel::testing::Bytes;
using korvel::testing::Str;
using korvel::testing::Sync;

// Port 0 lets the system pick a free port, so sockets in one test never collide; the peer's
// address is then taken from LocalAddr(). Sender and receiver are both made this way.
EnhancePacketConnPtr listen(const char* ip = "127.0.0.1") {
  return ListenUDP(HostPort(*IP::Parse(ip), 0)).value();
}

// The connection pointer is a by-value parameter, so the coroutine frame holds its own copy even
// when the read is spawned and collected later.
Task<PacketRead> waitRead(EnhancePacketConnPtr c) { co_return co_await c->WaitReadFrom(); }

std::vector<std::string> logged;
std::mutex logMu;
void captureLog(std::string_view line) {
  std::lock_guard lk(logMu);
  logged.emplace_back(line);
}

TEST(UdpTest, WaitReadFromHandsOutPooledBlocks) {
  auto server = listen();
  auto client = listen();
  auto to = server->LocalAddr();

  // A zero-length datagram: its source, no data, nothing to release, and no end of stream.
  ASSERT_TRUE(Sync(client->WriteTo({}, to)));
  auto r0 = Sync(waitRead(server));
  EXPECT_FALSE(r0.err);
  EXPECT_TRUE(r0.data.empty());
  // An empty put means no block was lent, so a caller has to test it before calling it.
  EXPECT_FALSE(r0.put);
  EXPECT_EQ(r0.addr, client->LocalAddr());

  std::string big(1500, 'u');
  ASSERT_TRUE(Sync(client->WriteTo(Bytes(big), to)));
  auto r1 = Sync(waitRead(server));
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(Str(r1.data), big);
  ASSERT_TRUE(r1.put);
  // Only the address is kept: after put() the block belongs to the pool again and r1.data must not
  // be read.
  auto* block = r1.data.data();
  r1.put();
  // The block is back in its class: the next datagram-sized request on this thread gets it.
  EXPECT_EQ(pool::Get(static_cast<ptrdiff_t>(pool::DatagramBufferSize)).data(), block);
}

TEST(UdpTest, OversizedDatagramsAreDroppedNotCut) {
  {
    std::lock_guard lk(logMu);
    logged.clear();  // the test may run repeatedly
  }
  SetDebugLog(captureLog);
  auto server = listen();
  auto client = listen();
  // One hundred bytes more than a pooled block holds, yet below what a UDP datagram can carry, so
  // the send succeeds and the receiver has to deal with the size.
  std::string huge(pool::DatagramBufferSize + 100, 'h');
  ASSERT_TRUE(Sync(client->WriteTo(Bytes(huge), server->LocalAddr())));
  ASSERT_TRUE(Sync(client->WriteTo(Bytes("small"), server->LocalAddr())));
  // A single read yields the second datagram: the oversized one is logged and skipped inside the
  // read and does not surface as an error.
  auto r = Sync(waitRead(server));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Str(r.data), "small");
  {
    std::lock_guard lk(logMu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("larger than 16384 bytes"), std::string::npos) << logged[0];
  }
  SetDebugLog(nullptr);

  // ReadFrom into a smaller buffer reports the datagram as too large instead of returning part of it.
  ASSERT_TRUE(Sync(client->WriteTo(Bytes("0123456789"), server->LocalAddr())));
  std::byte small[4];
  EXPECT_FALSE(Sync(server->ReadFrom(small)).has_value());
}

TEST(UdpTest, ReadDeadlineAndClose) {
  auto server = listen();
  // The setters return an Error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(server->SetReadDeadline(After(30ms)));
  auto r = Sync(waitRead(server));
  EXPECT_EQ(r.err, ErrTimeout());
  // An empty deadline clears the expired one; otherwise the next read would time out and never get
  // as far as the close.
  ASSERT_FALSE(server->SetReadDeadline({}));
  auto pending = boost::asio::co_spawn(runtime::Executor(), waitRead(server), boost::asio::use_future);
  // Gives the spawned read time to start waiting, so that Close() has to wake it.
  std::this_thread::sleep_for(20ms);
  server->Close();
  EXPECT_EQ(pending.get().err, ErrNetClosing());
}

// Datagrams already queued are taken without a round through the executor each (a handler posted before the
// reads runs only once they wait), in order; a past deadline and a close still win over them.
TEST(UdpTest, QueuedDatagramsAreReadWithoutWaiting) {
  auto server = listen();
  auto client = listen();
  constexpr int kQueued = 48;
  // The receive queue's memory, to see every datagram queued (the system may deliver them after the send).
  auto queued = [&] {
    // The kernel fills an array of counters; the receive-queue entry counts its own bookkeeping as
    // well as the payload, so it can't be compared with payload sizes.
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t l = sizeof mem;
    dynamic_cast<RawConn&>(*server).Control([&](int fd) { ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &l); });
    return mem[SK_MEMINFO_RMEM_ALLOC];
  };
  // Gives up quietly after 5000 sleeps of 1 ms, about five seconds; the ASSERT_GE further down
  // reports a queue that never filled.
  auto waitQueued = [&](uint32_t bytes) {
    for (int i = 0; i < 5000 && queued() < bytes; ++i) std::this_thread::sleep_for(1ms);
  };
  ASSERT_TRUE(Sync(client->WriteTo(Bytes("0"), server->LocalAddr())));
  waitQueued(1);
  // Measures what one datagram costs and scales it, as the payloads are all one or two digits
  // long. If one took 768 bytes, the wait would be for 48 * 768 = 36864.
  uint32_t one = queued();
  for (int i = 1; i < kQueued; ++i) ASSERT_TRUE(Sync(client->WriteTo(Bytes(std::to_string(i)), server->LocalAddr())));
  waitQueued(one * kQueued);
  ASSERT_GE(queued(), one * kQueued);
  // The reads and the posted handler share this strand, so the handler can't run until the reading
  // coroutine gives the strand up.
  auto strand = runtime::Strand();
  auto readAll = [](EnhancePacketConnPtr c, boost::asio::any_io_executor strand) -> Task<std::pair<int, std::string>> {
    // Shared ownership, because the handler may run after the coroutine has finished and its frame
    // is gone.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(strand, [posted] { *posted = true; });
    int beforePosted = 0;
    std::string order;
    std::byte buf[64];
    for (int i = 0; i < kQueued; ++i) {
      auto r = co_await c->ReadFrom(buf);
      if (!r) co_return std::pair{beforePosted, "error: " + r.error().Text()};
      // Counts reads that finished before the handler ran. One read that went through the executor
      // would let the handler in and leave the count below 48.
      if (!*posted) ++beforePosted;
      order += std::string(reinterpret_cast<const char*>(buf), r->first) + " ";
    }
    co_return std::pair{beforePosted, order};
  };
  auto [beforePosted, order] =
      boost::asio::co_spawn(strand, readAll(server, strand), boost::asio::use_future).get();
  std::string want;
  for (int i = 0; i < kQueued; ++i) want += std::to_string(i) + " ";
  EXPECT_EQ(order, want);
  EXPECT_EQ(beforePosted, kQueued);

  ASSERT_TRUE(Sync(client->WriteTo(Bytes("late"), server->LocalAddr())));
  // The deadline has already passed, so the read must report a timeout even though "late" was
  // sent.
  ASSERT_FALSE(server->SetReadDeadline(Clock::now() - 1ms));
  std::byte buf[64];
  auto late = Sync(server->ReadFrom(buf));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ErrTimeout());
  ASSERT_FALSE(server->SetReadDeadline({}));
  server->Close();
  auto closed = Sync(server->ReadFrom(buf));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), ErrNetClosing());
}

TEST(UdpTest, IPv6SourcesCarryTheScopeIdAsZone) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(53);
  sa.sin6_addr.s6_addr[0] = 0xfe;
  sa.sin6_addr.s6_addr[1] = 0x80;
  sa.sin6_addr.s6_addr[15] = 1;
  // A zero scope gives an empty zone, and scope 5 gives the decimal text "5", not an interface
  // name.
  for (auto [scope, zone] : {std::pair{0u, ""}, std::pair{5u, "5"}}) {
    sa.sin6_scope_id = scope;
    auto hp = platform::net::HostPortFromSockaddr(&sa);
    EXPECT_EQ(hp.Addr().Zone(), zone);
    EXPECT_EQ(hp.Port(), 53);
    EXPECT_TRUE(hp.Addr().Is6());
  }
  // A live IPv6 loopback datagram: scope 0, so no zone.
  auto server = ListenUDP(HostPort(*IP::Parse("::1"), 0));
  if (!server) GTEST_SKIP() << "no IPv6 loopback";
  auto client = ListenUDP(HostPort(*IP::Parse("::1"), 0)).value();
  ASSERT_TRUE(Sync(client->WriteTo(Bytes("six"), (*server)->LocalAddr())));
  auto r = Sync(waitRead(*server));
  EXPECT_EQ(r.addr.Addr().String(), "::1");
  EXPECT_EQ(r.addr.Addr().Zone(), "");
}

// A packet connection that knows nothing but ReadFrom/WriteTo, with a domain source and no local address.
class plainPacketConn : public PacketConn {
 public:
  // A queued empty string is a zero-length datagram, while an empty queue fails with ErrEOF. Data
  // longer than the buffer is cut to fit.
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    std::lock_guard lk(mu);
    if (queue.empty()) co_return Fail(ErrEOF());
    auto d = queue.front();
    queue.erase(queue.begin());
    std::memcpy(b.data(), d.data(), std::min(b.size(), d.size()));
    co_return std::pair{std::min(b.size(), d.size()), HostPort(std::string("example.com"), 53)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override {
    // The write suspends halfway: interleaved writers would tear the datagram.
    std::string d(reinterpret_cast<const char*>(b.data()), b.size());
    size_t half = d.size() / 2;
    {
      std::lock_guard lk(mu);
      written.append(d, 0, half);
    }
    // The lock is released before suspending: the coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it. The gap also lets a second writer
    // in.
    co_await Sleep(std::chrono::milliseconds(1));
    {
      std::lock_guard lk(mu);
      written.append(d, half);
    }
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }

  std::mutex mu;
  std::vector<std::string> queue;
  std::string written;
};

TEST(PacketWrappersTest, EnhanceBindAndThreadSafe) {
  auto plain = std::make_shared<plainPacketConn>();
  plain->queue = {"", "dgram"};
  auto e = packet::NewEnhancePacketConn(plain);
  EXPECT_EQ(packet::NewEnhancePacketConn(e), e);  // already offers WaitReadFrom
  auto r0 = Sync(waitRead(e));
  EXPECT_TRUE(r0.data.empty());
  EXPECT_FALSE(r0.put);
  auto r1 = Sync(waitRead(e));
  EXPECT_EQ(Str(r1.data), "dgram");
  EXPECT_EQ(r1.addr.Fqdn(), "example.com");

  auto bound = NewBindPacketConn(plain, HostPort(IP::V4(127, 0, 0, 1), 9));
  EXPECT_EQ(bound->LocalAddr(), HostPort(IP::V4(0, 0, 0, 0), 0));
  EXPECT_EQ(bound->RemoteAddr().Port(), 9);
  plain->queue = {"from anyone"};
  std::byte b[32];
  // All 11 bytes arrive although their source is example.com:53 and not the bound peer, so Read
  // doesn't filter by sender.
  EXPECT_EQ(Sync(bound->Read(b)).value(), 11u);

  auto ts = packet::NewThreadSafePacketConn(plain);
  EXPECT_TRUE(ts->ReaderReplaceable());
  EXPECT_FALSE(ts->WriterReplaceable());
  std::vector<std::future<Result<size_t>>> fs;
  // Bytes() only views these strings, so they must stay alive and unchanged until every future is
  // done.
  std::vector<std::string> msgs(8);
  for (int i = 0; i < 8; ++i) msgs[i].assign(200, static_cast<char>('a' + i));
  for (auto& m : msgs)
    fs.push_back(boost::asio::co_spawn(runtime::Executor(), ts->WriteTo(Bytes(m), {}), boost::asio::use_future));
  for (auto& f : fs) EXPECT_TRUE(f.get().has_value());
  // 8 messages of 200 bytes make 1600. They may land in any order, but each 200-byte stretch has
  // to hold a single letter.
  ASSERT_EQ(plain->written.size(), 1600u);
  for (size_t i = 0; i < 1600; i += 200)
    EXPECT_EQ(plain->written.substr(i, 200), std::string(200, plain->written[i])) << "torn datagram at " << i;
}

}  // namespace
}  // namespace korvel::net

#include "korvel/common/net/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/relay.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::After;
using korvel::testing::Bytes;
using korvel::testing::ConnectedPair;
using korvel::testing::ReadN;
using korvel::testing::Str;
using korvel::testing::Sync;

// Runs t on ex (a strand of the pool), as the kernel runs a connection's task.
template <class T>
std::future<T> startOn(const asio::any_io_executor& ex, Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future);
}

Task<Error> readErr(ConnPtr c) {
  std::byte b[16];
  auto r = co_await c->Read(b);
  co_return r ? Error() : r.error();
}

// Writes until the socket stops taking bytes (the peer reads none), then returns how the last write ended.
Task<Error> writeUntilStuck(ConnPtr c) {
  std::vector<std::byte> chunk(1 << 20);
  for (;;) {
    auto r = co_await c->Write(chunk);
    if (!r) co_return r.error();
  }
}

size_t openDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

// Waits for cond (generously: a loaded machine) and tells whether it came.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Close from a thread other than the connection's wakes a pending read and a pending write with the closed
// error, whether both run on the socket's strand or the write comes from another task's strand; the peer sees
// the end before Close is even waited for, and everything after Close fails at once.
TEST(SocketTest, CloseFromAnotherThreadEndsPendingReadAndWrite) {
  for (bool sameStrand : {true, false}) {
    SCOPED_TRACE(sameStrand ? "read and write on one strand" : "write from another strand");
    auto [a, peer] = ConnectedPair();
    auto strand = runtime::Strand();
    auto reading = startOn(strand, readErr(a));
    ASSERT_NE(reading.wait_for(30ms), std::future_status::ready);
    auto writing = startOn(sameStrand ? strand : runtime::Strand(), writeUntilStuck(a));
    ASSERT_NE(writing.wait_for(100ms), std::future_status::ready) << "the write never blocked";

    std::thread closer([&a = a] { EXPECT_FALSE(a->Close()); });
    closer.join();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), ErrNetClosing());
    EXPECT_EQ(writing.get(), ErrNetClosing());

    // The peer is told at once: it reads what was written, then the end (or a reset, as unread bytes remain).
    auto drained = Sync(ReadN(peer, size_t(1) << 30));
    EXPECT_TRUE(drained.second);

    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(a->Close());
    std::byte b[1];
    EXPECT_EQ(Sync(a->Read(b)).error(), ErrNetClosing());
    EXPECT_EQ(Sync(a->Write(Bytes("x"))).error(), ErrNetClosing());
    EXPECT_EQ(a->CloseWrite(), ErrNetClosing());
    bool ran = false;
    auto* raw = dynamic_cast<RawConn*>(a.get());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->Control([&](int) { ran = true; }), ErrNetClosing());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(a->SetDeadline(After(10ms)));
  }
}

// A deadline set from another thread reaches a read pending on the connection's strand: a near one ends it
// with the timeout, a past one at once, and a cleared one (the latest call wins) leaves it waiting for data.
TEST(SocketTest, ReadDeadlineFromAnotherThreadReachesAPendingRead) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> set;
    bool timesOut;
  };
  const Case cases[] = {
      {"near", [](Conn& c) { c.SetReadDeadline(After(40ms)); }, true},
      {"past", [](Conn& c) { c.SetReadDeadline(Clock::now() - 1s); }, true},
      {"set then cleared",
       [](Conn& c) {
         c.SetReadDeadline(After(40ms));
         c.SetReadDeadline({});
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, peer] = ConnectedPair();
    auto reading = startOn(runtime::Strand(), readErr(a));
    ASSERT_NE(reading.wait_for(30ms), std::future_status::ready);
    std::thread setter([&tc, &a = a] { tc.set(*a); });
    setter.join();
    if (tc.timesOut) {
      ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(reading.get(), ErrTimeout());
      // The connection still works once the deadline is lifted.
      ASSERT_FALSE(a->SetReadDeadline({}));
      ASSERT_TRUE(Sync(peer->Write(Bytes("ok"))));
      EXPECT_EQ(Sync(ReadN(a, 2)).first, "ok");
    } else {
      EXPECT_NE(reading.wait_for(200ms), std::future_status::ready) << "a cleared deadline still fired";
      ASSERT_TRUE(Sync(peer->Write(Bytes("ok"))));
      ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(reading.get());
    }
  }
}

// Close frees the port before it returns (a reloaded configuration binds it next), for a TCP listener and a UDP
// socket alike: called from another thread while an Accept or a read waits on the socket's strand, on that strand
// itself, or before any operation fixed a strand. What waited ends with the closed error.
TEST(SocketTest, CloseFreesThePortAtOnce) {
  enum How { fromAnotherThread, onItsStrand, beforeAnyOperation };
  for (bool udp : {false, true}) {
    for (How how : {fromAnotherThread, onItsStrand, beforeAnyOperation}) {
      SCOPED_TRACE(std::string(udp ? "UDP" : "TCP listener") + " closed " +
                   (how == fromAnotherThread ? "from another thread"
                    : how == onItsStrand     ? "on its strand"
                                             : "before any operation"));
      auto any = HostPort(IP::V4(127, 0, 0, 1), 0);
      std::function<Error()> close;
      HostPort addr;
      std::function<Result<bool>()> bindAgain;
      ListenerPtr l;
      EnhancePacketConnPtr u;
      if (udp) {
        u = ListenUDP(any).value();
        addr = u->LocalAddr();
        close = [u] { return u->Close(); };
        bindAgain = [addr]() -> Result<bool> {
          auto again = ListenUDP(addr);
          if (!again) return Fail(again.error());
          (*again)->Close();
          return true;
        };
      } else {
        l = ListenTCP(any).value();
        addr = l->Addr();
        close = [l] { return l->Close(); };
        bindAgain = [addr]() -> Result<bool> {
          auto again = ListenTCP(addr);
          if (!again) return Fail(again.error());
          (*again)->Close();
          return true;
        };
      }
      auto strand = runtime::Strand();
      std::future<Error> waiting;
      if (how != beforeAnyOperation) {
        waiting = udp ? startOn(strand, [](EnhancePacketConnPtr u) -> Task<Error> {
          std::byte b[16];
          auto r = co_await u->ReadFrom(b);
          co_return r ? Error() : r.error();
        }(u))
                      : startOn(strand, [](ListenerPtr l) -> Task<Error> {
                          auto c = co_await l->Accept();
                          co_return c ? Error() : c.error();
                        }(l));
        ASSERT_NE(waiting.wait_for(30ms), std::future_status::ready);
      }
      if (how == onItsStrand) {
        std::promise<Error> closed;
        asio::post(strand, [&] { closed.set_value(close()); });
        EXPECT_FALSE(closed.get_future().get());
      } else {
        std::thread closer([&] { EXPECT_FALSE(close()); });
        closer.join();
      }
      auto again = bindAgain();
      EXPECT_TRUE(again) << again.error().Text();
      if (waiting.valid()) {
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), ErrNetClosing());
      }
    }
  }
}

// Close races reads, writes, deadlines and Control from other threads; every call ends, none touches a
// descriptor after its socket let it go (the sanitizers and the descriptor count would show it), and every
// descriptor is closed in the end.
TEST(SocketTest, CloseRacingEveryCallLeavesNoDescriptor) {
  size_t before = openDescriptors();
  for (int round = 0; round < 40; ++round) {
    auto [a, peer] = ConnectedPair();
    auto strand = runtime::Strand();
    auto reading = startOn(strand, [](ConnPtr c) -> Task<void> {
      std::byte b[256];
      while (co_await c->Read(b)) {
      }
    }(a));
    auto writing = startOn(runtime::Strand(), [](ConnPtr c) -> Task<void> {
      std::vector<std::byte> chunk(4096);
      while (co_await c->Write(chunk)) {
      }
    }(a));
    std::atomic<bool> stop{false};
    std::thread poker([&a = a, &stop] {
      auto* raw = dynamic_cast<RawConn*>(a.get());
      while (!stop.load()) {
        raw->Control([](int fd) {
          int v = 0;
          socklen_t len = sizeof v;
          ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len);
        });
        a->SetDeadline(After(1h));
        a->SetDeadline({});
      }
    });
    auto echoing = startOn(runtime::Strand(), [](ConnPtr c) -> Task<void> {
      std::byte b[4096];
      while (auto r = co_await c->Read(b)) {
        if (!co_await c->Write(std::span(b, *r))) break;
      }
    }(peer));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    std::thread closer([&a = a] { a->Close(); });
    a->Close();
    closer.join();
    stop = true;
    poker.join();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    peer->Close();
    ASSERT_EQ(echoing.wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " descriptors open, " << before << " before";
}

// A read that loses a first-of race after its bytes came (its completion queued behind the rival's while the
// reader's strand was busy) keeps them: the next read gets them first, and so does a copy, which splices. The
// losing read runs on the socket's strand, or comes from another strand to a socket whose strand is fixed.
TEST(SocketTest, AReadThatLosesARaceKeepsItsBytes) {
  for (bool otherStrand : {false, true}) {
    for (bool copyAfter : {false, true}) {
      SCOPED_TRACE(std::string(otherStrand ? "reader off the socket's strand" : "reader on the socket's strand") +
                   (copyAfter ? ", then a copy" : ", then a read"));
      auto [a, peer] = ConnectedPair();
      if (otherStrand) {
        ASSERT_TRUE(startOn(runtime::Strand(), a->Write(Bytes("x"))).get());
        ASSERT_EQ(Sync(ReadN(peer, 1)).first, "x");
      }
      auto strand = runtime::Strand();
      auto racing = startOn(strand, [](ConnPtr c) -> Task<bool> {
        std::byte b[64];
        auto r = co_await FirstOf(c->Read(b), Sleep(1ms));
        co_return r.index() == 1;
      }(a));
      // Runs on the reader's strand once the race has begun: the rival's timer expires, then the bytes come and
      // the read takes them, while neither completion can run yet.
      std::promise<void> blocked;
      asio::post(strand, [&, peer = peer] {
        std::this_thread::sleep_for(30ms);
        auto* raw = dynamic_cast<RawConn*>(peer.get());
        raw->Control([](int fd) { ::send(fd, "hello", 5, MSG_NOSIGNAL); });
        std::this_thread::sleep_for(150ms);
        blocked.set_value();
      });
      ASSERT_TRUE(racing.get()) << "the timer lost the race";
      blocked.get_future().get();
      ASSERT_TRUE(Sync(peer->Write(Bytes(" world"))));
      peer->Close();
      if (!copyAfter) {
        auto got = Sync(ReadN(a, 100));
        EXPECT_EQ(got.first, "hello world");
        EXPECT_TRUE(got.second.Is(ErrEOF()));
        continue;
      }
      auto [dst, sink] = ConnectedPair();
      auto spliced = SplicedBytes();
      auto n = startOn(runtime::Strand(), Copy(dst, a)).get();
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, 11);
      EXPECT_EQ(SplicedBytes() - spliced, 11) << "the copy did not splice";
      dst->Close();
      EXPECT_EQ(Sync(ReadN(sink, 100)).first, "hello world");
    }
  }
}

// A UDP socket read on one strand and written from others: each datagram arrives, and Close from another
// thread ends the pending read.
TEST(SocketTest, UdpWritersOnOtherStrandsAndCloseFromAnotherThread) {
  auto server = ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0)).value();
  auto client = ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0)).value();
  auto to = server->LocalAddr();
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < 8; ++i)
    writers.push_back(startOn(runtime::Strand(), [](EnhancePacketConnPtr c, HostPort to) -> Task<bool> {
      for (int k = 0; k < 20; ++k)
        if (!co_await c->WriteTo(Bytes("d"), to)) co_return false;
      co_return true;
    }(client, to)));
  for (auto& w : writers) EXPECT_TRUE(w.get());
  auto got = std::make_shared<std::atomic<int>>(0);
  auto reading = startOn(runtime::Strand(), [](EnhancePacketConnPtr c,
                                               std::shared_ptr<std::atomic<int>> got) -> Task<Error> {
    std::byte b[16];
    for (;;) {
      auto r = co_await c->ReadFrom(b);
      if (!r) co_return r.error();
      ++*got;
    }
  }(server, got));
  EXPECT_TRUE(eventually([&] { return got->load() == 160; })) << got->load() << " datagrams";
  std::thread closer([&] { server->Close(); });
  closer.join();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get(), ErrNetClosing());
}

}  // namespace
}  // namespace korvel::net

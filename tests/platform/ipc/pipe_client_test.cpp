// The core's end of the pipe against a plain Unix-socket server of the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/ipc/frame_codec.h"
#include "platform/ipc/pipe_client.h"

namespace tarvolen::ipc {
namespace {

using namespace std::chrono_literals;

// Runs the coroutine on the runtime's strand and blocks until its result is there. Calling it from
// the strand itself would wait for work that cannot start.
template <class T>
T sync(boost::asio::awaitable<T> t) {
  return boost::asio::co_spawn(korvel::runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// The length 4 is given explicitly because most encoded lengths contain zero bytes, which would
// end a C string early.
std::string header(std::uint32_t n) {
  unsigned char h[4];
  encodeFrameLength(n, h);
  return std::string(reinterpret_cast<char*>(h), 4);
}

// A blocking listener in a directory of its own, serving one peer. accept() must come before
// write() and readExactly(), which use `peer`; the destructor closes both descriptors and removes
// the directory.
struct Server {
  explicit Server(int backlog = 4) {
    char tmpl[] = "/tmp/pipe-client-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/s.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of the field, so the last byte keeps the zero from the
    // initialiser.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
  }
  ~Server() {
    if (peer >= 0) ::close(peer);
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  // The kernel completes a connection while it waits in the backlog, so a test can dial first and
  // accept afterwards on the same thread.
  void accept() { peer = ::accept(fd, nullptr, nullptr); }
  void write(const std::string& s) const { ASSERT_EQ(::write(peer, s.data(), s.size()), ssize_t(s.size())); }
  // One read() may bring less than was asked for, hence the loop. At the end of the stream or on
  // an error the result is shorter than `n`.
  std::string readExactly(std::size_t n) const {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t r = ::read(peer, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, std::size_t(r));
    }
    return out;
  }
  std::string dir, path;
  int fd = -1, peer = -1;
};

TEST(FrameDecoder, FramesSurviveAnySplitAndTheLimitIsCheckedFromTheHeader) {
  const std::string stream = *encodeFrameText("{\"a\":1}") + *encodeFrameText("") + *encodeFrameText(std::string(70000, 'x'));
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(5), std::size_t(4096), stream.size()}) {
    FrameDecoder d;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      // prepare() lends room to write into and commit() says how much of it was filled; next() is
      // asked only after that.
      auto space = d.prepare(n);
      std::memcpy(space.data(), stream.data() + at, n);
      d.commit(n);
      while (auto f = d.next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 3u) << chunk;
    EXPECT_EQ(got[2], std::string(70000, 'x'));
    EXPECT_EQ(d.buffered(), 0u);
  }
  FrameDecoder over;
  const std::string bytes = *encodeFrameText("ok") + header(kMaxFrameBytes + 1);
  auto space = over.prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  over.commit(bytes.size());
  EXPECT_EQ(over.next(), "ok");
  EXPECT_FALSE(over.next());
  EXPECT_TRUE(over.failed());
  // The sending side keeps the same limit and gives no frame for a body one byte over it.
  EXPECT_FALSE(encodeFrameText(std::string(kMaxFrameBytes + 1, 'x')));
  EXPECT_EQ(frameTooLargeMessage(), "IPC frame exceeds 33554432 bytes");
}

TEST(PipeClient, BusyServerIsRetriedUntilTheDeadline) {
  Server s(0);
  // Fill the backlog so the next connect is refused as busy.
  std::vector<int> fillers;
  // Connects until the kernel refuses one; the sockets are non-blocking, so a full backlog gives
  // an error instead of a wait. The refused socket is put in `fillers` too and is closed with the
  // rest.
  for (int i = 0; i < 16; ++i) {
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, s.path.c_str(), sizeof a.sun_path - 1);
    const bool queued = ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fillers.push_back(f);
    if (!queued) break;
  }
  const auto start = std::chrono::steady_clock::now();
  auto failed = PipeClient::Dial(s.path, {200ms, 10ms});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(korvel::ErrTimeout())) << failed.error().Text();
  // The 200 ms allowed must be largely used up, which shows that a busy server does not end the
  // dialling at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // Room made while it waits: the next attempt gets in.
  std::thread drain([&] {
    std::this_thread::sleep_for(50ms);
    // The count includes the refused filler. With one filler queued and the second refused, the
    // two accepts take the first filler and then the connection dialled below, so the thread ends
    // once that dial has got in.
    for (int i = 0; i < int(fillers.size()); ++i) ::close(::accept(s.fd, nullptr, nullptr));
  });
  auto ok = PipeClient::Dial(s.path, {2000ms, 10ms});
  drain.join();
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
  for (int f : fillers) ::close(f);
}

TEST(PipeClient, MissingSocketFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto r = PipeClient::Dial("/tmp/pipe-client-absent/none.sock");
  ASSERT_FALSE(r);
  // A socket file that does not exist is final, unlike a full backlog, so no retry time is spent
  // on it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_NE(r.error().Text().find("No such file"), std::string::npos) << r.error().Text();
}

TEST(PipeClient, ReadsTellTheCleanEndFromAnEndInsideAFrame) {
  struct Case {
    std::string bytes;
    const korvel::Error* want;
  };
  // The first case ends between frames. The second promises five bytes and brings two, the third
  // stops after one of the four length bytes, and the fourth announces one byte over the limit.
  const Case cases[] = {{*encodeFrameText("one"), &korvel::ErrEOF()},
                        {*encodeFrameText("one") + header(5) + "ab", &korvel::ErrUnexpectedEOF()},
                        {*encodeFrameText("one") + "\x01", &korvel::ErrUnexpectedEOF()},
                        {*encodeFrameText("one") + header(kMaxFrameBytes + 1), &ErrFrameTooLarge()}};
  for (const auto& c : cases) {
    Server s;
    auto client = PipeClient::Dial(s.path);
    ASSERT_TRUE(client);
    s.accept();
    s.write(c.bytes);
    // Shutting down the sending side lets the client read what was written and then the end. The
    // oversized case stays open, so its error has to come from the length alone.
    if (c.want != &ErrFrameTooLarge()) ::shutdown(s.peer, SHUT_WR);
    auto first = sync((*client)->ReadFrame());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "one");
    auto end = sync((*client)->ReadFrame());
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(*c.want)) << end.error().Text();
  }
}

TEST(PipeClient, FramesFromManyThreadsLeaveWholeAndTheLimitHoldsOnSending) {
  Server s;
  auto client = PipeClient::Dial(s.path);
  ASSERT_TRUE(client);
  s.accept();
  // The refused frame puts nothing on the wire: the first bytes read below already belong to a
  // sender's frame.
  EXPECT_TRUE((*client)->Send(std::string(kMaxFrameBytes + 1, 'x')).Is(ErrFrameTooLarge()));
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&, t] {
      // Each thread has its own letter and size; thread 2 sends 2000 times 'c' after its prefix.
      // Together that is about 1.1 MB, sent before the server reads a byte, so Send() must queue
      // without waiting for the reader.
      for (int i = 0; i < 50; ++i)
        (*client)->Send(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(1000 + t * 500, 'a' + t));
    });
  for (auto& t : senders) t.join();
  // A false result means that the frame was accepted. It is exactly at the limit and, sent after
  // the join, must come out last.
  ASSERT_FALSE((*client)->Send(std::string(kMaxFrameBytes, 'z')));
  std::map<int, int> next;
  for (int k = 0; k < 400; ++k) {
    const std::string h = s.readExactly(4);
    ASSERT_EQ(h.size(), 4u);
    const std::string body = s.readExactly(decodeFrameLength(reinterpret_cast<const unsigned char*>(h.data())));
    const int t = std::stoi(body.substr(0, body.find(':')));
    const int i = std::stoi(body.substr(body.find(':') + 1));
    // A new map entry starts at 0, so each thread's numbers must run from 0 upwards; the order
    // between threads is free.
    EXPECT_EQ(i, next[t]++) << "thread " << t;  // each thread's frames in its order
    EXPECT_EQ(body.size(), body.rfind(':') + 1 + 1000 + t * 500);
  }
  const std::string h = s.readExactly(4);
  EXPECT_EQ(decodeFrameLength(reinterpret_cast<const unsigned char*>(h.data())), kMaxFrameBytes);
  EXPECT_EQ(s.readExactly(kMaxFrameBytes), std::string(kMaxFrameBytes, 'z'));
}

// The server does not read while a large reply holds the writer, so every later frame waits in the queue.
TEST(PipeClient, BoundedFramesStopAtTheirBoundWhileRepliesAlwaysQueue) {
  struct Case {
    FrameBound bound;
    std::size_t size;
  };
  // The first bound stops at its count of 3, with 3000 bytes far below 1 MiB. The second stops at
  // its bytes: three frames make 9000, and a fourth would make 12000, over 10000.
  for (const Case& c : {Case{{3, 1 << 20}, 1000}, Case{{100, 10000}, 3000}}) {
    Server s;
    auto client = PipeClient::Dial(s.path);
    ASSERT_TRUE(client);
    s.accept();
    // 4 MiB is meant to be more than the socket buffers hold. If it fitted, the bounded frames
    // would drain and the count below would not hold.
    const std::string big(4 << 20, 'r');
    ASSERT_FALSE((*client)->Send(big));
    std::size_t accepted = 0;
    for (int i = 0; i < 10; ++i) {
      auto e = (*client)->TrySend(std::to_string(i) + std::string(c.size - 1, 'e'), c.bound);
      if (e) {
        EXPECT_TRUE(e.Is(ErrQueueFull())) << e.Text();
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, 3u) << c.size;
    // The large reply is waiting as well but is not counted, since it went through Send().
    EXPECT_EQ((*client)->PendingBounded(), 3u);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE((*client)->Send("reply " + std::to_string(i)));

    auto next = [&] {
      const std::string h = s.readExactly(4);
      return h.size() == 4 ? s.readExactly(decodeFrameLength(reinterpret_cast<const unsigned char*>(h.data())))
                           : std::string();
    };
    // Frames leave in the order they were accepted, bounded or not, and the refused one leaves no
    // trace between them.
    EXPECT_EQ(next(), big);
    for (std::size_t i = 0; i < accepted; ++i) EXPECT_EQ(next(), std::to_string(i) + std::string(c.size - 1, 'e'));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(next(), "reply " + std::to_string(i));
    // Written frames give their room back; a frame alone is never too big for the byte cap.
    for (int i = 0; i < 200 && (*client)->PendingBounded() > 0; ++i) std::this_thread::sleep_for(5ms);
    // The server can have read the bytes before the client counts them as written, hence the
    // polling above.
    EXPECT_EQ((*client)->PendingBounded(), 0u);
    EXPECT_FALSE((*client)->TrySend(std::string(c.bound.bytes + 1, 'x'), c.bound));
    EXPECT_EQ(next(), std::string(c.bound.bytes + 1, 'x'));
  }
}

TEST(PipeClient, WritesAfterCloseAreReportedNotLost) {
  Server s;
  auto client = PipeClient::Dial(s.path);
  ASSERT_TRUE(client);
  s.accept();
  std::atomic<int> reported{0};
  (*client)->SetWriteErrorHandler([&](const korvel::Error&) { ++reported; });
  (*client)->Close();
  // Send() gives no error here; the loss goes to the handler, which has already run when Send()
  // returns, as the next check does not wait.
  EXPECT_FALSE((*client)->Send("late"));
  EXPECT_EQ(reported.load(), 1);
}

}  // namespace
}  // namespace tarvolen::ipc

// The panel client's own HTTP reader: answers framed by length, by chunks and by the connection's end, compressed
// or not, fed whole and a byte at a time; then over loopback sockets from a scripted server (plain and TLS), where
// an answer past the cap is refused before the server could send much more of it, redirects are followed and the
// application client's proxy is used.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <QNetworkProxy>
#include <gtest/gtest.h>
#include <zlib.h>

#include "app/account/api/http_answer_reader.h"
#include "app/account/api/panel_http.h"
#include "tests/app/account/api/panel_test_support.h"
#include "tests/support/memory_peak.h"

namespace tarvolen::account::reader_test {

using namespace std::chrono_literals;
using testing::FakePanel;
using testing::TestCa;
using State = HttpAnswerReader::State;
using Failure = HttpAnswerReader::Failure;

// Compresses the text in a single call. The 16 added to the window bits asks zlib for a gzip
// header and trailer in place of its own format, which a Content-Encoding of gzip needs.
std::string gzipOf(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is asked after the stream is set up, because its answer depends on the settings.
  // With that much room one Z_FINISH call is enough, and total_out then gives the real length to
  // trim to.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Frames data as one chunk: the length in hex, a line end, the data, a line end. Ten bytes start
// with "a". The data must not be empty, since a chunk of size 0 marks the end of the whole body.
std::string chunkOf(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Splits the body into chunks of piece bytes and adds the closing chunk. Five bytes with a piece
// of 2 give chunks of 2, 2 and 1, the last being cut short by substr. piece must be above zero or
// the loop would not move on.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) out += chunkOf(std::string_view(body).substr(at, piece));
  return out + "0\r\n\r\n";
}

TEST(HttpAnswerReader, FramingsCapsAndMalformedAnswersWholeAndByteByByte) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string te = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string zeros(1 << 20, '\0');
  // The cases are built around a cap of 64 bytes. A length of 65 is refused from the head alone.
  // With chunks, hex 20 brings 32 bytes and hex 30 announces 48 more, so the sum of 80 is refused
  // at the size line, before the second chunk's data. Bytes after a complete body, such as EXTRA,
  // are not part of it.
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;  // the connection ends after the bytes
    State state;
    Failure failure;
    // Compared only when the answer is complete; the failing cases leave it empty.
    std::string body;
  } cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", false, State::done, Failure::none, "hello"},
      {"length of zero", ok + "Content-Length: 0\r\n\r\n", false, State::done, Failure::none, ""},
      {"chunked with an extension and a trailer", te + "3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: v\r\n\r\n", false,
       State::done, Failure::none, "hello"},
      {"close-delimited", ok + "Content-Type: text/plain\r\n\r\nhello", true, State::done, Failure::none, "hello"},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", false,
       State::done, Failure::none, "hi"},
      {"bare line ends", "HTTP/1.0 404 Not Found\nContent-Length: 2\n\nno", false, State::done, Failure::none, "no"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, State::done, Failure::none,
       ""},
      {"gzip, chunked", ok + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(gzipOf("hello"), 3),
       false, State::done, Failure::none, "hello"},
      {"announced past the cap", ok + "Content-Length: 65\r\n\r\n", false, State::failed, Failure::tooLarge, ""},
      {"a chunk past the cap", te + "20\r\n" + std::string(32, 'a') + "\r\n30\r\n", false, State::failed,
       Failure::tooLarge, ""},
      {"close-delimited past the cap", ok + "\r\n" + std::string(65, 'a'), false, State::failed, Failure::tooLarge,
       ""},
      {"inflated past the cap", ok + "Content-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(gzipOf(zeros).size()) + "\r\n\r\n" + gzipOf(zeros),
       false, State::failed, Failure::tooLarge, ""},
      {"a chunk size that is not hex", te + "zz\r\nhello\r\n", false, State::failed, Failure::malformed, ""},
      {"a chunk size too long", te + std::string(40, 'f') + "\r\n", false, State::failed, Failure::malformed, ""},
      {"a chunk without its line end", te + "2\r\nhiX\r\n0\r\n\r\n", false, State::failed, Failure::malformed, ""},
      {"two lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi", false, State::failed,
       Failure::malformed, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, State::failed, Failure::malformed, ""},
      {"a header without a colon", ok + "Broken\r\n\r\n", false, State::failed, Failure::malformed, ""},
      {"a head that never ends", ok + "X: " + std::string(HttpAnswerReader::kMaxHead, 'a'), false, State::failed,
       Failure::malformed, ""},
      {"cut within the length", ok + "Content-Length: 9\r\n\r\nhel", true, State::failed, Failure::truncated, ""},
      {"cut within the chunks", te + "5\r\nhel", true, State::failed, Failure::truncated, ""},
      {"nothing at all", "", true, State::failed, Failure::truncated, ""},
  };
  for (const auto& c : cases) {
    // Feeding single bytes puts a break at every possible place, inside a size line, between a
    // carriage return and its line feed, or within the gzip data. The result must be the same as
    // for one piece.
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", a byte at a time" : ", whole"));
      HttpAnswerReader r(64);
      if (byteByByte) {
        // Feeding goes on after the reader is done or has failed, so later bytes must not change a
        // state that is already final.
        for (char ch : c.bytes) r.feed(std::string_view(&ch, 1));
      } else {
        r.feed(c.bytes);
      }
      // finish stands for the connection's end. A close-delimited body is complete only through
      // it, and a cut answer is known to be cut only then. The other cases must reach their state
      // from the bytes alone.
      if (c.closed) r.finish();
      EXPECT_EQ(r.state(), c.state) << r.failureText();
      EXPECT_EQ(r.failure(), c.failure) << r.failureText();
      if (c.state == State::done) EXPECT_EQ(r.body(), c.body);
    }
  }
  // A HEAD's answer has no body whatever its length says.
  HttpAnswerReader head(64, true);
  // 500 is past the cap of 64 and no body bytes follow, yet the answer is done once its head ends:
  // for a HEAD the announced length neither counts against the cap nor is waited for.
  EXPECT_EQ(head.feed(ok + "Content-Length: 500\r\n\r\n"), State::done);
}

// A loopback server for one connection: reads the request's head, then runs its script, which writes the answer.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&)>;
  // Listens before it returns, so a client may connect at once, even before the thread has reached
  // its accept.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and getsockname below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the listener set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // Ends the wait for a connection, for a test whose client never comes. A running script does
    // not look at it, so the join waits for the script to return. The listener is closed only
    // after the join, when the thread no longer uses it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // False once the client has gone.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only a part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
      // connection an error result; without it the signal would end the whole test process.
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // Counts what the system accepted, which includes bytes still in socket buffers that the
      // client has not read.
      sent_ += n;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next request head on the connection.
  std::string readHead() {
    // Reads one byte at a time so that nothing past the blank line is taken: what follows stays on
    // the connection for the next call. If the client closes early, the part read so far is
    // returned.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn_, &c, 1, 0) == 1) head += c;
    return head;
  }
  std::int64_t sent() const { return sent_; }
  // Returns a copy under the lock, since the server's thread writes the string. It is empty until
  // a request head has been read.
  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // Polls for 50 ms at a time, so that stop_ is looked at again and the destructor is not held
    // up when nobody connects.
    while (!stop_ && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    conn_ = ::accept(listener_, nullptr, nullptr);
    const std::string head = readHead();
    char buf[4096];
    {
      // Stored before the script writes anything, so a test that has its answer can already read
      // the request.
      std::lock_guard lock(mu_);
      request_ = head;
    }
    script_(*this);
    ::shutdown(conn_, SHUT_WR);
    // Until the client closes, so the answer's last bytes are not reset away.
    pollfd c{conn_, POLLIN, 0};
    // Gives up after 100 rounds, about 5 seconds with a silent client, so a connection left open
    // cannot hold the test for good.
    for (int i = 0; i < 100 && ::poll(&c, 1, 50) >= 0; ++i)
      if ((c.revents & (POLLIN | POLLHUP)) && ::recv(conn_, buf, sizeof buf, 0) <= 0) break;
    ::close(conn_);
  }

  Script script_;
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sent_{0};
  // Mutable so that request(), which is const, can lock it.
  mutable std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// Makes a script that sends fixed bytes, at once or with a pause after each. The script owns its
// copy of the bytes, because it runs later on the server's thread.
ScriptedServer::Script answering(std::string bytes, std::chrono::milliseconds perByte = 0ms) {
  return [bytes = std::move(bytes), perByte](ScriptedServer& s) {
    if (perByte == 0ms) {
      s.write(bytes);
      return;
    }
    for (char c : bytes) {
      // Stops as soon as the client has gone, rather than sleeping through the rest of the answer.
      if (!s.write(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(perByte);
    }
  };
}

// A chunked answer of `total` bytes without a length, written until the client goes.
ScriptedServer::Script endless(std::int64_t total, std::string extraHeaders = "") {
  return [total, extraHeaders](ScriptedServer& s) {
    if (!s.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extraHeaders +
                 "Transfer-Encoding: chunked\r\n\r\n"))
      return;
    // The hex size 100000 is 1048576, the same as 1 << 20. The two must be changed together or the
    // framing breaks.
    const std::string piece = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (std::int64_t at = 0; at < total; at += 1 << 20)
      if (!s.write(piece)) return;
    // Reached only if each piece was accepted; a client that refuses the answer ends the script
    // earlier.
    s.write("0\r\n\r\n");
  };
}

class PanelHttpTest : public testing::PanelTest {
 protected:
  using Result = std::expected<HttpResponse, HttpFailure>;
  // Sends one GET and waits for its outcome. The default cap is 8 MiB, and the expected error
  // texts below are built from the same number.
  std::shared_ptr<testing::Outcome<Result>> fetch(const std::string& url, std::int64_t cap = 8 << 20) {
    // The client is kept from one call to the next while the cap stays the same. The memory test
    // depends on this, as it measures whether a second answer reuses the first one's buffer.
    if (!client_ || client_->timeouts().maxAnswerBytes != cap) {
      PanelHttpTimeouts limits;
      limits.maxAnswerBytes = cap;
      client_ = std::make_unique<PanelHttpClient>(http_, clock_, limits);
    }
    PanelHttpRequest r;
    r.url = url;
    auto out = testing::start(client_->send(std::move(r)));
    // A check that does not stop the test, because a fatal one cannot be used in a function that
    // returns a value. Callers therefore assert that out->value is set before they look inside.
    EXPECT_TRUE(finish(out, 30s)) << url;
    return out;
  }
  std::unique_ptr<PanelHttpClient> client_;
};

TEST_F(PanelHttpTest, AnswersOverLoopbackByEveryFraming) {
  const std::string json = R"({"status":"success","data":[1,2,3]})";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // Built by the client's own text function for the default cap, so the check follows the wording
  // and the number.
  const std::string tooLarge = answerTooLargeText(8 << 20);
  // The failing cases each stop at a different point. A length of 9 MiB against the 8 MiB cap is
  // refused from the head, with no body sent. The 20 MiB of chunks are refused on the way. The
  // last case promises 100 bytes, sends one and closes.
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string error;  // "" for the JSON answer
  } cases[] = {
      {"length", answering(ok + "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json), ""},
      {"chunked", answering(ok + "Transfer-Encoding: chunked\r\n\r\n" + chunked(json, 7)), ""},
      {"close-delimited", answering(ok + "\r\n" + json), ""},
      {"gzip", answering(ok + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipOf(json).size()) +
                         "\r\n\r\n" + gzipOf(json)),
       ""},
      {"a slow trickle, a byte at a time", answering(ok + "Transfer-Encoding: chunked\r\n\r\n" + chunked(json, 5), 3ms),
       ""},
      {"announced past the cap", answering(ok + "Content-Length: " + std::to_string(9 << 20) + "\r\n\r\n"), tooLarge},
      {"chunks past the cap", endless(20 << 20), tooLarge},
      {"a malformed chunk size", answering(ok + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n"),
       "A chunk's size is not valid"},
      {"cut short", answering(ok + "Content-Length: 100\r\n\r\n{"), "The remote host closed the connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since it takes a single connection.
    ScriptedServer server(c.script);
    auto out = fetch(server.base() + "/api/v1/x?a=b");
    ASSERT_TRUE(out->value);
    // The query must arrive behind the path unchanged.
    EXPECT_NE(server.request().find("GET /api/v1/x?a=b HTTP/1.1\r\n"), std::string::npos) << server.request();
    if (c.error.empty()) {
      ASSERT_TRUE(out->value->has_value()) << out->value->error().message.value_or("");
      EXPECT_EQ((*out->value)->status, 200);
      // Compares parsed JSON, so a framing or inflating mistake that damages the text would show
      // here.
      EXPECT_EQ((*out->value)->body, boost::json::parse(json));
    } else {
      ASSERT_FALSE(out->value->has_value());
      EXPECT_EQ(out->value->error().message, c.error);
    }
  }
}

// The errors as the pages tell them: past the cap and malformed answers are the panel's data being unreadable.
TEST_F(PanelHttpTest, RefusedAnswersAreInvalidResponsesAndAStatusKeepsItsBody) {
  // 20 MiB against the 8 MiB cap, without a length in the head, so the refusal comes while the
  // body is being read.
  ScriptedServer big(endless(20 << 20));
  auto refused = fetch(big.base() + "/");
  ASSERT_TRUE(refused->value && !refused->value->has_value());
  EXPECT_EQ(panelErrorCode(panelErrorFromTransport(refused->value->error())), "API_INVALID_RESPONSE");
  ScriptedServer broken(answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto malformed = fetch(broken.base() + "/");
  ASSERT_TRUE(malformed->value && !malformed->value->has_value());
  EXPECT_EQ(panelErrorCode(panelErrorFromTransport(malformed->value->error())), "API_INVALID_RESPONSE");
  ScriptedServer denied(answering("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
                                  "\r\n{\"message\":\"no\"}"));
  auto status = fetch(denied.base() + "/");
  ASSERT_TRUE(status->value && !status->value->has_value());
  // A 403 is a failure as well, but it keeps the response. Its parsed body stays available, so the
  // panel's own message is not lost.
  EXPECT_EQ(status->value->error().type, HttpFailureType::badResponse);
  ASSERT_TRUE(status->value->error().response);
  EXPECT_EQ(status->value->error().response->body, boost::json::parse(R"({"message":"no"})"));
}

// A 400 MiB answer without a length costs the cap and a read, not the answer: the client stops reading once past
// the cap, so the server gets little more than that (and what the loopback's socket buffers hold) out. Asked
// again, the client fills the buffer it already has.
TEST_F(PanelHttpTest, AHugeChunkedAnswerIsRefusedWithLittleMemoryAndLittleRead) {
  constexpr std::int64_t kHuge = std::int64_t{400} << 20;
  std::vector<std::int64_t> rises;
  // Plain, gzip, plain: the third round repeats the first on the same client, so its memory rise
  // shows what a request costs once the buffer exists.
  for (const bool compressed : {false, true, false}) {
    SCOPED_TRACE(compressed ? "gzip of zeros" : "plain");
    std::unique_ptr<ScriptedServer> server;
    if (compressed) {
      // 400 MiB of zeros in one gzip stream that the server sends in pieces.
      server = std::make_unique<ScriptedServer>([](ScriptedServer& s) {
        if (!s.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        z_stream z{};
        // The fastest level is used because up to 400 MiB must pass through the compressor while
        // the test waits.
        deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        const std::string zeros(1 << 20, '\0');
        std::string out(1 << 16, '\0');
        // The same 1 MiB of zeros is fed again on each turn, up to 400 times, so the server itself
        // never holds the large answer.
        for (std::int64_t at = 0; at < kHuge; at += zeros.size()) {
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
          z.avail_in = static_cast<uInt>(zeros.size());
          do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_NO_FLUSH);
            const std::size_t made = out.size() - z.avail_out;
            // zlib may keep its output back, so made can be 0. Writing that as a chunk would send
            // the size 0 and end the body early, hence the check before the write.
            if (made > 0 && !s.write(chunkOf(std::string_view(out).substr(0, made)))) {
              // The client has gone, so the stream's memory is released here before leaving.
              deflateEnd(&z);
              return;
            }
          } while (z.avail_out == 0);
        }
        deflateEnd(&z);
      });
    } else {
      server = std::make_unique<ScriptedServer>(endless(kHuge));
    }
    std::shared_ptr<testing::Outcome<Result>> out;
    // The server runs in this same process, so its own pieces count in the measured rise too.
    const std::int64_t rise = ::testsupport::MemoryRise([&] { out = fetch(server->base() + "/"); });
    ASSERT_TRUE(out->value && !out->value->has_value());
    EXPECT_EQ(out->value->error().message, answerTooLargeText(8 << 20));
    std::printf("[ memory ] %s: rise %lld KiB, server sent %lld KiB\n", compressed ? "gzip" : "plain",
                static_cast<long long>(rise >> 10), static_cast<long long>(server->sent() >> 10));
    // 40 MiB is a tenth of the answer. Holding the whole body, plain or inflated, would go far
    // past it.
    EXPECT_LT(rise, 40 << 20);
    // The cap of 8 MiB plus 32 MiB for socket buffers. Only the plain rounds are held to it, since
    // for gzip the bytes sent are compressed and say nothing about how much was inflated.
    if (!compressed) EXPECT_LT(server->sent(), std::int64_t{8 << 20} + (32 << 20));
    rises.push_back(rise);
  }
  // The third answer took no new buffer of the cap's size (what rises is the server's own pieces).
  EXPECT_LT(rises[2], 8 << 20);
}

// Redirects are followed as the shared client followed them: a POST sent on by 302 goes on as a GET without its
// body, 307 keeps both, and https is never left for http.
TEST_F(PanelHttpTest, RedirectsAreFollowed) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\ntrue";
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    // Created before the redirecting server, whose Location header needs this one's port.
    ScriptedServer target(answering(answer));
    ScriptedServer first(answering("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + target.base() +
                                   "/there\r\nContent-Length: 0\r\n\r\n"));
    client_ = std::make_unique<PanelHttpClient>(http_, clock_);
    PanelHttpRequest r;
    r.method = "POST";
    r.url = first.base() + "/here";
    // Written out as {"a":1} this is 7 bytes, the length looked for at the target below.
    r.body = boost::json::object{{"a", 1}};
    auto out = testing::start(client_->send(std::move(r)));
    ASSERT_TRUE(finish(out, 30s));
    ASSERT_TRUE(out->value && out->value->has_value()) << out->value->error().message.value_or("");
    EXPECT_EQ((*out->value)->body, boost::json::value(true));
    EXPECT_TRUE(target.request().starts_with(status == 302 ? "GET /there " : "POST /there ")) << target.request();
    // Checks both directions at once: with 307 the target must see the body's length, and with 302
    // it must not.
    EXPECT_EQ(target.request().find("Content-Length: 7\r\n") != std::string::npos, status == 307) << target.request();
  }
  TestCa& ca = TestCa::instance();
  FakePanel secure(ca.leaf.CertPEM(), ca.leaf.KeyPEM());
  // A working server stands at the plain address, so the failure must come from the refused step
  // down from https and not from a target that cannot be reached.
  ScriptedServer plain(answering(answer));
  auto down = testing::answerWith(301, "");
  down.location = plain.base() + "/";
  secure.route("GET", "/down", down);
  auto out = fetch("https://127.0.0.1:" + std::to_string(secure.port()) + "/down");
  ASSERT_TRUE(out->value && !out->value->has_value());
  EXPECT_EQ(out->value->error().message, "Insecure redirect");
}

// The application client's proxy carries the request: a tunnel asked of it, then the request inside.
TEST_F(PanelHttpTest, TheClientsProxyIsUsed) {
  // Declared before the proxy, whose thread writes to it, so that it is still there until that
  // thread has been joined.
  std::string inner;
  // Two heads come over one connection. The server reads the CONNECT before the script starts;
  // after the script's answer, the request sent inside the tunnel is read by readHead.
  ScriptedServer proxy([&inner](ScriptedServer& s) {
    if (!s.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    inner = s.readHead();
    s.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
  });
  // Set before fetch makes the client. The port is the part of base() after its last colon.
  http_.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                               static_cast<quint16>(std::stoi(proxy.base().substr(proxy.base().rfind(':') + 1)))));
  // A name nothing resolves: only the proxy can reach it.
  auto out = fetch("http://panel.invalid:8080/api/v1/x");
  ASSERT_TRUE(out->value && out->value->has_value()) << out->value->error().message.value_or("");
  EXPECT_EQ((*out->value)->body, boost::json::array());
  // A tunnel is asked for even though the address is plain http.
  EXPECT_TRUE(proxy.request().starts_with("CONNECT panel.invalid:8080 HTTP/1.1\r\n")) << proxy.request();
  // Inside the tunnel the request looks like a direct one: only the path in its first line, and
  // the host with its port in the header.
  EXPECT_TRUE(inner.starts_with("GET /api/v1/x HTTP/1.1\r\nHost: panel.invalid:8080\r\n")) << inner;
}

TEST_F(PanelHttpTest, TlsAnswersByLengthAndByChunksWithTheTestCa) {
  TestCa& ca = TestCa::instance();
  FakePanel panel(ca.leaf.CertPEM(), ca.leaf.KeyPEM());
  panel.route("GET", "/length", testing::answerWith(200, R"({"a":1})"));
  auto chunkedRoute = testing::answerWith(200, R"({"b":2})");
  chunkedRoute.chunked = true;
  panel.route("GET", "/chunked", chunkedRoute);
  // A JSON string of 9 MiB, valid in itself, so only the 8 MiB cap can be the reason for its
  // refusal.
  auto bigRoute = testing::answerWith(200, "\"" + std::string(9 << 20, 'x') + "\"");
  bigRoute.chunked = true;
  panel.route("GET", "/big", bigRoute);
  const std::string base = "https://127.0.0.1:" + std::to_string(panel.port());
  auto byLength = fetch(base + "/length");
  ASSERT_TRUE(byLength->value && byLength->value->has_value()) << byLength->value->error().message.value_or("");
  EXPECT_EQ((*byLength->value)->body, boost::json::parse(R"({"a":1})"));
  auto byChunks = fetch(base + "/chunked");
  ASSERT_TRUE(byChunks->value && byChunks->value->has_value());
  EXPECT_EQ((*byChunks->value)->body, boost::json::parse(R"({"b":2})"));
  // Repeats the cap check over TLS, where the bytes pass through decryption before they are
  // counted. The same client has just read two small answers, so the refusal is not tied to a
  // first request.
  auto big = fetch(base + "/big");
  ASSERT_TRUE(big->value && !big->value->has_value());
  EXPECT_EQ(big->value->error().message, answerTooLargeText(8 << 20));
}

}  // namespace tarvolen::account::reader_test

// Byte 0: bit 0 turns pass-through on, bits 1-2 pick the server's mode; byte 1 sets the read piece size. The rest
// is what the peer sends; "@S@", "@P@" and "@U@" become valid tokens (stream GET /session, poll GET /session,
// stream POST /api/v1/upload) so that the routes behind the token check are reached. Checks: a handed-back
// connection replays exactly what was sent; an answered one was answered with an HTTP status line; a started
// tunnel got a token, or is a duplex stream that got the downlink head.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"
#include "korvel/transport/sudoku/obfs/httpmask/stream.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku::httpmask;

[[maybe_unused]] const bool kCrypto = (OPENSSL_init_crypto(0, nullptr), true);
const SysTime kNow(std::chrono::seconds(1'700'000'000));

void check(bool ok) {
  if (!ok) std::abort();
}

class entryConn final : public net::Conn {
 public:
  entryConn(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min({b.size(), in_.size() - off_, piece_});
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  std::string out;

 private:
  std::string in_;
  size_t off_ = 0, piece_;
};

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

net::Task<std::pair<HandleOutcome, std::string>> run(TunnelServerPtr srv, std::shared_ptr<entryConn> c) {
  auto o = co_await srv->HandleConn(c);
  std::string replayed;
  if (o.result == HandlePassThrough) {
    std::vector<std::byte> buf(1024);
    for (;;) {
      auto r = co_await o.conn->Read(buf);
      if (!r) break;
      replayed.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }
  co_return std::pair{o, replayed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* modes[] = {"stream", "poll", "auto", "legacy"};
  bool passThrough = data[0] & 1;
  auto srv = NewTunnelServer(modes[(data[0] >> 1) & 3], (data[0] & 8) ? "cdn" : "", "fuzz-key",
                             std::chrono::seconds(0), passThrough, {}, {}, nullptr);
  srv->clock.Now = [] { return kNow; };
  std::string in(reinterpret_cast<const char*>(data + 2), size - 2);
  auto a = newTunnelAuth("fuzz-key", std::chrono::seconds(0));
  replaceAll(in, "@S@", a->token("stream", "GET", "/session", kNow));
  replaceAll(in, "@P@", a->token("poll", "GET", "/session", kNow));
  replaceAll(in, "@U@", a->token("stream", "POST", "/api/v1/upload", kNow));
  auto c = std::make_shared<entryConn>(in, 1 + data[1] % 97);
  auto done = boost::asio::co_spawn(runtime::Strand(), run(srv, c), boost::asio::use_future).get();
  const auto& o = done.first;
  switch (o.result) {
    case HandlePassThrough:
      check(done.second == in);
      check(c->out.empty());
      break;
    case HandleDone:
      check(in.empty() ? !c->out.size() : (c->out.empty() || c->out.starts_with("HTTP/1.1 ")));
      break;
    case HandleStartTunnel:
      // An auto server also upgrades WebSocket requests (fuzz_sudoku_ws covers them).
      if (c->out.starts_with("HTTP/1.1 101 ")) break;
      check(c->out.starts_with("HTTP/1.1 200 OK\r\n"));
      // A session with its token, or the single-request duplex stream behind the downlink head.
      if (c->out == kTunnelResponseHead) {
        check(srv->sessionCount() == 0);
      } else {
        check(c->out.find("\r\n\r\ntoken=") != std::string::npos);
        check(srv->sessionCount() == 1);
      }
      break;
  }
  return 0;
}

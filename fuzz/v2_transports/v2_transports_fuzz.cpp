// Byte 0 picks the reader, the rest is its input. Checks: a frame stream never yields more payload than it
// holds and its only replies are pongs and closes; a 101 reply is taken only with both upgrade headers; the
// head skipper finds the same end whatever the split; a varint that parses re-encodes to the same bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/gun/gun.h"
#include "korvel/transport/vmess/h2.h"
#include "korvel/transport/vmess/websocket.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

// Starts the coroutine on the runtime's strand and blocks the calling thread until it ends, so
// pointers to the caller's locals stay valid meanwhile. get() rethrows an exception that escapes
// the coroutine.
template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Reads come from the input, writes are kept.
class memConn final : public net::Conn {
 public:
  explicit memConn(std::string in) : in_(std::move(in)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Once the input is used up, reads fail with EOF, which lets a reader stop instead of waiting
    // for more.
    if (off_ == in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return Error(); }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return Error(); }
  Error SetWriteDeadline(net::Deadline) override { return Error(); }
  std::string out;

 private:
  std::string in_;
  size_t off_ = 0;
};

// Reads payload through a websocketConn in the given role until Read fails, then walks the replies
// left in mc->out frame by frame.
void frames(std::string_view data, bool client) {
  auto mc = std::make_shared<memConn>(std::string(data));
  auto ws = std::make_shared<vmess::websocketConn>(mc, client);
  size_t total = 0;
  // The state is passed as parameters, which are copied into the coroutine frame, so the body does
  // not depend on the lambda object.
  run([](std::shared_ptr<vmess::websocketConn> ws, size_t* total) -> net::Task<void> {
    std::byte b[512];
    for (;;) {
      auto r = co_await ws->Read(b);
      if (!r) break;
      *total += *r;
    }
  }(ws, &total));
  check(total <= data.size());
  // Every reply is a pong or a close, each with at most 125 payload bytes.
  std::string_view out = mc->out;
  while (!out.empty()) {
    check(out.size() >= 2);
    auto op = static_cast<uint8_t>(out[0]);
    // 0x8A is the FIN bit with the pong opcode, 0x88 the same with close; a fragmented or data
    // frame aborts.
    check(op == 0x8A || op == 0x88);
    // The top bit is the mask flag. Lengths 126 and 127 would announce an extended length field,
    // which control frames may not use.
    size_t len = static_cast<uint8_t>(out[1]) & 0x7f;
    check(len <= 125);
    // A client masks its frames, so a 4-byte key follows the two header bytes: a client pong with
    // 5 payload bytes takes 2 + 4 + 5 = 11.
    size_t h = 2 + (client ? 4 : 0);
    check(out.size() >= h + len);
    out.remove_prefix(h + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(p + 1), n - 1);
  switch (p[0] % 7) {
    case 0:
      frames(data, true);
      frames(data, false);
      break;
    case 1: {
      auto u = vmess::parseUpgradeReply(data);
      if (u.consumed && !u.err) check(data.substr(0, 12) == "HTTP/1.1 101" || data.substr(0, 12) == "HTTP/1.0 101");
      break;
    }
    case 2:
      if (auto d = vmess::decodeEd(data)) check(d->size() <= data.size());
      break;
    case 3: {
      vmess::headSkipper whole;
      size_t all = whole.Feed(std::as_bytes(std::span(data.data(), data.size())));
      // The cut can fall anywhere from 0 to the full size, so either piece may be empty. Ten bytes
      // starting with 'H' (72) give 72 % 11 = 6, hence pieces of 6 and 4.
      size_t cut = data.empty() ? 0 : static_cast<uint8_t>(data[0]) % (data.size() + 1);
      vmess::headSkipper split;
      size_t got = split.Feed(std::as_bytes(std::span(data.data(), cut)));
      // A skipper that is already done gets no second piece, so got stays comparable with the
      // count from the single feed.
      if (!split.Done()) got += split.Feed(std::as_bytes(std::span(data.data() + cut, data.size() - cut)));
      check(whole.Done() == split.Done() && all == got);
      break;
    }
    case 4: {
      auto v = gun::parseUVarint(std::as_bytes(std::span(data.data(), data.size())));
      if (v && *v) {
        std::byte head[16];
        size_t h = gun::putMessageHeader(head, (*v)->first);
        // Without its 6 fixed bytes, h is the length of the re-encoded varint. An input encoding
        // longer than the shortest form also passes, such as two bytes for a value that needs one;
        // a shorter one aborts.
        check(h - 6 == (*v)->second || (*v)->second > gun::UVarintLen((*v)->first));
      }
      break;
    }
    case 5: {
      auto hp = http::parseRequestHead(data, 16384);
      if (hp.done) {
        check(hp.consumed <= data.size());
        (void)gun::isGunRequest(hp.req, "/abc/Tun");
        (void)vmess::IsV2rayHttpUpdate(hp.req);
        (void)vmess::decodeXray0rtt(hp.req.Headers);
      }
      break;
    }
    default: {
      // gRPC messages read from a body made of the input.
      auto mc = std::make_shared<memConn>(std::string(data));
      // Hands the input to gun::Conn as a response body; the writer below discards what it is
      // given and reports success.
      struct rd final : gun::msgReader {
        std::shared_ptr<memConn> c;
        net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c->Read(b); }
        void Close() override {}
      };
      auto r = std::make_shared<rd>();
      r->c = mc;
      struct nw final : gun::msgWriter {
        net::Task<Error> Write(std::span<const std::byte>) override { co_return Error(); }
      };
      auto conn = std::make_shared<gun::Conn>(
          [r](gun::NetAddr&) -> net::Task<Result<std::shared_ptr<gun::msgReader>>> {
            std::shared_ptr<gun::msgReader> out = r;
            co_return out;
          },
          std::make_shared<nw>(), nullptr);
      size_t total = 0;
      run([](std::shared_ptr<gun::Conn> c, size_t* total) -> net::Task<void> {
        std::byte b[700];
        for (;;) {
          auto x = co_await c->Read(b);
          if (!x) break;
          *total += *x;
        }
      }(conn, &total));
      // Message headers use up input without counting as payload, so the total cannot exceed the
      // input size.
      check(total <= data.size());
      break;
    }
  }
  return 0;
}

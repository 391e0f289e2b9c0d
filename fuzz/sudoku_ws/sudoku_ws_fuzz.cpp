// Byte 0 picks the part: 0 and 1 the framed stream's reader (server and client side) over the peer's frames,
// 2 the tunnel server's entry in ws mode ("@W@" becomes a valid token, bit 3 of byte 0 turns the fallback on,
// bit 4 sets a path root), 3 the client's check of a 101 answer. Byte 1 sets the read piece size. Checks: the
// reader never yields more than it was given and writes only whole pong and close frames, masked on the client
// side alone; the entry hands back every byte it refused to a fallback, answers with a status line, and starts a
// tunnel only behind a 101 with its accept value; the answer check never reads past the data.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/stream_support.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"
#include "korvel/transport/sudoku/obfs/httpmask/ws.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku::httpmask;
using fuzzsupport::check;
using fuzzsupport::run;
using scriptedConn = fuzzsupport::ScriptedConn;

const SysTime kNow(std::chrono::seconds(1'700'000'000));

net::Task<size_t> readFrames(std::shared_ptr<wsStreamConn> ws) {
  size_t total = 0;
  std::vector<std::byte> buf(97);
  for (;;) {
    auto r = co_await ws->Read(buf);
    if (!r) co_return total;
    total += *r;
  }
}

// The frames the reader wrote in its replies: whole, FIN set, pong or close, masked iff masked.
void checkReplies(std::string_view out, bool masked) {
  while (!out.empty()) {
    check(out.size() >= 2);
    const uint8_t b0 = uint8_t(out[0]), b1 = uint8_t(out[1]);
    check((b0 & 0x80) != 0);
    check((b0 & 0x0f) == 0x0a || (b0 & 0x0f) == 0x08);
    check(((b1 & 0x80) != 0) == masked);
    const size_t len = b1 & 0x7f;
    check(len <= 125);
    const size_t whole = 2 + (masked ? 4 : 0) + len;
    check(out.size() >= whole);
    out.remove_prefix(whole);
  }
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

net::Task<std::pair<HandleOutcome, std::string>> entry(TunnelServerPtr srv, std::shared_ptr<scriptedConn> c) {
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
  const size_t piece = 1 + data[1] % 61;
  std::string in(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] & 3) {
    case 0:
    case 1: {
      const bool client = data[0] & 1;
      auto c = std::make_shared<scriptedConn>(in, piece);
      auto ws = newWSStreamConn(c, client ? wsSide::client : wsSide::server);
      check(run(readFrames(ws)) <= in.size());
      checkReplies(c->out, client);
      break;
    }
    case 2: {
      const bool passThrough = data[0] & 8;
      auto srv = NewTunnelServer((data[0] & 4) ? "auto" : "ws", (data[0] & 16) ? "cdn" : "", "fuzz-key",
                                 std::chrono::seconds(0), passThrough, {}, {}, nullptr);
      srv->clock.Now = [] { return kNow; };
      replaceAll(in, "@W@", newTunnelAuth("fuzz-key", std::chrono::seconds(0))->token("ws", "GET", "/ws", kNow));
      auto c = std::make_shared<scriptedConn>(in, piece);
      auto done = run(entry(srv, c));
      switch (done.first.result) {
        case HandlePassThrough:
          check(done.second == in);
          check(c->out.empty());
          break;
        case HandleDone:
          check(c->out.empty() || c->out.starts_with("HTTP/1.1 "));
          break;
        case HandleStartTunnel:
          check(c->out.starts_with("HTTP/1.1 101 Switching Protocols\r\n") ||
                c->out.starts_with("HTTP/1.1 200 OK\r\n"));
          if (c->out.starts_with("HTTP/1.1 101 ")) check(c->out.find("\r\nSec-WebSocket-Accept: ") != std::string::npos);
          done.first.conn->Close();
          break;
      }
      break;
    }
    default: {
      size_t headers = 0;
      auto r = checkWSUpgradeReply(in, "dGhlIHNhbXBsZSBub25jZQ==", [&](std::string_view, std::string_view) {
        ++headers;
        return Error();
      });
      check(r.consumed <= in.size());
      if (r.consumed) check(!r.err && in.compare(0, 5, "HTTP/") == 0);
      (void)checkWSUpgradeRequest(in);
      break;
    }
  }
  return 0;
}

// The HTTP mask tunnel server: sessions opened per second through its entry (request in, token answer out), a
// pass-through of a raw stream beside reading the same bytes plainly, and the half pipe's throughput beside the
// kernel's in-memory pipe.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/sudoku/obfs/httpmask/halfpipe.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"

using namespace korvel;
using namespace korvel::sudoku::httpmask;

namespace {

// Drives the tunnel server and the pipes as coroutines on the runtime while the benchmark's thread
// waits on a future for each result. The server runs use an in-memory connection that replays a
// preset request and records the answer, so no socket cost enters. The pass-through run and the
// plain run read the same bytes with the same drain loop and differ by the server's entry. Both
// pipes go through one throughput routine, with a writer running beside the reader.
template <class T>
std::future<T> spawnTunnel(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future);
}

// Hands out preset bytes, then the end; keeps what is written.
class benchConn final : public net::Conn {
 public:
  explicit benchConn(const std::string& in) : in_(in) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    // With 64 preset bytes and a 4096-byte buffer, the first read gives 64 and the second reports
    // the end.
    size_t n = std::min(b.size(), in_.size() - off_);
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
  // Only a reference is kept, so the string must outlive the connection. The callers pass a local
  // declared before it or a static.
  const std::string& in_;
  size_t off_ = 0;
};

// Any read error ends the count, not just a normal end, so a caller that needs the full length
// must compare the result.
net::Task<size_t> drain(net::ConnPtr c) {
  std::vector<std::byte> buf(4096);
  size_t n = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return n;
    n += *r;
  }
}

void BM_TunnelSessionOpen(benchmark::State& s) {
  auto srv = NewTunnelServer("stream", "", "bench-key", std::chrono::seconds(0), false, {}, {}, nullptr);
  srv->sessionTTL = std::chrono::nanoseconds(0);  // closed below; no reaper per session
  // Tokens are made here with the key given to the server, and a new one is made per request from
  // the current time.
  auto a = newTunnelAuth("bench-key", std::chrono::seconds(0));
  for (auto _ : s) {
    std::string req = "GET /session HTTP/1.1\r\nHost: b\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer " +
                      a->token("stream", "GET", "/session", std::chrono::system_clock::now()) + "\r\n\r\n";
    auto c = std::make_shared<benchConn>(req);
    auto o = spawnTunnel(srv->HandleConn(c)).get();
    if (o.result != HandleStartTunnel) s.SkipWithError("no session");
    // Everything after "token=" in the recorded answer is taken as the token. Closing the session
    // here keeps sessions from piling up over the iterations.
    srv->sessionClose(c->out.substr(c->out.find("token=") + 6));
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

const std::string& rawStream() {
  static const std::string s = [] {
    std::string r(64, '\0');
    // The bytes run from 0x80 to 0xBF. None is ASCII, so the stream cannot be taken for the start
    // of an HTTP request.
    for (size_t i = 0; i < r.size(); ++i) r[i] = char(0x80 + i);
    return r;
  }();
  return s;
}

void BM_PassThroughEntry(benchmark::State& s) {
  auto srv = NewTunnelServer("stream", "", "bench-key", std::chrono::seconds(0), false, {}, {}, nullptr);
  for (auto _ : s) {
    auto c = std::make_shared<benchConn>(rawStream());
    auto n = spawnTunnel([](TunnelServerPtr srv, net::ConnPtr c) -> net::Task<size_t> {
               auto o = co_await srv->HandleConn(c);
               co_return co_await drain(o.conn);
             }(srv, c))
                 .get();
    benchmark::DoNotOptimize(n);
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

void BM_PlainAcceptRead(benchmark::State& s) {
  for (auto _ : s) {
    auto c = std::make_shared<benchConn>(rawStream());
    benchmark::DoNotOptimize(spawnTunnel(drain(c)).get());
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

template <class MakePair>
void pipeThroughput(benchmark::State& s, MakePair make) {
  // The chunk must divide the 1 MiB total: 4096 gives 256 writes and 32768 gives 32. A chunk of
  // 3000 would send 1050000 bytes and fail the length check.
  const size_t chunk = size_t(s.range(0)), total = 1 << 20;
  std::vector<std::byte> data(chunk, std::byte{7});
  for (auto _ : s) {
    auto pair = make();
    net::ConnPtr w = pair.first, r = pair.second;
    // The pipe end is a parameter, not a capture, because the coroutine outlives this temporary
    // lambda and keeps its parameters in its own frame. The data is passed by reference, which
    // holds since the writer's future is waited for below.
    auto writer = spawnTunnel([](net::ConnPtr w, std::vector<std::byte>& d, size_t total) -> net::Task<bool> {
      for (size_t sent = 0; sent < total; sent += d.size()) {
        auto res = co_await w->Write(d);
        if (!res) co_return false;
      }
      // The close is what ends the reader's drain loop.
      w->Close();
      co_return true;
    }(w, data, total));
    // The reader must run while the writer is still at work, since a pipe that holds less than the
    // total makes the writer wait for it.
    auto got = spawnTunnel(drain(r)).get();
    if (!writer.get() || got != total) s.SkipWithError("short transfer");
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(total));
}

void BM_HalfPipe(benchmark::State& s) {
  pipeThroughput(s, [] {
    auto p = newHalfPipe();
    return std::pair<net::ConnPtr, net::ConnPtr>(p.first, p.second);
  });
}

void BM_DeadlinePipe(benchmark::State& s) {
  pipeThroughput(s, [] {
    auto p = net::deadline::Pipe();
    return std::pair<net::ConnPtr, net::ConnPtr>(p.first, p.second);
  });
}

}  // namespace

// Real time is used because the work happens on the runtime's threads while this one blocks, so
// its own CPU time would miss it.
BENCHMARK(BM_TunnelSessionOpen)->UseRealTime();
BENCHMARK(BM_PassThroughEntry)->UseRealTime();
BENCHMARK(BM_PlainAcceptRead)->UseRealTime();
BENCHMARK(BM_HalfPipe)->Arg(4096)->Arg(32768)->UseRealTime();
BENCHMARK(BM_DeadlinePipe)->Arg(4096)->Arg(32768)->UseRealTime();

// Sudoku handshakes: whole client and server handshakes over an in-memory pipe with one and three tables, beside
// the X25519 exchange they contain; the table probe at 255 candidates against a peer that trickles padding, with
// the decoding state kept between passes and with every pass decoding all bytes again.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/bufio.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/sudoku/handshake.h"

using namespace korvel;
using namespace korvel::sudoku;

namespace {

template <class T>
std::future<T> spawn(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future);
}

ProtocolConfig benchConfig(int tables) {
  auto c = DefaultConfig();
  c.Key = "bench-key";
  c.DisableHTTPMask = true;
  std::vector<std::string> patterns = {"xpxvvpvv", "vvxpvxpv"};
  if (tables == 1) patterns.clear();
  auto t = *NewServerTablesWithCustomPatterns(ClientAEADSeed(c.Key), "prefer_entropy", "", patterns);
  if (t.size() == 1) {
    c.Table = t[0];
  } else {
    c.Tables = t;
  }
  return c;
}

void BM_Handshake(benchmark::State& s) {
  auto server = benchConfig(int(s.range(0)));
  auto client = server;
  // The client uses the last table, so a probe of three tables runs its trials.
  if (!client.Tables.empty()) client.Tables = {client.Tables.back()};
  for (auto _ : s) {
    auto [a, b] = net::deadline::Pipe();
    auto srv = spawn(ServerHandshake(b, &server));
    auto cli = spawn(ClientHandshake(a, &client)).get();
    auto r = srv.get();
    if (!cli || !r) s.SkipWithError("handshake failed");
    a->Close();
    b->Close();
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

void BM_X25519Exchange(benchmark::State& s) {
  auto peer = *newX25519Key();
  for (auto _ : s) {
    auto k = *newX25519Key();
    benchmark::DoNotOptimize(x25519SharedSecret(&k, peer.pub));
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

// Hands out `piece` bytes of padding per read, up to the probe limit and a little beyond.
class trickleConn final : public net::Conn {
 public:
  trickleConn(uint8_t pad, size_t piece) : pad_(pad), piece_(piece) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (sent_ >= 70000) co_return Fail(ErrEOF());
    size_t n = std::min(b.size(), piece_);
    std::memset(b.data(), pad_, n);
    sent_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  uint8_t pad_;
  size_t piece_, sent_ = 0;
};

// 255 tables with one ASCII uplink: no trial can tell them apart, so every candidate stays to the limit.
const std::vector<TablePtr>& sameUplinkTables() {
  static std::vector<TablePtr> out;
  if (out.empty()) {
    std::string p = "ppvvvvxx";
    do {
      out.push_back(*obfs::NewTableWithCustom("bench-key", "up_ascii_down_entropy", p));
    } while (out.size() < 255 && std::next_permutation(p.begin(), p.end()));
  }
  return out;
}

void BM_ProbeTrickle(benchmark::State& s) {
  const bool rescan = s.range(0) != 0;
  const size_t piece = size_t(s.range(1));
  const auto& tables = sameUplinkTables();
  auto cfg = DefaultConfig();
  cfg.Key = "bench-key";
  cfg.Tables = tables;
  const uint8_t pad = tables[0]->PaddingPool[0];
  for (auto _ : s) {
    if (!rescan) {
      auto src = std::make_shared<trickleConn>(pad, piece);
      net::BufReader br(src, 4096);
      auto out = spawn(selectTableByProbe(br, cfg, tables)).get();
      benchmark::DoNotOptimize(out.bytes.size());
    } else {
      // Every pass decodes the whole probe again under every candidate.
      Bytes probe;
      while (probe.size() < 65536) {
        for (const auto& t : tables) benchmark::DoNotOptimize(probeHandshakeBytes(probe, cfg, t));
        probe.insert(probe.end(), piece, pad);
      }
    }
  }
}

}  // namespace

// Handshakes and the kept-state probe run on the runtime's threads: the CPU time counted is the whole process's,
// which a loaded machine inflates far less than the wall clock.
BENCHMARK(BM_Handshake)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_X25519Exchange)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ProbeTrickle)
    ->Args({0, 1024})
    ->Args({1, 1024})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime();

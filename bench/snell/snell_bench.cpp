// Snell v4 and Shadowsocks aes-128-gcm on the kernel's own client and server framing over a loopback TCP pair.
// Throughput: 64 MiB written through one stream in 64 KiB writes and read back on the other end (MiB/s).
// Set-ups: one request per connection (the client's salt, key and header with 1 KiB of data; the server's read
// of the header, reply byte and 1 KiB back), per second, the TCP pair made outside the timing; and the Argon2id
// key of one salt alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/snell/snell.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel {
namespace {

template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

const std::vector<uint8_t> kPsk = {'b', 'e', 'n', 'c', 'h'};

std::pair<net::ConnPtr, net::ConnPtr> framed(bool snell, net::ConnPtr a, net::ConnPtr b) {
  if (snell) return {snell::NewFramedConn(std::move(a), kPsk, 4), snell::NewFramedConn(std::move(b), kPsk, 4)};
  auto c = *shadowaead::AESGCM(std::vector<uint8_t>(16, 7));
  return {std::make_shared<shadowaead::Conn>(std::move(a), c), std::make_shared<shadowaead::Conn>(std::move(b), c)};
}

net::Task<void> drain(net::ConnPtr r, size_t total) {
  std::vector<std::byte> buf(65536);
  size_t got = 0;
  while (got < total) {
    auto n = co_await r->Read(buf);
    if (!n) co_return;
    got += *n;
  }
}

net::Task<void> pump(net::ConnPtr w, size_t total) {
  std::vector<std::byte> buf(65536, std::byte{0x5a});
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (!co_await w->Write(buf)) co_return;
  }
}

void BM_Throughput(benchmark::State& state) {
  const bool snell = state.range(0) == 1;
  constexpr size_t kTotal = 64u << 20;
  for (auto _ : state) {
    state.PauseTiming();
    auto [a, b] = *run(net::LoopbackPair());
    auto [w, r] = framed(snell, a, b);
    state.ResumeTiming();
    auto reader = boost::asio::co_spawn(runtime::Strand(), drain(r, kTotal), boost::asio::use_future);
    run(pump(w, kTotal));
    reader.get();
    state.PauseTiming();
    a->Close();
    b->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.SetLabel(snell ? "snell v4" : "ss aes-128-gcm");
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request from the client's first write to its first byte of the reply.
net::Task<bool> snellRequest(net::ConnPtr a, net::ConnPtr b) {
  auto client = snell::ClientStreamConn(a, kPsk, 4);
  auto server = snell::ServerStreamConn(b, kPsk, 4);
  const std::string body(1024, 'x');
  if (co_await snell::WriteHeaderWithReuse(*client, "127.0.0.1", 80, 4, false)) co_return false;
  if (!co_await client->Write(std::as_bytes(std::span(body)))) co_return false;
  // The server's read of the header (6 bytes and the host) and the data behind it.
  std::vector<std::byte> head(2048);
  size_t got = 0;
  while (got < 6 + std::string_view("127.0.0.1").size() + body.size()) {
    auto n = co_await server->Read(std::span(head).subspan(got));
    if (!n) co_return false;
    got += *n;
  }
  std::vector<std::byte> reply(1 + body.size(), std::byte{'y'});
  reply[0] = std::byte{0};
  if (!co_await server->Write(reply)) co_return false;
  std::vector<std::byte> buf(2048);
  auto n = co_await client->Read(buf);
  co_return n.has_value();
}

net::Task<bool> ssRequest(net::ConnPtr a, net::ConnPtr b) {
  auto [client, server] = framed(false, a, b);
  auto addr = *socks5::ParseAddr("127.0.0.1:80");
  std::string first(addr.begin(), addr.end());
  first += std::string(1024, 'x');
  if (!co_await client->Write(std::as_bytes(std::span(first)))) co_return false;
  std::vector<std::byte> buf(2048);
  if (!co_await server->Read(buf)) co_return false;
  std::vector<std::byte> reply(1024, std::byte{'y'});
  if (!co_await server->Write(reply)) co_return false;
  auto n = co_await client->Read(buf);
  co_return n.has_value();
}

void BM_Setup(benchmark::State& state) {
  const bool snell = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [a, b] = *run(net::LoopbackPair());
    state.ResumeTiming();
    bool ok = run(snell ? snellRequest(a, b) : ssRequest(a, b));
    if (!ok) state.SkipWithError("request failed");
    state.PauseTiming();
    a->Close();
    b->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(snell ? "snell v4" : "ss aes-128-gcm");
}
BENCHMARK(BM_Setup)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The key of one salt: four per request (each side's reader and writer).
void BM_DeriveKey(benchmark::State& state) {
  std::vector<uint8_t> salt(16, 3);
  for (auto _ : state) {
    salt[0]++;
    benchmark::DoNotOptimize(snell::DeriveKey(kPsk, salt));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();

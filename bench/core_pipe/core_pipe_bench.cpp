// Round trips through the core executable's pipe (request frames of 1 KiB and 32 MiB, each answered by the core
// with a short reply), next to a Unix-socket echo of the same frames in this process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/core_process.h"

namespace {

using testsupport::CoreProcess;

// A request whose payload is exactly n bytes; the padding is data the row ignores.
std::string paddedRequest(std::size_t n) {
  const std::string head = "{\"id\":\"b\",\"method\":\"getIsInit\",\"data\":\"";
  const std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

void BM_CorePipeRoundTrip(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  CoreProcess core;
  if (!core.StartAndAccept(TARVOLEN_CORE_EXE)) {
    state.SkipWithError("core did not connect");
    return;
  }
  const std::string frame = CoreProcess::Frame(paddedRequest(n));
  for (auto _ : state) {
    if (!core.SendRaw(frame) || !core.ReadFrame(std::chrono::seconds(30))) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The same frames through a socket pair to a thread that reads each whole and writes it back.
void BM_UnixSocketEcho(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1], n] {
    std::string buf(4 + n, '\0');
    for (;;) {
      std::size_t got = 0;
      while (got < buf.size()) {
        const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
        if (r <= 0) return;
        got += static_cast<std::size_t>(r);
      }
      std::size_t put = 0;
      while (put < buf.size()) {
        const ssize_t w = ::write(fd, buf.data() + put, buf.size() - put);
        if (w <= 0) return;
        put += static_cast<std::size_t>(w);
      }
    }
  });
  const std::string frame = CoreProcess::Frame(paddedRequest(n));
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    // The echo reads the whole frame before it answers, so writing first cannot block for good.
    std::size_t put = 0;
    while (put < frame.size()) {
      const ssize_t w = ::write(sv[0], frame.data() + put, frame.size() - put);
      if (w <= 0) break;
      put += static_cast<std::size_t>(w);
    }
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t r = ::read(sv[0], back.data() + got, back.size() - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
  }
  ::close(sv[0]);
  echo.join();
  ::close(sv[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

BENCHMARK(BM_CorePipeRoundTrip)->Arg(1024)->Arg(33554432)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnixSocketEcho)->Arg(1024)->Arg(33554432)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

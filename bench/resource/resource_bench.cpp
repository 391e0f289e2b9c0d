// What the whole-file provider write costs: safeWrite (temporary file, fsync, rename) next to a plain truncating
// write of the same bytes, which a crash can leave half written; and a local provider file read with its MD5.
// Figures are bytes per second of content, on the temporary directory's file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "korvel/common/base/runtime.h"
#include "korvel/component/resource/vehicle.h"

namespace {

namespace fs = std::filesystem;
using korvel::resource::safeWrite;

// A private directory per benchmark call, removed with its contents on scope exit. Declared first
// in each benchmark, it outlives the locals that use its path.
struct dir {
  fs::path path;
  dir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/korvel-resource-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~dir() { fs::remove_all(path); }
};

std::vector<uint8_t> content(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("proxies:\n  - name: x\n"[i % 22]);
  return b;
}

void BM_SafeWrite(benchmark::State& state) {
  dir d;
  auto b = content(static_cast<size_t>(state.range(0)));
  const std::string p = (d.path / "provider.yaml").string();
  for (auto _ : state) {
    // The path stays the same, so the first round creates the file and later rounds replace an
    // existing one.
    if (auto e = safeWrite(p, b)) state.SkipWithError(e.Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Sizes are 4 KiB, 256 KiB and 4 MiB. Real time matters here because waiting for the disk in fsync
// uses hardly any processor time.
BENCHMARK(BM_SafeWrite)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20)->UseRealTime();

void BM_PlainWrite(benchmark::State& state) {
  dir d;
  auto b = content(static_cast<size_t>(state.range(0)));
  const std::string p = (d.path / "provider.yaml").string();
  for (auto _ : state) {
    // O_TRUNC empties the old file before the new bytes arrive, which is the moment safeWrite
    // avoids by writing elsewhere first.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // One write call has to take the whole buffer; a short write counts as an error, so the byte
    // rate is not overstated.
    if (fd < 0 || ::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) state.SkipWithError("write");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainWrite)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20)->UseRealTime();

void BM_FileVehicleRead(benchmark::State& state) {
  dir d;
  const std::string p = (d.path / "provider.yaml").string();
  // Preparing the file is outside the timed loop, and a failure throws because there would be
  // nothing to read.
  if (auto e = safeWrite(p, content(static_cast<size_t>(state.range(0))))) throw std::runtime_error(e.Text());
  auto v = korvel::resource::NewFileVehicle(p);
  for (auto _ : state) {
    // get() blocks until the read is done, so the time includes handing the coroutine to the
    // executor and waking this thread.
    auto r = boost::asio::co_spawn(korvel::runtime::Executor(), v->Read(korvel::Context::Background(), {}),
                                   boost::asio::use_future)
                 .get();
    if (!r) state.SkipWithError(r.error().Text().c_str());
    // Using the hash keeps the compiler from treating the result as unused.
    benchmark::DoNotOptimize(r->hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FileVehicleRead)->Arg(256 << 10)->Arg(4 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Decryption of one armored age file (16 MiB of plaintext, from `age -a`) by DecryptBytes, next to `age -d`
// decrypting the same file to /dev/null. Both are wall-clock MB/s of plaintext; the tool's figure includes its
// process start and file reads, which a run over a large file makes small.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "korvel/component/age/age.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPlainSize = 16 << 20;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Fixture {
  fs::path dir;
  std::string key;
  std::string armored;

  Fixture() {
    char tmpl[] = "/tmp/korvel-age-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    std::string plain(kPlainSize, '\0');
    std::mt19937_64 rng(1);
    for (auto& c : plain) c = static_cast<char>(rng());
    std::ofstream(dir / "plain", std::ios::binary).write(plain.data(), static_cast<std::streamsize>(plain.size()));
    auto d = dir.string();
    std::string cmd = "/usr/bin/age-keygen -o " + d + "/key 2>/dev/null && /usr/bin/age -a -R /dev/stdin -o " + d +
                      "/enc " + d + "/plain < <(/usr/bin/age-keygen -y " + d + "/key)";
    if (std::system(("/bin/bash -c '" + cmd + "'").c_str()) != 0) throw std::runtime_error("age tools failed");
    key = readFile(dir / "key");
    armored = readFile(dir / "enc");
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecryptBytes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto plain = korvel::age::DecryptBytes(f.armored, {f.key});
    if (!plain || plain->size() != kPlainSize) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainSize));
}
BENCHMARK(BM_DecryptBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgeCliDecrypt(benchmark::State& state) {
  auto& f = fixture();
  auto cmd = "/usr/bin/age -d -i " + (f.dir / "key").string() + " -o /dev/null " + (f.dir / "enc").string();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("age -d failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainSize));
}
BENCHMARK(BM_AgeCliDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

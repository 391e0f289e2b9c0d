// libFuzzer's entry points of a program that several fuzz targets share. It runs the target its file name names,
// fuzz_<name> (<build>/fuzz/<name>/fuzz_<name> is a link to it), or else the one TARVOLEN_FUZZ_TARGET names; any
// other name stops it before the first input. Compiled once; each program brings its own table.
#include "fuzz/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using tarvolen::fuzz::Harness;
using tarvolen::fuzz::kHarnessCount;
using tarvolen::fuzz::kHarnesses;

constexpr std::string_view kPrefix = "fuzz_";

// The name asked for: the program's file name after "fuzz_", else the variable's value, else "".
std::string_view wanted(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  auto base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (base.starts_with(kPrefix)) return base.substr(kPrefix.size());
  const char* env = std::getenv("TARVOLEN_FUZZ_TARGET");
  return env ? env : "";
}

const Harness* find(std::string_view name) {
  for (size_t i = 0; i < kHarnessCount; ++i)
    if (name == kHarnesses[i].name) return &kHarnesses[i];
  return nullptr;
}

[[noreturn]] void unknown(std::string_view name) {
  if (name.empty()) {
    std::fprintf(stderr, "fuzz: no target named: run it as fuzz_<name> or with TARVOLEN_FUZZ_TARGET=<name>\n");
  } else {
    std::fprintf(stderr, "fuzz: no target named \"%.*s\"\n", static_cast<int>(name.size()), name.data());
  }
  std::fprintf(stderr, "fuzz: the targets are");
  for (size_t i = 0; i < kHarnessCount; ++i) std::fprintf(stderr, " %s", kHarnesses[i].name);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

const Harness* chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  auto name = wanted(*argc > 0 ? (*argv)[0] : "");
  chosen = find(name);
  if (!chosen) unknown(name);
  return chosen->initialize ? chosen->initialize(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosen->testOneInput(data, size); }

// LeakSanitizer may read its suppressions before LLVMFuzzerInitialize, even before static constructors: the target
// is found from the command line as the kernel keeps it, with nothing but system calls.
extern "C" const char* __lsan_default_suppressions() {
  static char argv0[4096];
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = read(fd, argv0, sizeof argv0 - 1);
  close(fd);
  if (n <= 0) return "";
  argv0[n] = '\0';  // the first argument ends at its own NUL
  const Harness* h = find(wanted(argv0));
  return h && h->leakSuppressions ? h->leakSuppressions() : "";
}

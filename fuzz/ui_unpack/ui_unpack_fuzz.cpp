/*
 * Unpacks the input into an "out" folder beneath a temp root cleared on each run. Traps if the
 * root then holds anything besides "out", or if a symlink lies anywhere inside it.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "korvel/component/updater/ui_unpack.h"

using namespace korvel;
namespace fs = std::filesystem;

// The input is a downloaded archive; only the destination folder may gain entries.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzzer processes from deleting each other's folders.
  static const fs::path root = fs::temp_directory_path() / ("fuzz-ui-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "out");
  (void)updater::extract(std::span<const uint8_t>(data, size), (root / "out").string(), {1 << 20, 1000});
  for (auto& e : fs::directory_iterator(root))
    if (e.path().filename() != "out") __builtin_trap();
  for (auto& e : fs::recursive_directory_iterator(root / "out"))
    if (e.is_symlink()) __builtin_trap();
  return 0;
}

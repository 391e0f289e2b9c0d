#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "korvel/component/updater/release.h"

using namespace korvel;
namespace fs = std::filesystem;

// The input is a package, unpacked once as a .zip and once as a .gz; nothing may be written outside the
// update folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = fs::temp_directory_path() / ("fuzz-package-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "update");
  for (const char* ext : {".zip", ".gz"}) {
    std::string pkg = (root / (std::string("korvel-test") + ext)).string();
    FILE* f = std::fopen(pkg.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string dir = (root / "update").string();
    auto r = std::string(ext) == ".zip" ? updater::ZipFileUnpack(pkg, dir, 0644) : updater::GzFileUnpack(pkg, dir, 0644);
    if (r) {
      if (fs::path(*r).parent_path() != fs::path(dir)) __builtin_trap();
      (void)updater::CheckExecutable(*r);
    }
    fs::remove(pkg);
  }
  // Only the update folder may have gained entries.
  for (auto& e : fs::directory_iterator(root))
    if (e.path().filename() != "update") __builtin_trap();
  return 0;
}

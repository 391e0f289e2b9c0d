#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "korvel/component/geodata/memconservative/memconservative.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

using namespace korvel;

namespace {

const std::string& home() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("fuzz-memc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    constant::SetHomeDir(d.string());
    // Every broken file logs its fallback: not worth printing millions of times.
    log::SetLevel(log::LogLevel::Silent);
    return d.string();
  }();
  return dir;
}

}  // namespace

// The input is a whole GeoIP.dat / GeoSite.dat: the entry walk, and the whole-file decode it falls back to.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = home();
  for (const char* name : {"GeoIP.dat", "GeoSite.dat"}) {
    std::string path = dir + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
  }
  (void)geodata::memconservative::Decode(dir + "/GeoIP.dat", "cn");
  auto loader = geodata::memconservative::newMemConservativeLoader();
  (void)loader->LoadIPByPath("GeoIP.dat", "cn");
  (void)loader->LoadIPByPath("GeoIP.dat", "CN");
  (void)loader->LoadSiteByPath("GeoSite.dat", "cn");
  return 0;
}

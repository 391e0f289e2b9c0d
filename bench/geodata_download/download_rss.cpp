// One geodata update from a URL, for bench/geodata_download.sh: the home folder and the GeoSite URL come from the
// arguments; prints the update's result and the process's peak resident memory.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>

#include "korvel/common/base/runtime.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <home> <GeoSite URL>\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::Silent);
  constant::SetHomeDir(argv[1]);
  geodata::GeoXUrl urls;
  urls.GeoSite = argv[2];
  geodata::SetGeoXUrl(urls);
  auto done = boost::asio::co_spawn(runtime::Strand(), updater::UpdateGeoSite(), boost::asio::use_future);
  Error e = done.get();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("result: %s\npeak RSS: %ld MiB\n", e ? e.Text().c_str() : "ok", u.ru_maxrss / 1024);
  return 0;
}

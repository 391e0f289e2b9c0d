/*
 * Collects the distinct server addresses of a resolver file line by line; a file that cannot be
 * opened is the one error. The configurable default path is kept apart behind a mutex: ReadConfig
 * does not consult it, so callers pass the path themselves.
 */
#include "platform/dnsconf/dnsconf.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/format.h"

namespace platform::dnsconf {
namespace {

std::mutex pathMu;
std::string& pathSetting() {
  static std::string p = "/etc/resolv.conf";
  return p;
}

}  // namespace

std::string ResolvConfPath() {
  std::lock_guard lk(pathMu);
  return pathSetting();
}

void SetResolvConfPath(std::string path) {
  std::lock_guard lk(pathMu);
  pathSetting() = std::move(path);
}

korvel::Result<std::vector<std::string>> ReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return korvel::Fail(korvel::Errorf("open %s: %w", path, korvel::ErrorFromErrno(errno)));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    auto ip = korvel::IP::Parse(value);
    if (!ip) continue;
    // The second byte's top two bits tell the ranges apart: fe80 gives 0x80 and stays, fec0 to
    // feff give 0xc0 and are skipped.
    if (ip->Is6() && !ip->Is4In6() && ip->data()[0] == 0xfe && (ip->data()[1] & 0xc0) == 0xc0) continue;
    std::string text = ip->String();
    // Comparing the formatted text rather than the word read makes two spellings of one IPv6
    // address count once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace platform::dnsconf

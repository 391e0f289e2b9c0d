// A configuration document from bytes, through the whole parse. A parse either refuses the document or gives a
// configuration whose built-ins and GLOBAL group exist; either way the general settings in force before it are
// back afterwards.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/common/base/runtime.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/log/log.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

// Country, site and AS data are read (and would be downloaded) by the steps that name them: not for a fuzzer.
bool touchesGeodata(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return u.find("GEO") != std::string::npos || u.find("ASN") != std::string::npos ||
         u.find("MMDB") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (touchesGeodata(doc)) return 0;
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  auto before = hub::executor::GetGeneral();
  auto r = boost::asio::co_spawn(runtime::Strand(), hub::executor::ParseWithBytes({data, size}),
                                 boost::asio::use_future)
               .get();
  if (r) {
    const auto& cfg = **r;
    check(cfg.Proxies.contains("DIRECT") && cfg.Proxies.contains("GLOBAL"));
    check(cfg.DNS != nullptr && cfg.Hosts != nullptr);
    check(cfg.General.Authentication.empty());
  } else {
    check(!r.error().Text().empty());
  }
  auto after = hub::executor::GetGeneral();
  check(after.Mode == before.Mode && after.GeodataLoader == before.GeodataLoader &&
        after.GlobalUA == before.GlobalUA && after.RoutingMark == before.RoutingMark &&
        after.IPv6 == before.IPv6 && after.TCPConcurrent == before.TCPConcurrent);
  return 0;
}

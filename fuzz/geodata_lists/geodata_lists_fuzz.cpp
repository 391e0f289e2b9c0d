#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/component/geodata/router/router.h"

using namespace korvel;

// The input is a whole list file, read both as a GeoSite and as a GeoIP file; the code looked up is "cn" and
// then the first entry's own code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  router::GeoSiteList sites;
  if (sites.ParseFromArray(data, static_cast<int>(size))) {
    std::string code = sites.entry_size() ? sites.entry(0).country_code() : "cn";
    for (std::string_view c : {std::string_view("cn"), std::string_view(code)}) {
      auto list = router::FindSiteList(in, c);
      if (!list) continue;
      if (auto m = router::NewSuccinctMatcherGroup(*list)) {
        (*m)->ApplyDomain("www.example.com");
        if (!list->empty()) (*m)->ApplyDomain(list->front().value());
      }
      if (auto m = router::NewMphMatcherGroup(*list)) {
        (*m)->ApplyDomain("www.example.com");
        if (!list->empty()) (*m)->ApplyDomain(list->front().value());
      }
    }
  }
  router::GeoIPList ips;
  if (ips.ParseFromArray(data, static_cast<int>(size)) && ips.entry_size()) {
    auto list = router::FindIPList(in, ips.entry(0).country_code());
    if (list) {
      if (auto m = router::NewGeoIPMatcher(*list)) {
        (*m)->Match(IP::V4(1, 2, 3, 4));
        (*m)->Match(*IP::Parse("2001:db8::1"));
      }
    }
  }
  return 0;
}

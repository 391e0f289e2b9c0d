#include "korvel/component/geodata/standard/standard.h"

#include "korvel/common/base/format.h"
#include "korvel/component/geodata/file.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/constant/path/path.h"

namespace korvel::geodata::standard {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

Result<std::string> readInHome(std::string_view file) {
  auto content = ReadAsset(file);
  if (!content) return Fail(Sprintf("failed to open file: %s, base error: %s", file, content.error()));
  return content;
}

class loader final : public LoaderImplementation {
 public:
  Result<router::DomainList> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto content = readInHome(file);
    if (!content) return Fail(content.error());
    return LoadSiteByBytes(*content, list);
  }

  Result<router::DomainList> LoadSiteByBytes(std::string_view content, std::string_view list) override {
    router::GeoSiteList sites;
    if (!sites.ParseFromArray(content.data(), static_cast<int>(content.size())))
      return Fail("proto: cannot parse invalid wire-format data");
    for (auto& e : *sites.mutable_entry()) {
      if (!equalFold(e.country_code(), list)) continue;
      auto* d = e.mutable_domain();
      return router::DomainList(std::make_move_iterator(d->begin()), std::make_move_iterator(d->end()));
    }
    return Fail(Sprintf("list %s not found", list));
  }

  Result<router::CIDRList> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto content = readInHome(file);
    if (!content) return Fail(content.error());
    return LoadIPByBytes(*content, code);
  }

  Result<router::CIDRList> LoadIPByBytes(std::string_view content, std::string_view code) override {
    router::GeoIPList ips;
    if (!ips.ParseFromArray(content.data(), static_cast<int>(content.size())))
      return Fail("proto: cannot parse invalid wire-format data");
    for (auto& e : *ips.mutable_entry()) {
      if (!equalFold(e.country_code(), code)) continue;
      auto* c = e.mutable_cidr();
      return router::CIDRList(std::make_move_iterator(c->begin()), std::make_move_iterator(c->end()));
    }
    return Fail(Sprintf("country %s not found", code));
  }
};

// Linked whole-archive, so that this registration is kept.
const bool kRegistered = [] {
  RegisterGeoDataLoaderImplementationCreator("standard", [] { return std::make_unique<loader>(); });
  return true;
}();

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadWholeFile(path); }

Result<std::string> ReadAsset(std::string_view name) { return ReadFile(constant::Path().HomeDir() + "/" + std::string(name)); }

}  // namespace korvel::geodata::standard

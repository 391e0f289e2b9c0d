// The memory-conservative geodata loader ("memconservative", the default): it walks a GeoIP.dat or
// GeoSite.dat file entry by entry, seeking past entries whose code does not match, and decodes only the one
// asked for. A file it cannot walk is decoded whole instead.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/geodata/router/router.h"

namespace korvel::geodata::memconservative {

// True once the loader is in the loader table; naming it links the registration in.
bool Registered();

// The raw bytes of the entry whose code equals code (Unicode simple case folding). Errors: "failed to open
// file: %s, base error: %s", "code not found", "failed to read bytes", "failed to read expected length of
// bytes", "invalid geodata file", "invalid geodata varint length".
Result<std::string> Decode(const std::string& path, std::string_view code);

// Entries decoded by one loader, keyed by the lower-cased "<path>:<code>".
template <class Entry>
class entryCache {
 public:
  bool Has(const std::string& key) const { return entries_.contains(key); }
  const Entry* Get(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void Set(const std::string& key, Entry e) { entries_[key] = std::move(e); }

 private:
  std::map<std::string, Entry> entries_;
};

class GeoIPCache : public entryCache<router::GeoIP> {
 public:
  // file is relative to the home directory.
  Result<const router::GeoIP*> Unmarshal(std::string_view file, std::string_view code);
};

class GeoSiteCache : public entryCache<router::GeoSite> {
 public:
  Result<const router::GeoSite*> Unmarshal(std::string_view file, std::string_view code);
};

class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<router::DomainList> LoadSiteByPath(std::string_view file, std::string_view list) override;
  Result<router::DomainList> LoadSiteByBytes(std::string_view content, std::string_view list) override;
  Result<router::CIDRList> LoadIPByPath(std::string_view file, std::string_view code) override;
  Result<router::CIDRList> LoadIPByBytes(std::string_view content, std::string_view code) override;

 private:
  GeoIPCache geoipcache_;
  GeoSiteCache geositecache_;
};

std::unique_ptr<LoaderImplementation> newMemConservativeLoader();

}  // namespace korvel::geodata::memconservative

/*
 * Prepares the TUN, DNS and geodata parts of the configuration, both when reading stored JSON and
 * when handing values to the kernel. Reading is lenient inside a TUN or DNS block, where a failed
 * read yields defaults, but strict for the geodata map, where a bad entry is an error. The read
 * functions in detail report failures by throwing ReadFailure, and geoXUrlFromJson turns that into
 * an Expected. The functions that adjust settings return new values and leave their arguments
 * unchanged.
 */
#include "app/models/patch.h"

namespace tarvolen::models {
namespace {

constexpr std::string_view kGeoDataBase = "https://github.com/tarvolen/rule-data/releases/latest/download/";

std::string geoUrl(std::string_view file) { return std::string(kGeoDataBase) + std::string(file); }

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

}  // namespace

GeoXUrl defaultGeoXUrl() {
  return GeoXUrl{
      {GeoResource::MMDB, geoUrl("geoip.orbdb")},
      {GeoResource::ASN, geoUrl("GeoLite2-ASN.mmdb")},
      {GeoResource::GEOIP, geoUrl("geoip.dat")},
      {GeoResource::GEOSITE, geoUrl("geosite.dat")},
  };
}

Tun withDefaultTunDevice(const Tun& tun) {
  if (!tun.device.empty()) return tun;
  return tun.copyWith(&Tun::device, std::string(kDefaultTunDevice));
}

// Carries over just enable, device, stack and dnsHijack from the settings. The other fields
// assigned here get fixed values, whatever the user stored.
Tun runtimeTun(const Tun& tun) {
  Tun out;
  out.enable = tun.enable;
  out.device = tun.device.empty() ? std::string(kDefaultTunDevice) : tun.device;
  out.autoRoute = true;
  out.stack = tun.stack;
  out.mtu = 0;
  out.dnsHijack = tun.dnsHijack;
  out.routeAddress = {};
  out.autoDetectInterface = false;
  out.strictRoute = false;
  return out;
}

Tun tunFromJsonOrDefault(const json::value* v) {
  const Tun fallback = Tun{}.copyWith(&Tun::stack, TunStack::gvisor);
  if (!v) return fallback;
  auto tun = fromJson<Tun>(*v);
  // One unreadable field discards the whole block, including the fields that were fine.
  if (!tun) return fallback;
  Tun out = withDefaultTunDevice(*tun);
  // A successful read cannot tell an absent stack from a stored one, so the JSON itself is asked;
  // an absent one becomes gvisor, as in the fallback.
  if (!v->get_object().contains("stack")) out = out.copyWith(&Tun::stack, TunStack::gvisor);
  return out;
}

Dns dnsFromJsonOrDefault(const json::value& v) { return fromJson<Dns>(v).value_or(Dns{}); }

json::object geoXUrlToJson(const GeoXUrl& map) { return ValueOps<GeoXUrl>::toJson(map, {}).as_object(); }

// Writes "geoip" and "geosite" without the hyphen of the JSON texts; parseGeoResource accepts both
// spellings.
json::object geoXUrlToKernelKeys(const GeoXUrl& map) {
  json::object out;
  for (const auto& [resource, url] : map) {
    switch (resource) {
      case GeoResource::MMDB:
        out["mmdb"] = url;
        break;
      case GeoResource::ASN:
        out["asn"] = url;
        break;
      case GeoResource::GEOIP:
        out["geoip"] = url;
        break;
      case GeoResource::GEOSITE:
        out["geosite"] = url;
        break;
    }
  }
  return out;
}

Expected<GeoXUrl> geoXUrlFromJson(const json::value* v) {
  // Only an absent or null value brings the default addresses; an empty object gives an empty map.
  if (!v || v->is_null()) return defaultGeoXUrl();
  try {
    return detail::readGeoXUrl(*v, {});
  } catch (detail::ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

std::string kernelDnsListen(std::string_view listen, bool allowLan) {
  if (allowLan) return std::string(listen);
  // Searches from the end because an IPv6 host contains colons itself: "[::1]:53" splits into
  // "[::1]" and ":53".
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::string(listen);
  std::string_view host = listen.substr(0, colon);
  // The brackets must go before the loopback test, which compares with the bare "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (isLoopbackHost(host)) return std::string(listen);
  // The suffix starts at the colon, so the port keeps its separator.
  return "127.0.0.1" + std::string(listen.substr(colon));
}

json::object kernelDnsToJson(const PatchVexloConfig& patch) {
  return dnsToJson(patch.dns.copyWith(&Dns::listen, kernelDnsListen(patch.dns.listen, patch.allowLan)));
}

namespace detail {

Tun readTunBlock(const json::value& v, const JsonContext&) {
  // A block that is not an object is a read error; problems within an object fall back to
  // defaults.
  if (!v.is_object()) wrongType("an object", v);
  return tunFromJsonOrDefault(&v);
}

Dns readDnsBlock(const json::value& v, const JsonContext&) {
  if (!v.is_object()) wrongType("an object", v);
  return dnsFromJsonOrDefault(v);
}

GeoXUrl readGeoXUrl(const json::value& v, const JsonContext& ctx) {
  if (!v.is_object()) wrongType("an object", v);
  std::vector<std::pair<GeoResource, std::string>> entries;
  for (const auto& kv : v.get_object()) {
    auto resource = parseGeoResource(kv.key());
    if (!resource) {
      resource.error().path = std::string(kv.key());
      throw ReadFailure{std::move(resource.error())};
    }
    try {
      entries.emplace_back(*resource, readValue<std::string>(kv.value(), ctx));
    } catch (ReadFailure& failure) {
      // Caught by reference, so the rethrown failure carries the key as its path and shows which
      // address was unreadable.
      failure.error.path = std::string(kv.key());
      throw;
    }
  }
  return GeoXUrl(std::move(entries));
}

FindProcessMode readFindProcessMode(const json::value& v, const JsonContext&) {
  // Never a read error: only "always" turns the lookup on.
  return v.is_string() && v.get_string() == "always" ? FindProcessMode::always : FindProcessMode::off;
}

}  // namespace detail
}  // namespace tarvolen::models

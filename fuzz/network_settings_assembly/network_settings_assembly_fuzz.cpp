// Any text as a DNS field or list entry, a nameserver-policy or hosts key or value, or a bypass entry, put into
// the settings as the pages store it: the assembled config.yaml reads back as one YAML map holding that text
// unchanged where it was put (a hosts or policy value with separators as its pieces, as the kernel takes them);
// a bypass entry never enters config.yaml and keeps its stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "app/models/settings.h"
#include "app/profiles/config_assembly.h"

namespace {

using namespace tarvolen;
using Strings = std::vector<std::string>;

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// The value as the kernel gets it: its pieces when it names two or more servers, else the text itself.
Strings pieces(const std::string& value) {
  static const std::regex separators("[, ;]+");
  Strings out;
  for (std::sregex_token_iterator it(value.begin(), value.end(), separators, -1), end; it != end; ++it)
    if (it->length() > 0) out.push_back(it->str());
  if (out.size() >= 2) return out;
  return {value};
}

bool holds(const YAML::Node& node, const Strings& want) {
  if (want.size() == 1) return node.IsScalar() && node.Scalar() == want[0];
  if (!node.IsSequence() || node.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!node[i].IsScalar() || node[i].Scalar() != want[i]) return false;
  return true;
}

// The assembled text of a small profile under `patch`, read back; aborts unless it is one map.
YAML::Node assembled(const models::PatchVexloConfig& patch) {
  profiles::MakeRealProfileState s;
  s.profilesPath = "/home/u/profiles";
  s.profileId = 7;
  s.rawConfig = boost::json::parse(R"({"mixed-port":7890,"rules":["MATCH,DIRECT"]})").as_object();
  s.realPatchConfig = patch;
  s.overrideDns = true;
  s.defaultUA = "tarvolen/1.0";
  const auto built = profiles::makeRealProfile(s);
  if (!built) std::abort();
  try {
    YAML::Node back = YAML::Load(built->configText);
    if (!back.IsMap()) std::abort();
    return back;
  } catch (const YAML::Exception&) {
    std::abort();
  }
}

template <class T>
models::List<T> withEntry(const models::List<T>& list, const T& entry) {
  auto items = list.items();
  items.push_back(entry);
  return models::List<T>(std::move(items));
}

void check(std::uint8_t where, const std::string& text) {
  models::PatchVexloConfig patch;
  // LAN access on: the DNS listen address reaches the kernel as typed.
  patch.allowLan = true;
  auto& dns = patch.dns;
  switch (where % 10) {
    case 0: {
      dns.listen = text;
      if (assembled(patch)["dns"]["listen"].Scalar() != text) std::abort();
      return;
    }
    case 1: {
      dns.fakeIpRange = text;
      if (assembled(patch)["dns"]["fake-ip-range"].Scalar() != text) std::abort();
      return;
    }
    case 2: {
      dns.fallbackFilter.geoipCode = text;
      if (assembled(patch)["dns"]["fallback-filter"]["geoip-code"].Scalar() != text) std::abort();
      return;
    }
    case 3: {
      dns.nameserver = models::List<std::string>{text};
      // The profile has no DNS block of its own, so "system://" follows.
      const YAML::Node list = assembled(patch)["dns"]["nameserver"];
      if (!list.IsSequence() || list.size() != 2 || list[0].Scalar() != text || list[1].Scalar() != "system://")
        std::abort();
      return;
    }
    case 4: {
      dns.fallbackFilter.domain = withEntry(dns.fallbackFilter.domain, text);
      const YAML::Node list = assembled(patch)["dns"]["fallback-filter"]["domain"];
      if (!list.IsSequence() || list[list.size() - 1].Scalar() != text) std::abort();
      return;
    }
    case 5: {
      dns.nameserverPolicy = models::Map<std::string, std::string>{{text, "127.0.0.1"}};
      const YAML::Node policy = assembled(patch)["dns"]["nameserver-policy"];
      if (!policy.IsMap() || policy.size() != 1 || policy.begin()->first.Scalar() != text) std::abort();
      return;
    }
    case 6: {
      dns.nameserverPolicy = models::Map<std::string, std::string>{{"p.test", text}};
      if (!holds(assembled(patch)["dns"]["nameserver-policy"]["p.test"], pieces(text))) std::abort();
      return;
    }
    case 7: {
      patch.hosts = models::Map<std::string, std::string>{{text, "127.0.0.1"}};
      const YAML::Node hosts = assembled(patch)["hosts"];
      if (!hosts.IsMap() || hosts.size() != 1 || hosts.begin()->first.Scalar() != text) std::abort();
      return;
    }
    case 8: {
      patch.hosts = models::Map<std::string, std::string>{{"h.test", text}};
      if (!holds(assembled(patch)["hosts"]["h.test"], pieces(text))) std::abort();
      return;
    }
    default: {
      // The bypass list feeds the desktop's proxy only: the stored settings keep the entry.
      models::NetworkProps network;
      network.bypassDomain = withEntry(network.bypassDomain, text);
      const auto back = models::fromJson<models::NetworkProps>(models::toJson(network));
      if (!back || back->bypassDomain.items().back() != text) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!validUtf8(text)) return 0;
  check(data[0], text);
  return 0;
}

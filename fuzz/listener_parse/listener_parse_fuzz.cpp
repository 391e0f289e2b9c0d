// A YAML document from bytes, taken as one `listeners` entry and as one `tunnels` entry. An entry that builds
// has a raw address of "host:port" items, holds the same settings as itself and as a second parse of the same
// document, and opens nothing.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/common/structure/yaml.h"
#include "korvel/listener/config/tunnel.h"
#include "korvel/listener/entries/base.h"
#include "korvel/listener/patch/parse.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isPortItem(const std::string& item) {
  auto colon = item.rfind(':');
  if (colon == std::string::npos || colon + 1 == item.size()) return false;
  for (size_t i = colon + 1; i < item.size(); ++i) {
    if (item[i] < '0' || item[i] > '9') return false;
  }
  return std::stoul(item.substr(colon + 1)) <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  auto value = structure::FromYAML(node);
  if (!value) return 0;

  auto l = listener::ParseListener(*value);
  if (l) {
    auto raw = (*l)->RawAddress();
    for (const auto& item : listener::entries::SplitAddresses(raw)) check(isPortItem(item));
    check((*l)->Address().empty());
    auto cfg = (*l)->Config();
    check(cfg->Equal(*cfg));
    auto again = listener::ParseListener(*value);
    check(again.has_value());
    check(cfg->Equal(*(*again)->Config()) && (*again)->Config()->Equal(*cfg));
    check(cfg->Name() == (*l)->Name());
  } else {
    check(!l.error().Text().empty());
  }

  static const structure::DecoderSettings settings{"yaml", true, &structure::DefaultKeyRewriter()};
  structure::Decoder dec(settings);
  listener::Tunnel t;
  if (!dec.Decode(*value, &t) && value->kind() == structure::Value::Kind::String) {
    check(!t.Network.empty());
    for (const auto& n : t.Network) check(n == "tcp" || n == "udp");
  }
  return 0;
}

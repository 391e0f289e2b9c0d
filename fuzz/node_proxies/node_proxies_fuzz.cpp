// Input: a first line holding the stored selection as a JSON object of strings (anything else: none), then the
// getProxies reply. A reply that reads must give groups whose members, current nodes and group-test targets hold
// together, whatever the nesting (cycles included) and the selection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "app/models/core_data.h"
#include "app/models/proxy_selection.h"
#include "app/state/providers/node_actions.h"

namespace json = boost::json;
namespace models = tarvolen::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view mapText = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  const std::string_view reply = nl == std::string_view::npos ? in : in.substr(nl + 1);

  boost::system::error_code ec;
  std::vector<std::pair<std::string, std::string>> entries;
  const json::value map = json::parse(mapText, ec);
  if (!ec && map.is_object())
    for (const auto& kv : map.as_object())
      if (kv.value().is_string()) entries.emplace_back(std::string(kv.key()), std::string(kv.value().as_string()));
  const models::Map<std::string, std::string> selected(std::move(entries));

  ec = {};
  const json::value v = json::parse(reply, ec);
  if (ec) return 0;
  const auto proxies = models::proxiesDataFromJson(v);
  if (!proxies) return 0;
  models::ComputeGroupsState state;
  state.proxiesData = *proxies;
  state.selectedMap = selected;
  state.sortType = static_cast<models::ProxiesSortType>(size % 3);
  state.defaultTestUrl = "http://127.0.0.1:1/generate_204";
  const auto groups = models::buildGroupsFromProxies(state);
  if (!groups) return 0;
  for (const auto& g : *groups) {
    const auto* stored = selected.find(g.name);
    const std::string chosen = models::effectiveSelectedProxy(g, stored ? std::string_view(*stored) : std::string_view());
    (void)chosen;
    const auto targets = models::findGroupByName(*groups, g.name);
    if (!targets) std::abort();  // every built group is found by its name
    const auto tests = tarvolen::state::collectDelayTestTargets(g, *groups, selected, state.defaultTestUrl);
    for (const auto& [name, url] : tests)
      if (url.empty()) std::abort();  // every target carries a URL
  }
  for (auto mode : {models::Mode::rule, models::Mode::global, models::Mode::direct})
    (void)models::selectCurrentGroup(*groups, std::string("x"), mode);
  return 0;
}

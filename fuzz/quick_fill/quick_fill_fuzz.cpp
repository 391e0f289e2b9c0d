// Any JSON map as a profile's configuration, read as the override page reads it, then written by quick fill in
// its one batch: the profile's groups and custom rules are then the configuration's, in its order and with keys
// that ascend, or (a refused batch) exactly what they were; another profile's rows stay whatever the map holds.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>
#include <boost/json.hpp>

#include "app/database/app_database.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/editors/override/override_page_state.h"
#include "app/profiles/setup.h"
#include "app/state/providers/database_access.h"

namespace {

using namespace tarvolen;

constexpr std::int64_t kProfile = 7;
constexpr std::int64_t kOther = 8;

struct World {
  int argc = 1;
  char name[8] = "fuzz";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QTemporaryDir dir;
  std::unique_ptr<database::AppDatabase> db;
  World() {
    db = std::make_unique<database::AppDatabase>(QDir(dir.path()).filePath(QStringLiteral("home")));
    state::setStateDatabase(db.get());
    // Another profile's rows, with the smallest ids a map could name.
    models::ProxyGroup g;
    g.id = 1;
    g.name = "keep";
    if (!QCoro::waitFor(db->proxyGroupsDao().insertProxyGroupRow(kOther, std::string("a0"), g))) std::abort();
    models::Rule r;
    r.id = 1;
    r.content = "keep.test";
    r.ruleTarget = "DIRECT";
    r.order = "a0";
    if (!QCoro::waitFor(db->rulesDao().upsertCustomRule(kOther, r))) std::abort();
  }
};

World& world() {
  static World w;
  return w;
}

// A profile's groups and custom rules as lines (name or rule text, then its key).
std::vector<std::string> rowsOf(std::int64_t profileId) {
  auto& db = *world().db;
  auto groups = QCoro::waitFor(db.proxyGroupsDao().profileProxyGroupsQuery(profileId).get());
  auto rules = QCoro::waitFor(db.rulesDao().profileRulesQuery(profileId, models::RuleScene::custom).get());
  if (!groups || !rules) std::abort();
  std::vector<std::string> out;
  for (const auto& g : *groups) out.push_back("group " + g.name + " " + g.order.value_or("-"));
  for (const auto& r : *rules) out.push_back("rule " + models::ruleToText(r) + " " + r.order.value_or("-"));
  return out;
}

bool ascending(const std::vector<std::string>& keys) {
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1] < keys[i])) return false;
  return true;
}

void fill(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  auto config = profiles::vexloConfigFromProfileConfig(v.as_object());
  if (!config) return;
  const auto before = rowsOf(kProfile);
  const auto other = rowsOf(kOther);
  bool written = true;
  try {
    QCoro::waitFor(editors::replaceProfileOverrides(kProfile, *config));
  } catch (const std::exception&) {
    written = false;
  }
  if (rowsOf(kOther) != other) std::abort();
  if (!written) {
    if (rowsOf(kProfile) != before) std::abort();
    return;
  }
  auto& db = *world().db;
  auto groups = QCoro::waitFor(db.proxyGroupsDao().profileProxyGroupsQuery(kProfile).get());
  auto rules = QCoro::waitFor(db.rulesDao().profileRulesQuery(kProfile, models::RuleScene::custom).get());
  if (!groups || !rules) std::abort();
  if (groups->size() != config->proxyGroups.size() || rules->size() != config->rules.size()) std::abort();
  std::vector<std::string> groupKeys, ruleKeys;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    if ((*groups)[i].name != config->proxyGroups.items()[i].name) std::abort();
    groupKeys.push_back((*groups)[i].order.value_or(""));
  }
  for (std::size_t i = 0; i < rules->size(); ++i) {
    if (models::ruleToText((*rules)[i]) != models::ruleToText(config->rules.items()[i])) std::abort();
    ruleKeys.push_back((*rules)[i].order.value_or(""));
  }
  if (!ascending(groupKeys) || !ascending(ruleKeys)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fill(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

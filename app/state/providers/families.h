// Notifier families keyed by a tag, a page or item key, or a profile id, and the asynchronous list notifiers that
// follow database queries (their lists compare element by element).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/db_error.h"
#include "app/models/enums.h"
#include "app/models/profile.h"
#include "app/models/record.h"
#include "app/state/container/container.h"
#include "app/state/container/stream.h"

namespace tarvolen::state {

class LoadingNotifier : public FamilyNotifier<bool, models::LoadingTag> {
 public:
  bool build(Ref&) override { return false; }
};
class QueryNotifier : public FamilyNotifier<std::string, models::QueryTag> {
 public:
  std::string build(Ref&) override { return {}; }
};
// The selected items of one page; items are of any type, so they are held as JSON values.
class ItemsNotifier : public FamilyNotifier<models::Set<models::json::value>, std::string> {
 public:
  models::Set<models::json::value> build(Ref&) override { return {}; }
};
// The item being edited under one key, of any type; null for none.
class ItemNotifier : public FamilyNotifier<models::json::value, std::string> {
 public:
  models::json::value build(Ref&) override { return nullptr; }
};
class IsUpdatingNotifier : public FamilyNotifier<bool, std::string> {
 public:
  bool build(Ref&) override { return false; }
};

using ScriptList = models::List<models::Script>;

// The stored scripts. The list state changes first; the row write follows, and a failed write puts the previous
// list back and hands the failure to the caller.
class ScriptsNotifier : public StreamNotifier<ScriptList> {
 public:
  Stream<ScriptList> streamBuild(Ref& ref) override;

  // The loaded list, or an empty one while nothing is loaded.
  ScriptList scriptsOrEmpty() const;
  // Exact comparison: case and spaces count.
  bool hasScriptNamed(const std::string& label) const;
  void setScriptsState(const ScriptList& scripts);
  // Replaces the script with the same id, else appends it; then upserts its row.
  QCoro::Task<database::DbResult<std::int64_t>> upsertScript(models::Script script);
  // Drops the script with that id (an absent id leaves the list as it is); then deletes its rows.
  QCoro::Task<database::DbResult<std::int64_t>> removeScript(std::int64_t id);

 private:
  std::function<void(const ScriptList&)> rollbackTo();
};
using RuleList = models::List<models::Rule>;

// The rules with the one at `oldIndex` moved to `newIndex` and given an order key between its new neighbours;
// out-of-range or equal indices give the rules as they are; an error text when no key fits between them.
std::expected<std::vector<models::Rule>, std::string> movedRules(std::vector<models::Rule> rules, int oldIndex,
                                                                int newIndex);

// The rules added to every profile, in order-key order. Each operation shows its list at once and writes after;
// a failed write (or a move with no key between the new neighbours) puts the list from before back and fails.
class GlobalRulesNotifier : public StreamNotifier<RuleList> {
 public:
  Stream<RuleList> streamBuild(Ref& ref) override;

  RuleList rulesOrEmpty() const;
  void setRulesState(const RuleList& rules);
  // The rule at `oldIndex` put at `newIndex` (its index after the move), keyed between its new neighbours.
  QCoro::Task<void> moveGlobalRuleInList(int oldIndex, int newIndex);
  // Replaces the rule of the same id in place, or puts a new one first (keyed before the first rule).
  QCoro::Task<void> upsertGlobalRule(models::Rule rule);
  QCoro::Task<void> deleteGlobalRules(std::vector<std::int64_t> ids);

 private:
  std::function<void(const RuleList&)> rollbackTo();
};
class ProfileAddedRulesNotifier : public StreamFamilyNotifier<models::List<models::Rule>, std::int64_t> {
 public:
  Stream<models::List<models::Rule>> streamBuild(Ref& ref) override;
};
class ProfileCustomRulesNotifier : public StreamFamilyNotifier<models::List<models::Rule>, std::int64_t> {
 public:
  Stream<models::List<models::Rule>> streamBuild(Ref& ref) override;
};
using ProxyGroupList = models::List<models::ProxyGroup>;

// A profile's custom proxy groups in stored order. Each operation shows its list at once and writes after; a failed
// write puts the list from before back and hands its text to `failed` (the page shows it).
class ProxyGroupsNotifier : public StreamFamilyNotifier<models::List<models::ProxyGroup>, std::int64_t> {
 public:
  using Failed = std::function<void(const std::string&)>;
  Stream<models::List<models::ProxyGroup>> streamBuild(Ref& ref) override;

  ProxyGroupList groupsOrEmpty() const;
  void setGroupsState(const ProxyGroupList& groups);
  // False, with nothing changed, when the name is another group's (a new group, or a stored one renamed onto it);
  // names compare exactly. A stored group's new name follows into the profile's custom rules and group members.
  bool upsertProxyGroup(models::ProxyGroup group, Failed failed = {});
  // The group at `oldIndex` put at `newIndex` (its index after the move), keyed between its new neighbours.
  void moveProxyGroup(int oldIndex, int newIndex, Failed failed = {});
  // Every group of that name.
  void removeProxyGroup(const std::string& name, Failed failed = {});

 private:
  std::function<void(const ProxyGroupList&)> rollbackTo();
};
class ProfileDisabledRuleIdsNotifier : public StreamFamilyNotifier<models::List<std::int64_t>, std::int64_t> {
 public:
  Stream<models::List<std::int64_t>> streamBuild(Ref& ref) override;
};

extern const NotifierFamily<LoadingNotifier> loadingProvider;
extern const NotifierFamily<QueryNotifier> queryProvider;
extern const NotifierFamily<ItemsNotifier> itemsProvider;
extern const NotifierFamily<ItemNotifier> itemProvider;
extern const NotifierFamily<IsUpdatingNotifier> isUpdatingProvider;
extern const StreamNotifierProvider<ScriptsNotifier> scriptsProvider;
extern const StreamNotifierProvider<GlobalRulesNotifier> globalRulesProvider;
extern const StreamNotifierFamily<ProfileAddedRulesNotifier> profileAddedRulesProvider;
extern const StreamNotifierFamily<ProfileCustomRulesNotifier> profileCustomRulesProvider;
extern const StreamNotifierFamily<ProxyGroupsNotifier> proxyGroupsProvider;
extern const StreamNotifierFamily<ProfileDisabledRuleIdsNotifier> profileDisabledRuleIdsProvider;

}  // namespace tarvolen::state

/*
 * Copies profiles, scripts and proxy groups field by field between table rows and application
 * records. Most of the work is plain assignment; the exceptions are the update interval, kept as a
 * millisecond count, the group type, kept as text that may fail to parse, and the order and
 * profile id, where a caller's value and the record's own compete. A new column needs a line in
 * both directions, or its value is lost on the way through.
 */
#include "app/database/row_mappings.h"

#include <chrono>

namespace tarvolen::database {

models::Profile rowToProfile(const RawProfile& row) {
  models::Profile p;
  p.id = row.id;
  p.label = row.label;
  p.currentGroupName = row.currentGroupName;
  p.url = row.url;
  p.lastUpdateDate = row.lastUpdateDate;
  p.autoUpdateDuration = std::chrono::milliseconds(row.autoUpdateDurationMillis);
  p.subscriptionInfo = row.subscriptionInfo;
  p.autoUpdate = row.autoUpdate;
  p.selectedMap = row.selectedMap;
  p.unfoldSet = row.unfoldSet;
  p.overwriteType = row.overwriteType;
  p.scriptId = row.scriptId;
  p.order = row.order;
  return p;
}

// Optional fields pass through present(), so an empty one still counts as a column to write and
// doesn't leave the old value standing.
ProfilesCompanion profileToCompanion(const models::Profile& profile, std::optional<std::int64_t> order) {
  ProfilesCompanion c;
  c.id = profile.id;
  c.label = profile.label;
  c.currentGroupName = present(profile.currentGroupName);
  c.url = profile.url;
  c.lastUpdateDate = present(profile.lastUpdateDate);
  c.overwriteType = profile.overwriteType;
  c.scriptId = present(profile.scriptId);
  c.autoUpdateDurationMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(profile.autoUpdateDuration).count();
  c.subscriptionInfo = present(profile.subscriptionInfo);
  c.autoUpdate = profile.autoUpdate;
  c.selectedMap = profile.selectedMap;
  c.unfoldSet = profile.unfoldSet;
  // The test asks whether an order was given, not whether it is nonzero: a given 0 replaces a
  // profile order of 5.
  c.order = present(order ? order : profile.order);
  return c;
}

// The braces fill the script by position, so this line depends on the order of the fields in
// models::Script.
models::Script rowToScript(const RawScript& row) { return {row.id, row.label, row.lastUpdateTime}; }

ScriptsCompanion scriptToCompanion(const models::Script& script) {
  ScriptsCompanion c;
  c.id = script.id;
  c.label = script.label;
  c.lastUpdateTime = script.lastUpdateTime;
  return c;
}

DbResult<models::GroupType> groupTypeFromName(std::string_view text) {
  auto t = models::parseGroupType(text);
  // The prefix names the column, so that the parser's message can be traced to stored data.
  if (!t) return std::unexpected(DbError{"read proxy_groups.type: " + t.error().message});
  return *t;
}

DbResult<models::ProxyGroup> rowToProxyGroup(const RawProxyGroup& row) {
  // The type is the one field whose conversion can fail, so it is checked before the record is
  // built.
  auto type = groupTypeFromName(row.type);
  if (!type) return std::unexpected(type.error());
  models::ProxyGroup g;
  g.profileId = row.profileId;
  g.id = row.id;
  g.name = row.name;
  g.type = *type;
  g.proxies = row.proxies;
  g.use = row.use;
  g.interval = row.interval;
  g.lazy = row.lazy;
  g.disableUDP = row.disableUDP;
  g.url = row.url;
  g.timeout = row.timeout;
  g.maxFailedTimes = row.maxFailedTimes;
  g.filter = row.filter;
  g.excludeFilter = row.excludeFilter;
  g.excludeType = row.excludeType;
  g.expectedStatus = row.expectedStatus;
  g.includeAll = row.includeAll;
  g.includeAllProxies = row.includeAllProxies;
  g.includeAllProviders = row.includeAllProviders;
  g.hidden = row.hidden;
  g.icon = row.icon;
  g.order = row.order;
  return g;
}

ProxyGroupsCompanion proxyGroupToCompanion(const models::ProxyGroup& group, std::optional<std::int64_t> profileId,
                                           std::optional<std::string> order) {
  ProxyGroupsCompanion c;
  c.id = group.id;
  // The group's own profile wins: a group of profile 7 written with `profileId` 9 stays under 7.
  c.profileId = present(group.profileId ? group.profileId : profileId);
  c.name = group.name;
  // Reading accepts several spellings of a type but writing uses one, so a row read as "selector"
  // may be stored back with a different text.
  c.type = std::string(models::groupTypeKernelText(group.type));
  c.proxies = present(group.proxies);
  c.use = present(group.use);
  c.url = present(group.url);
  c.interval = present(group.interval);
  c.timeout = present(group.timeout);
  c.maxFailedTimes = present(group.maxFailedTimes);
  c.lazy = present(group.lazy);
  c.disableUDP = present(group.disableUDP);
  c.filter = present(group.filter);
  c.excludeFilter = present(group.excludeFilter);
  c.excludeType = present(group.excludeType);
  c.expectedStatus = present(group.expectedStatus);
  c.includeAll = present(group.includeAll);
  c.includeAllProxies = present(group.includeAllProxies);
  c.includeAllProviders = present(group.includeAllProviders);
  c.hidden = present(group.hidden);
  c.icon = present(group.icon);
  // With neither a given order nor one in the group, the column becomes null and the group sorts
  // last in profileProxyGroupsQuery.
  c.order = present(order ? std::move(order) : group.order);
  return c;
}

}  // namespace tarvolen::database

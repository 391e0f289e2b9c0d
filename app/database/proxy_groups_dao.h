// Reading and writing the proxy groups of profile overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/app_database.h"
#include "app/models/profile.h"

namespace tarvolen::database {

class ProxyGroupsDao {
 public:
  explicit ProxyGroupsDao(AppDatabase& db) : db_(db) {}

  // The profile's groups ordered by "order" ascending with nulls last; an unknown stored type fails the read.
  Query<std::vector<models::ProxyGroup>> profileProxyGroupsQuery(std::int64_t profileId);
  Query<std::int64_t> proxyGroupCountQuery(std::int64_t profileId);
  // Upsert of the group under the profile with that order; returns the row id (the new id of a new group).
  QCoro::Task<DbResult<std::int64_t>> insertProxyGroupRow(std::int64_t profileId, std::optional<std::string> order,
                                                          models::ProxyGroup group);
  // Deletes the profile's groups (every group when `profileId` is none), then writes `groups` with fresh order keys
  // in list order.
  void saveProxyGroupsInOrder(Batch& batch, std::optional<std::int64_t> profileId,
                                        std::vector<models::ProxyGroup> groups);
  // Replaces the member name `oldName` by `newName` in the proxies list of every group of the profile (exact names
  // of the decoded list, not text inside other names). Returns the number of changed groups and announces
  // proxy_groups.
  QCoro::Task<DbResult<std::int64_t>> renameProxyInGroups(std::int64_t profileId, std::string newName,
                                                          std::string oldName);

 private:
  AppDatabase& db_;
};

}  // namespace tarvolen::database

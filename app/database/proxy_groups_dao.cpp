/*
 * Reads, counts and rewrites the proxy groups stored per profile, with row_mappings turning rows
 * into groups and back. Reads are query objects tied to the proxy_groups table. Position lives in
 * a text order key: a single insert takes the key from its caller, while saving a whole list
 * discards the old keys and numbers the groups afresh. Renaming a member works on the decoded
 * proxies lists inside one transaction and has to announce its change itself.
 */
#include "app/database/proxy_groups_dao.h"

#include <algorithm>

#include "app/database/order_keys.h"
#include "app/database/row_mappings.h"

namespace tarvolen::database {
namespace {

// The cast picks a QVariant constructor: where std::int64_t is `long`, no constructor matches it
// exactly.
QVariant sqlInt(std::int64_t v) { return QVariant(static_cast<qlonglong>(v)); }

}  // namespace

Query<std::vector<models::ProxyGroup>> ProxyGroupsDao::profileProxyGroupsQuery(std::int64_t profileId) {
  return Query<std::vector<models::ProxyGroup>>(
      db_, {std::string(kProxyGroupsTable)}, [profileId](Session& s) -> DbResult<std::vector<models::ProxyGroup>> {
        auto rows = s.selectRows(
            tables::proxyGroups(),
            QStringLiteral("SELECT * FROM proxy_groups WHERE profile_id = ? ORDER BY \"order\" ASC NULLS LAST"),
            {sqlInt(profileId)});
        if (!rows) return std::unexpected(rows.error());
        std::vector<models::ProxyGroup> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) {
          auto g = rowToProxyGroup(row);
          // One row that can't be mapped fails the whole read, so a caller never gets a list with
          // groups silently left out.
          if (!g) return std::unexpected(g.error());
          out.push_back(std::move(*g));
        }
        return out;
      });
}

Query<std::int64_t> ProxyGroupsDao::proxyGroupCountQuery(std::int64_t profileId) {
  return Query<std::int64_t>(db_, {std::string(kProxyGroupsTable)}, [profileId](Session& s) -> DbResult<std::int64_t> {
    auto n = s.selectInt(QStringLiteral("SELECT COUNT(*) FROM proxy_groups WHERE profile_id = ?"), {sqlInt(profileId)},
                         "count proxy groups");
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  });
}

QCoro::Task<DbResult<std::int64_t>> ProxyGroupsDao::insertProxyGroupRow(std::int64_t profileId,
                                                                        std::optional<std::string> order,
                                                                        models::ProxyGroup group) {
  auto pending = db_.insertRow(tables::proxyGroups(), proxyGroupToCompanion(group, profileId, std::move(order)));
  co_return co_await std::move(pending);
}

void ProxyGroupsDao::saveProxyGroupsInOrder(Batch& batch, std::optional<std::int64_t> profileId,
                                            std::vector<models::ProxyGroup> groups) {
  // The keys follow list position and replace each group's own order: three groups get "a0", "a1"
  // and "a2". An empty list gives no keys and no rows, which leaves just the removal of the old
  // groups.
  const auto keys = generateOrderKeys(static_cast<int>(groups.size()));
  std::vector<ProxyGroupsCompanion> rows;
  rows.reserve(groups.size());
  // `profileId` fills in only for groups that carry no profileId of their own.
  for (std::size_t i = 0; i < groups.size(); ++i) rows.push_back(proxyGroupToCompanion(groups[i], profileId, keys[i]));
  Filter replaced;  // no profile: every group of every profile
  if (profileId) replaced = Filter{QStringLiteral("profile_id = ?"), {sqlInt(*profileId)}};
  syncTableRows(batch, tables::proxyGroups(), std::move(rows), std::move(replaced), true);
}

QCoro::Task<DbResult<std::int64_t>> ProxyGroupsDao::renameProxyInGroups(std::int64_t profileId, std::string newName,
                                                                        std::string oldName) {
  // The member list is decoded and compared name by name: a text replacement inside the JSON would also hit
  // names that merely contain the old one, or escaped forms of it.
  std::function<DbResult<std::int64_t>(Session&)> work = [profileId, newName = std::move(newName),
                                                          oldName = std::move(oldName)](
                                                             Session& s) -> DbResult<std::int64_t> {
    auto rows = s.select(
        QStringLiteral("SELECT id, proxies FROM proxy_groups WHERE profile_id = ? AND proxies IS NOT NULL"),
        {sqlInt(profileId)}, "rename proxy in groups");
    if (!rows) return std::unexpected(rows.error());
    std::int64_t changed = 0;
    for (const auto& row : *rows) {
      auto list = convert::readStringList(row.value(1), "proxy_groups.proxies");
      if (!list) return std::unexpected(list.error());
      std::vector<std::string> names = list->items();
      // Lists without the old name are skipped, so they are neither rewritten nor counted.
      if (std::find(names.begin(), names.end(), oldName) == names.end()) continue;
      // Every occurrence is replaced: renaming A to C turns [A, B, A] into [C, B, C], which counts
      // as one changed group.
      std::replace(names.begin(), names.end(), oldName, newName);
      auto r = s.execute(QStringLiteral("UPDATE proxy_groups SET proxies = ? WHERE id = ?"),
                         {convert::toSql(List<std::string>(std::move(names))), row.value(0)},
                         "rename proxy in groups");
      if (!r) return std::unexpected(r.error());
      ++changed;
    }
    // The updates are raw SQL, so the change is announced by hand, once for the whole rename and
    // not at all when no list held the name.
    if (changed > 0) s.markChanged(kProxyGroupsTable, UpdateKind::update);
    return changed;
  };
  auto pending = db_.transaction<std::int64_t>(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace tarvolen::database

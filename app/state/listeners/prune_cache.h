// The file collection of "Prune cache": files of the profiles, providers and scripts folders that belong to no
// existing profile or script. Pure apart from listing the folders; runs on a worker.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QCoro/QCoroTask>

namespace tarvolen::state {

// Without recursion: "profiles" and "profiles/providers" against the profile ids, "scripts" against the script
// ids. A name whose stem is not an integer belongs to nothing. Subfolders and symbolic links are never collected,
// and no link is followed into another folder.
std::vector<std::string> collectPrunableFiles(const std::string& homeDir, const std::set<std::int64_t>& profileIds,
                                              const std::set<std::int64_t>& scriptIds);

using IdsResult = std::expected<std::set<std::int64_t>, std::string>;

struct PruneSteps {
  QString homeDir;
  // The stored ids, read when they have loaded (never the empty list of a query still under way).
  std::function<QCoro::Task<IdsResult>()> profileIds;
  std::function<QCoro::Task<IdsResult>()> scriptIds;
  // The core deletes one file; "" on success, else its text.
  std::function<QCoro::Task<std::string>(QString path)> deleteFile;
};

// "Prune cache": when either id list fails to load nothing is pruned and its text is thrown; otherwise the files
// of no profile or script are collected on a worker and the core asked to delete them all at once, and the first
// non-empty reply is thrown once all have answered. Gives the number of files it asked to delete.
QCoro::Task<std::size_t> pruneStaleFiles(PruneSteps steps);

}  // namespace tarvolen::state

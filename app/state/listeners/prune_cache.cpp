/*
 * Finds files in the profile and script folders that belong to no known id and has them deleted.
 * pruneStaleFiles fetches both id lists, runs collectPrunableFiles on a worker thread and then
 * starts one deletion for each file found. A failed list or deletion reaches the caller as a
 * runtime_error.
 */
#include "app/state/listeners/prune_cache.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrent>

namespace tarvolen::state {

namespace fs = std::filesystem;

namespace {

// The whole stem must be a number: "12.yaml" gives 12, while "12a.yaml" and "notes.txt" give
// nothing.
std::optional<std::int64_t> idOf(const fs::path& file) {
  const std::string stem = file.stem().string();
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  if (ec != std::errc() || end != stem.data() + stem.size() || stem.empty()) return std::nullopt;
  return id;
}

void collect(const fs::path& dir, const std::set<std::int64_t>& ids, std::vector<std::string>& out) {
  std::error_code ec;
  // The folder itself must be a real folder: a link here would point the deletions elsewhere.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so links need the second test to be left alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto id = idOf(it->path());
    // A file whose name holds no id counts as stale too.
    if (!id || !ids.contains(*id)) out.push_back(it->path().string());
  }
}

}  // namespace

std::vector<std::string> collectPrunableFiles(const std::string& homeDir, const std::set<std::int64_t>& profileIds,
                                              const std::set<std::int64_t>& scriptIds) {
  const fs::path home(homeDir);
  std::vector<std::string> out;
  collect(home / "profiles", profileIds, out);
  // collect does not descend into subfolders, so this one needs its own call.
  collect(home / "profiles" / "providers", profileIds, out);
  collect(home / "scripts", scriptIds, out);
  return out;
}

QCoro::Task<std::size_t> pruneStaleFiles(PruneSteps steps) {
  // Both lists first: with either missing every file would look stale.
  const IdsResult profiles = co_await steps.profileIds();
  if (!profiles) throw std::runtime_error(profiles.error());
  const IdsResult scripts = co_await steps.scriptIds();
  if (!scripts) throw std::runtime_error(scripts.error());
  // The worker gets its own copies of the folder and both sets, so it shares nothing with this
  // coroutine.
  QFuture<std::vector<std::string>> found =
      QtConcurrent::run([home = steps.homeDir.toStdString(), p = *profiles, s = *scripts] {
        return collectPrunableFiles(home, p, s);
      });
  const std::vector<std::string> stale = co_await found;
  if (stale.empty()) co_return std::size_t(0);
  // All at once: each task is running before the first is awaited.
  std::vector<QCoro::Task<std::string>> deletes;
  deletes.reserve(stale.size());
  for (const auto& path : stale) deletes.push_back(steps.deleteFile(QString::fromStdString(path)));
  std::string firstError;
  // Every deletion is awaited before an error is thrown, so one failure does not cut the others
  // short. An empty reply means success, and only the first error is kept.
  for (auto& d : deletes) {
    std::string reply = co_await std::move(d);
    if (firstError.empty() && !reply.empty()) firstError = std::move(reply);
  }
  if (!firstError.empty()) throw std::runtime_error(firstError);
  co_return stale.size();
}

}  // namespace tarvolen::state

#include "app/state/listeners/prune_cache.h"

#include <charconv>
#include <filesystem>
#include <optional>

namespace tarvolen::state {

namespace fs = std::filesystem;

namespace {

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
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto id = idOf(it->path());
    if (!id || !ids.contains(*id)) out.push_back(it->path().string());
  }
}

}  // namespace

std::vector<std::string> collectPrunableFiles(const std::string& homeDir, const std::set<std::int64_t>& profileIds,
                                              const std::set<std::int64_t>& scriptIds) {
  const fs::path home(homeDir);
  std::vector<std::string> out;
  collect(home / "profiles", profileIds, out);
  collect(home / "profiles" / "providers", profileIds, out);
  collect(home / "scripts", scriptIds, out);
  return out;
}

}  // namespace tarvolen::state

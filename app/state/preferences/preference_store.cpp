/*
 * Keeps one JSON object in memory and mirrors it to a single file. open() fills cache_ through
 * reload() and sets open_, without which commit() refuses to write. The getters answer from cache_
 * alone, so a change made to the file elsewhere shows only after reload(). Setters edit a copy of
 * cache_ and pass it to commit(), which writes the whole file and only then adopts the copy. The
 * class takes no lock, so its callers must keep calls from overlapping.
 */
#include "app/state/preferences/preference_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tarvolen::state {

namespace json = boost::json;

namespace {

// Reads errno, so it must run before any other call that may change it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> writeFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errnoText("create temporary file"));
  auto fail = [&](const char* what) {
    // The text is built first because close() and unlink() may overwrite errno.
    std::string text = errnoText(what);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(text);
  };
  if (!writeAll(fd, bytes)) return fail("write temporary file");
  // Flushed before the rename; otherwise a crash could leave the target name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("flush temporary file");
  if (::close(fd) != 0) {
    // The descriptor counts as gone even after a failed close; -1 keeps fail() from closing a
    // number that another thread may have received meanwhile.
    fd = -1;
    return fail("close temporary file");
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename temporary file");
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // The new content is already visible at the target here, so an error from now on concerns only
  // whether the rename survives a crash.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(errnoText("open folder"));
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return std::unexpected(errnoText("flush folder"));
  return {};
}

PreferenceStore::PreferenceStore(std::string filePath) : path_(std::move(filePath)) {}

std::expected<void, std::string> PreferenceStore::open() {
  if (open_) return {};
  auto loaded = reload();
  // A failed load leaves open_ false, so the next open() tries again.
  if (loaded) open_ = true;
  return loaded;
}

std::expected<void, std::string> PreferenceStore::reload() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    // exists() also returns false when the check itself fails; taking that for an absent file
    // would let the next commit replace real data.
    if (ec) return std::unexpected("stat: " + ec.message());
    cache_ = {};
    return {};
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path_);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path_);
  json::error_code jec;
  json::value root = json::parse(text.str(), jec);
  if (jec) return std::unexpected("not JSON: " + jec.message());
  if (!root.is_object()) return std::unexpected("root is not an object");
  // Reached only after parsing and the root check, which is what leaves the cache intact on
  // failure.
  cache_ = std::move(root.as_object());
  return {};
}

std::expected<std::optional<std::string>, std::string> PreferenceStore::getString(const std::string& key) const {
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (!it->value().is_string()) return std::unexpected("\"" + key + "\" is not a string");
  return std::string(it->value().as_string());
}

std::expected<std::optional<std::int64_t>, std::string> PreferenceStore::getInt(const std::string& key) const {
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  const json::value& v = it->value();
  if (v.is_int64()) return v.as_int64();
  // An unsigned 5 is returned as 5, while 9223372036854775808 does not fit and is an error.
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_uint64());
  return std::unexpected("\"" + key + "\" is not an integer");
}

std::expected<std::optional<std::vector<std::string>>, std::string> PreferenceStore::getStringList(
    const std::string& key) const {
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  const json::value& v = it->value();
  if (!v.is_array()) return std::unexpected("\"" + key + "\" is not a string list");
  std::vector<std::string> out;
  for (const json::value& item : v.as_array()) {
    if (!item.is_string()) return std::unexpected("\"" + key + "\" is not a string list");
    out.emplace_back(item.as_string());
  }
  return out;
}

bool PreferenceStore::commit(json::object next) {
  if (!open_) return false;
  // The file comes first: cache_ must not show a value that was not written.
  if (!writeFileAtomically(path_, json::serialize(next))) return false;
  cache_ = std::move(next);
  return true;
}

bool PreferenceStore::setString(const std::string& key, const std::string& value) {
  json::object next = cache_;
  next[key] = value;
  return commit(std::move(next));
}

bool PreferenceStore::setInt(const std::string& key, std::int64_t value) {
  json::object next = cache_;
  next[key] = value;
  return commit(std::move(next));
}

bool PreferenceStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
  json::array list;
  for (const auto& item : value) list.emplace_back(item);
  json::object next = cache_;
  next[key] = std::move(list);
  return commit(std::move(next));
}

bool PreferenceStore::remove(const std::string& key) {
  // An absent key needs no write; the result then follows commit(), which is false on an unopened
  // store.
  if (!cache_.contains(key)) return open_;
  json::object next = cache_;
  next.erase(key);
  return commit(std::move(next));
}

bool PreferenceStore::clear() { return commit({}); }

}  // namespace tarvolen::state

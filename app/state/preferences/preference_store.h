// The platform preference store: string, integer and string-list entries by key, kept in one JSON-object file and written
// back whole, atomically, on every change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace tarvolen::state {

// Writes `bytes` to `path` so that the file holds either the old or the new content after a crash: a temporary
// file beside it, flushed to disk, renamed over the target, then the folder flushed.
std::expected<void, std::string> writeFileAtomically(const std::string& path, std::string_view bytes);

class PreferenceStore {
 public:
  explicit PreferenceStore(std::string filePath);

  // Loads the file (an absent file is an empty store). Fails when it cannot be read or its root is not an object.
  std::expected<void, std::string> open();
  bool isOpen() const { return open_; }
  // Re-reads the file into the cache; on failure the cache stays as it was.
  std::expected<void, std::string> reload();

  // Nothing for an absent key; an error for a value of another type.
  std::expected<std::optional<std::string>, std::string> getString(const std::string& key) const;
  std::expected<std::optional<std::int64_t>, std::string> getInt(const std::string& key) const;
  // A JSON array of strings; any other value (or an item that is not a string) is of another type.
  std::expected<std::optional<std::vector<std::string>>, std::string> getStringList(const std::string& key) const;

  // True only when the change reached the file; otherwise the cache keeps its previous value.
  bool setString(const std::string& key, const std::string& value);
  bool setInt(const std::string& key, std::int64_t value);
  bool setStringList(const std::string& key, const std::vector<std::string>& value);
  bool remove(const std::string& key);
  bool clear();

  const std::string& filePath() const { return path_; }

 private:
  bool commit(boost::json::object next);

  std::string path_;
  boost::json::object cache_;
  bool open_ = false;
};

}  // namespace tarvolen::state

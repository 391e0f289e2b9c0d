// Secure key-value storage for credentials: each value is boxed by the user's Protector and all of them live in
// one file only its owner can read, replaced whole on every change so a crash leaves the old file or the new one.
// Calls block on file I/O: run them off the UI thread. Safe to call from any thread; a store serialises its calls.
// The desktop keyring is not used: it needs a session bus and an unlocked keyring, which headless and CI runs lack.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret/secret.h"

namespace tarvolen::secret {

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // None when the key holds nothing.
  virtual std::expected<std::optional<std::string>, std::string> Read(const std::string& key) = 0;
  virtual std::expected<void, std::string> Write(const std::string& key, const std::string& value) = 0;
  // Deleting an absent key succeeds.
  virtual std::expected<void, std::string> Delete(const std::string& key) = 0;
};

// The file's name in the application's home directory.
inline constexpr std::string_view kSecureStoreFile = "secure_storage.json";

// The boxed entries of a store file's text: {"version":1,"entries":{key: boxed text}}. Fails on anything else.
std::expected<std::map<std::string, std::string>, std::string> ParseSecureStoreFile(std::string_view text);
std::string FormatSecureStoreFile(const std::map<std::string, std::string>& boxed);

// The store in `file` (its directory must exist). `protector` outlives the store.
std::unique_ptr<SecureStore> OpenFileSecureStore(std::filesystem::path file, const Protector& protector);

// A store in memory for tests: each operation can be made to fail once or always.
class FakeSecureStore final : public SecureStore {
 public:
  enum class Op { read, write, remove };
  std::expected<std::optional<std::string>, std::string> Read(const std::string& key) override;
  std::expected<void, std::string> Write(const std::string& key, const std::string& value) override;
  std::expected<void, std::string> Delete(const std::string& key) override;

  // The next `times` calls of `op` fail (-1: every call until cleared with 0).
  void FailNext(Op op, int times = 1);
  std::map<std::string, std::string> Entries() const;
  void Put(const std::string& key, const std::string& value);
  int Calls(Op op) const;

 private:
  bool failing(Op op);
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  int fail_[3] = {0, 0, 0};
  int calls_[3] = {0, 0, 0};
};

}  // namespace tarvolen::secret

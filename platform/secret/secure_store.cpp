// The file store: the whole map is read, changed and written back under one lock; the new text goes to a
// temporary file (0600) beside the store, is flushed, and then renamed over it.
#include "platform/secret/secure_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

namespace tarvolen::secret {
namespace {

namespace json = boost::json;

// FormatSecureStoreFile writes this number and ParseSecureStoreFile accepts no other, so raising
// it makes existing files fail to load.
constexpr std::int64_t kFormatVersion = 1;
// A store holds a handful of sign-ins; a far larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The error code is a parameter so that callers can save errno before a close or unlink changes
// it.
std::string storeErrnoText(std::string_view what, const std::filesystem::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

// absent is set only when the file does not exist. An existing empty file returns an empty text
// with absent false, and that text then fails as JSON.
std::expected<std::string, std::string> readFile(const std::filesystem::path& path, bool& absent) {
  absent = false;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      absent = true;
      return std::string();
    }
    return std::unexpected(storeErrnoText("open secure storage", path, errno));
  }
  struct stat st{};
  // Checking the open descriptor, not the path, ensures that the file examined is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected("secure storage " + path.string() + " is not a file of this user");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(storeErrnoText("read secure storage", path, err));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    // Checked after every chunk, so memory use stays bounded even if the file grows during the
    // read. Exactly 1048576 bytes still pass.
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected("secure storage " + path.string() + " is too large");
    }
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> replaceFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary file lies in the same directory because rename cannot cross file systems.
  const std::filesystem::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses an existing name, which is why a leftover from an interrupted write is unlinked
  // first. The mode applies from creation, so the text is at no point open to other users.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(storeErrnoText("create secure storage", tmp, errno));
  std::size_t put = 0;
  bool ok = true;
  while (put < text.size()) {
    ssize_t w = ::write(fd, text.data() + put, text.size() - put);
    if (w < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure; otherwise the loop could spin forever.
    if (w <= 0) {
      ok = false;
      break;
    }
    put += static_cast<std::size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. After a failed write the flush is skipped.
  ok = ok && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // rename swaps the file in one step, so a reader finds either the old text or the new one.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(storeErrnoText("write secure storage", path, err));
  }
  return {};
}

// Keeps no copy of the map in memory: each operation loads the file again under the lock, and a
// change writes all entries back. Values stay boxed in the map, and only Read opens one.
class FileSecureStore final : public SecureStore {
 public:
  FileSecureStore(std::filesystem::path file, const Protector& protector)
      : file_(std::move(file)), protector_(protector) {}

  std::expected<std::optional<std::string>, std::string> Read(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto boxed = load();
    if (!boxed) return std::unexpected(boxed.error());
    auto it = boxed->find(key);
    if (it == boxed->end()) return std::optional<std::string>();
    // Only the requested entry is opened, so another entry that fails to open does not disturb
    // this read.
    auto plain = protector_.Unprotect(it->second);
    if (!plain) return std::unexpected("secure storage entry does not open: " + plain.error());
    return std::optional<std::string>(std::move(*plain));
  }

  std::expected<void, std::string> Write(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex_);
    auto boxed = load();
    // Stopping here keeps a file that cannot be read or parsed from being replaced by one holding
    // just the new entry.
    if (!boxed) return std::unexpected(boxed.error());
    (*boxed)[key] = protector_.Protect(value);
    return replaceFile(file_, FormatSecureStoreFile(*boxed));
  }

  std::expected<void, std::string> Delete(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto boxed = load();
    if (!boxed) return std::unexpected(boxed.error());
    // With nothing to remove, the file is left untouched and none is created.
    if (!boxed->erase(key)) return {};
    return replaceFile(file_, FormatSecureStoreFile(*boxed));
  }

 private:
  std::expected<std::map<std::string, std::string>, std::string> load() {
    bool absent = false;
    auto text = readFile(file_, absent);
    if (!text) return std::unexpected(text.error());
    // A missing file is an empty store; the first Write creates it.
    if (absent) return std::map<std::string, std::string>();
    return ParseSecureStoreFile(*text);
  }

  std::filesystem::path file_;
  // A reference, not owned: the protector must live as long as the store.
  const Protector& protector_;
  std::mutex mutex_;
};

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> ParseSecureStoreFile(std::string_view text) {
  json::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return std::unexpected("secure storage is not JSON: " + ec.message());
  const json::object* obj = root.if_object();
  if (!obj) return std::unexpected("secure storage is not an object");
  const json::value* version = obj->if_contains("version");
  // The version must be a JSON integer; the string "1" or the number 1.0 is refused.
  if (!version || !version->is_int64() || version->as_int64() != kFormatVersion)
    return std::unexpected("secure storage has an unknown version");
  const json::value* entries = obj->if_contains("entries");
  if (!entries || !entries->is_object()) return std::unexpected("secure storage has no entries");
  std::map<std::string, std::string> out;
  for (const auto& kv : entries->get_object()) {
    // One value without the marker prefix fails the whole file. The check covers only the prefix;
    // whether the box opens shows in Read.
    if (!kv.value().is_string() || !IsProtected(kv.value().get_string()))
      return std::unexpected("secure storage holds an entry that is not boxed");
    out.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::string FormatSecureStoreFile(const std::map<std::string, std::string>& boxed) {
  json::object entries;
  // std::map iterates in key order, so equal maps give the same text.
  for (const auto& [k, v] : boxed) entries[k] = v;
  json::object root;
  root["version"] = kFormatVersion;
  root["entries"] = std::move(entries);
  return json::serialize(root);
}

std::unique_ptr<SecureStore> OpenFileSecureStore(std::filesystem::path file, const Protector& protector) {
  return std::make_unique<FileSecureStore>(std::move(file), protector);
}

// The caller must hold mutex_. The call is counted whether or not it fails. After
// FailNext(Op::read, 2) the counter goes 2, 1, 0, so two reads fail and the third succeeds; a
// negative counter is not decremented and keeps failing.
bool FakeSecureStore::failing(Op op) {
  const int i = static_cast<int>(op);
  ++calls_[i];
  if (fail_[i] == 0) return false;
  if (fail_[i] > 0) --fail_[i];
  return true;
}

std::expected<std::optional<std::string>, std::string> FakeSecureStore::Read(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (failing(Op::read)) return std::unexpected("injected read failure");
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> FakeSecureStore::Write(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  // Decided before the map is touched, so an injected failure leaves the old value in place.
  if (failing(Op::write)) return std::unexpected("injected write failure");
  values_[key] = value;
  return {};
}

std::expected<void, std::string> FakeSecureStore::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (failing(Op::remove)) return std::unexpected("injected delete failure");
  values_.erase(key);
  return {};
}

void FakeSecureStore::FailNext(Op op, int times) {
  std::lock_guard lock(mutex_);
  // Replaces the remaining count instead of adding to it, so 0 clears earlier failures.
  fail_[static_cast<int>(op)] = times;
}

std::map<std::string, std::string> FakeSecureStore::Entries() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// Goes around failing(), so preparing a test neither counts as a write nor uses up an injected
// failure.
void FakeSecureStore::Put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
}

int FakeSecureStore::Calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<int>(op)];
}

}  // namespace tarvolen::secret

/*
 * Answers host name lookups from the system hosts file through one process-wide table behind one
 * mutex. A lookup takes the lock, lets readHosts refresh the table if needed, then searches it
 * with the name in the form parse gives its keys: lower case, with a closing dot if it contains a
 * dot. A reload goes through lineReader and fields into a new map, which replaces the old one
 * whole. The setters take the same lock, and the next lookup sees their change.
 */
#include "korvel/component/resolver/hosts/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "korvel/common/base/addr.h"

namespace korvel::resolver::hosts {
namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kReadBuffer = 65536;

using Clock = std::chrono::steady_clock;

struct byName {
  std::vector<std::string> addrs;
  std::string canonicalName;
};

struct cache {
  // Held through the file read as well, so other lookups wait while one of them reloads.
  std::mutex mu;
  std::unordered_map<std::string, byName> byName_;
  Clock::time_point expire{};
  std::string path;
  struct timespec mtime {};
  off_t size = 0;
  std::string systemPath = "/etc/hosts";
  // Called with mu held, so a replacement clock must not call back into this module: the mutex is
  // not recursive.
  NowFunc now;
};

cache& hostsCache() {
  static cache c;
  return c;
}

Clock::time_point now(cache& c) { return c.now ? c.now() : Clock::now(); }

std::string absDomainName(std::string s) {
  if (s.find('.') != std::string::npos && s.back() != '.') s.push_back('.');
  return s;
}

void lowerASCII(std::string& s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

// Reads lines out of a fixed buffer; a line longer than the buffer ends the reading there.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd), data_(kReadBuffer) {}

  // Bytes from off_ to len_ are read but not yet handed out. A last line without a line feed is
  // still returned, and a read error ends the input as end of file does.
  bool readLine(std::string& line) {
    for (;;) {
      auto* begin = data_.data() + off_;
      auto* nl = static_cast<char*>(std::memchr(begin, '\n', len_ - off_));
      if (nl) {
        line.assign(begin, nl);
        off_ = static_cast<size_t>(nl - data_.data()) + 1;
        return true;
      }
      if (atEOF_) {
        if (off_ == len_) return false;
        line.assign(begin, data_.data() + len_);
        off_ = len_;
        return true;
      }
      // Move what is left to the front and fill the rest; a full buffer without a line feed stops here.
      std::memmove(data_.data(), begin, len_ - off_);
      len_ -= off_;
      off_ = 0;
      if (len_ == data_.size()) return false;
      ssize_t n;
      do {
        n = ::read(fd_, data_.data() + len_, data_.size() - len_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        atEOF_ = true;
      } else {
        len_ += static_cast<size_t>(n);
      }
    }
  }

 private:
  int fd_;
  std::vector<char> data_;
  size_t off_ = 0;
  size_t len_ = 0;
  bool atEOF_ = false;
};

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto sep = [](char ch) { return ch == ' ' || ch == '\r' || ch == '\t' || ch == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && sep(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !sep(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

void parse(int fd, std::unordered_map<std::string, byName>& m) {
  lineReader r(fd);
  std::string line;
  while (r.readLine(line)) {
    std::string_view l(line);
    if (auto hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    auto f = fields(l);
    if (f.size() < 2) continue;
    auto ip = IP::Parse(f[0]);
    if (!ip) continue;
    std::string addr = ip->String();
    std::string canonical;
    for (size_t i = 1; i < f.size(); ++i) {
      std::string key(f[i]);
      lowerASCII(key);
      key = absDomainName(std::move(key));
      // Copied before key is moved into the map. A line naming Foo and foo.bar gives the keys
      // "foo" and "foo.bar.", both with canonical name "foo".
      if (i == 1) canonical = key;
      auto it = m.find(key);
      if (it != m.end()) {
        it->second.addrs.push_back(addr);
      } else {
        m.emplace(std::move(key), byName{{addr}, canonical});
      }
    }
  }
}

// Called with the cache's lock held.
void readHosts(cache& c) {
  auto t = now(c);
  const std::string& file = c.systemPath;
  if (t < c.expire && c.path == file && !c.byName_.empty()) return;

  // Taken before the read, so a file changed in between is stored with its older stamp and fails
  // the next comparison.
  struct stat st {};
  bool statOK = ::stat(file.c_str(), &st) == 0;
  if (statOK && c.path == file && st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec &&
      st.st_size == c.size) {
    // A table loaded at second 100 serves without a stat until 105; an unchanged file then extends
    // it to 110 without parsing.
    c.expire = t + kCacheMaxAge;
    return;
  }

  std::unordered_map<std::string, byName> m;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing or forbidden file clears the table; any other open error keeps the old table and
    // expiry, so a later lookup tries again.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    parse(fd, m);
    ::close(fd);
  }
  c.byName_ = std::move(m);
  c.expire = t + kCacheMaxAge;
  c.path = file;
  c.mtime = statOK ? st.st_mtim : timespec{};
  c.size = statOK ? st.st_size : 0;
}

}  // namespace

std::string SystemHostsPath() {
  auto& c = hostsCache();
  std::lock_guard lk(c.mu);
  return c.systemPath;
}

void SetSystemHostsPath(std::string path) {
  auto& c = hostsCache();
  std::lock_guard lk(c.mu);
  c.systemPath = std::move(path);
}

void SetNowFunc(NowFunc fn) {
  auto& c = hostsCache();
  std::lock_guard lk(c.mu);
  c.now = std::move(fn);
}

StaticHost LookupStaticHost(std::string_view host) {
  auto& c = hostsCache();
  std::lock_guard lk(c.mu);
  readHosts(c);
  if (c.byName_.empty()) return {};
  // One buffer per thread: the hosts step asks this for every query.
  thread_local std::string key;
  key.assign(host);
  lowerASCII(key);
  if (key.find('.') != std::string::npos && key.back() != '.') key.push_back('.');
  auto it = c.byName_.find(key);
  if (it == c.byName_.end()) return {};
  // Copied while the lock is still held, so a later reload cannot touch the caller's result.
  return {it->second.addrs, it->second.canonicalName};
}

}  // namespace korvel::resolver::hosts

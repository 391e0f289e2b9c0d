/*
 * Finds one country or site entry in a protobuf list file without reading the contents of the
 * entries it passes over. A load by path asks the loader's cache through unmarshal, which on a
 * miss calls Decode; that has emitBytes walk the file with a reader until the code matches, and
 * the returned bytes are parsed and cached. When the walk ends in a format error, the whole file
 * is read and parsed instead. The error texts steer that choice, so they travel unchanged from
 * reader up to unmarshal.
 */
#include "korvel/component/geodata/memconservative/memconservative.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/component/geodata/standard/standard.h"
#include "korvel/component/trie/domain_text.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::geodata::memconservative {
namespace {

// These texts also identify the errors: unmarshal and formatError compare against them, so
// wrapping one on its way up would change which branch is taken.
constexpr std::string_view kCodeNotFound = "code not found";
constexpr std::string_view kReadBytes = "failed to read bytes";
constexpr std::string_view kExpectedLength = "failed to read expected length of bytes";
constexpr std::string_view kInvalidFile = "invalid geodata file";
constexpr std::string_view kInvalidVarint = "invalid geodata varint length";
constexpr size_t kMaxVarintBytes = 10;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The file read unbuffered, exactly as much as each step needs.
class reader {
 public:
  explicit reader(int fd) : fd_(fd) {
    struct stat st {};
    // If fstat fails the size stays 0, Remaining() is then 0, and a nonzero length is refused
    // before its buffer is allocated.
    size_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~reader() { ::close(fd_); }

  // n bytes into out: "code not found" at the end of the file, the other read errors otherwise.
  Error Read(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      // read may return fewer bytes than asked for, so the loop continues from out + got until n
      // bytes have arrived.
      ssize_t r = ::read(fd_, out + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(std::string(kReadBytes));
      }
      if (r == 0) return Error(std::string(got == 0 ? kCodeNotFound : kExpectedLength));
      got += static_cast<size_t>(r);
    }
    pos_ += n;
    return {};
  }
  // Moves relative to the current position, and pos_ takes what lseek reports so that Remaining()
  // stays right; a failed seek leaves both unchanged. A seek beyond the end succeeds, and the next
  // read then reports the end of the file.
  void Seek(int64_t delta) {
    off_t p = ::lseek(fd_, static_cast<off_t>(delta), SEEK_CUR);
    if (p >= 0) pos_ = static_cast<uint64_t>(p);
  }
  // The comparison keeps the unsigned subtraction from wrapping when a seek has gone past the end.
  uint64_t Remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

  // A varint read a byte at a time; its value and how many bytes it took.
  Error Varint(uint64_t& value, size_t& len) {
    value = 0;
    len = 0;
    for (;;) {
      char c;
      if (auto e = Read(&c, 1)) return e;
      auto b = static_cast<uint8_t>(c);
      // Nine bytes carry 63 bits, so a tenth may only add the single top bit of a uint64_t; a
      // larger value there would overflow.
      if (len == kMaxVarintBytes || (len == kMaxVarintBytes - 1 && b > 1)) return Error(std::string(kInvalidVarint));
      // Groups of seven bits come lowest first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300, with len
      // 2.
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * len);
      ++len;
      if (b <= 127) return {};
    }
  }

 private:
  int fd_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// Walks the entries in file order and puts the first one whose code matches into entry. Each
// starts with a tag and its length l, followed by a tag, the code's length c and the code. The
// code has to be the entry's first field; another layout is an invalid file, which sends unmarshal
// to the full decode.
Error emitBytes(reader& r, std::string_view code, std::string& entry) {
  for (;;) {
    char tag;
    // Reaching the end of the file here is how an unsuccessful walk stops, as Read then gives
    // "code not found".
    if (auto e = r.Read(&tag, 1)) return e;
    // 0x0A is the protobuf tag for field 1 with a length-delimited value: (1 << 3) | 2.
    if (tag != 0x0A) return Error(std::string(kInvalidFile));
    uint64_t l = 0, c = 0;
    size_t lv = 0, v = 0;
    if (auto e = r.Varint(l, lv)) return e;
    if (auto e = r.Read(&tag, 1)) return e;
    if (tag != 0x0A) return Error(std::string(kInvalidFile));
    if (auto e = r.Varint(c, v)) return e;
    // Lengths come from the file: nothing is allocated for more than the file still holds.
    if (c > r.Remaining()) return Error(std::string(kExpectedLength));
    std::string got(static_cast<size_t>(c), '\0');
    if (auto e = r.Read(got.data(), got.size())) return e;
    if (trie::EqualFold(got, code)) {
      // The entry has to be parsed from its first byte, so the walk goes back over the code, its
      // length varint and its tag. For "cn" that is 2 + 1 + 1 = 4 bytes.
      int64_t back = static_cast<int64_t>(1 + v + c);
      r.Seek(-back);
      if (l > r.Remaining()) return Error(std::string(kExpectedLength));
      entry.assign(static_cast<size_t>(l), '\0');
      if (auto e = r.Read(entry.data(), entry.size())) return e;
      return {};
    }
    // l counts from the inner tag, and 1 + v + c of those bytes are already read. With l = 100 and
    // the code "cn", 96 bytes remain to be skipped to reach the next entry.
    r.Seek(static_cast<int64_t>(l) - static_cast<int64_t>(c) - static_cast<int64_t>(v) - 1);
  }
}

// Tells the errors that the full decode may get round from those it does not, such as a file that
// cannot be opened. "code not found" is left out because unmarshal handles it first.
bool formatError(const Error& e) {
  const auto& t = e.Text();
  return t == kReadBytes || t == kExpectedLength || t == kInvalidFile || t == kInvalidVarint;
}

// The entry message type's list message and its texts.
template <class Entry>
struct kind;
template <>
struct kind<router::GeoIP> {
  using List = router::GeoIPList;
  // The arguments are the code, " not found in " and the file: "country code cn not found in
  // GeoIP.dat".
  static constexpr const char* notFound = "country code %s%s%s";
  static constexpr const char* fallback = "failed to decode geoip file: %s%s";
};
template <>
struct kind<router::GeoSite> {
  using List = router::GeoSiteList;
  static constexpr const char* notFound = "list %s%s%s";
  static constexpr const char* fallback = "failed to decode geosite file: %s%s";
};

// Returns a pointer into the cache, which stays valid as long as the cache does because a std::map
// does not move its elements. A hit is served without opening the file, so later changes to the
// file are not seen through the same cache.
template <class Entry>
Result<const Entry*> unmarshal(entryCache<Entry>& cache, std::string_view file, std::string_view code) {
  using K = kind<Entry>;
  std::string path = constant::Path().HomeDir() + "/" + std::string(file);
  std::string key = lower(path + ":" + std::string(code));
  if (const Entry* hit = cache.Get(key)) return hit;
  auto notFound = [&] { return Fail(Sprintf(K::notFound, code, " not found in ", file)); };

  auto raw = Decode(path, code);
  if (!raw) {
    const Error& e = raw.error();
    if (e.Text() == kCodeNotFound) return notFound();
    if (!formatError(e)) return Fail(e);
    log::Warnln(K::fallback, file, ", fallback to the original ReadFile method");
    auto content = standard::ReadFile(path);
    if (!content) return Fail(content.error());
    typename K::List list;
    // ParseFromArray takes its size as an int, so larger content is refused before the cast could
    // truncate it.
    if (content->size() > INT32_MAX || !list.ParseFromArray(content->data(), static_cast<int>(content->size())))
      return Fail("proto: cannot parse invalid wire-format data");
    for (auto& entry : *list.mutable_entry()) {
      if (!trie::EqualFold(entry.country_code(), code)) continue;
      cache.Set(key, std::move(entry));
      return cache.Get(key);
    }
    return notFound();
  }
  Entry entry;
  if (raw->size() > INT32_MAX || !entry.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return Fail("proto: cannot parse invalid wire-format data");
  // The entry is decoded by now, so the raw bytes are released before it is stored.
  raw->clear();
  raw->shrink_to_fit();
  cache.Set(key, std::move(entry));
  return cache.Get(key);
}

// Runs during static initialization and adds the factory under the name that GetGeoDataLoader
// looks up.
const Registrar<LoaderImplementationCreator> kMemConservative{{"memconservative"},
                                                             [] { return newMemConservativeLoader(); }};

}  // namespace

bool Registered() { return Kinds<LoaderImplementationCreator>().Find("memconservative") != nullptr; }

Result<std::string> Decode(const std::string& path, std::string_view code) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, since building the message strings may overwrite it.
    int err = errno;
    return Fail(Sprintf("failed to open file: %s, base error: %s", path, std::string("open ") + path + ": " +
                                                                           std::strerror(err)));
  }
  reader r(fd);
  std::string entry;
  if (auto e = emitBytes(r, code, entry)) return Fail(e);
  return entry;
}

Result<const router::GeoIP*> GeoIPCache::Unmarshal(std::string_view file, std::string_view code) {
  return unmarshal<router::GeoIP>(*this, file, code);
}

Result<const router::GeoSite*> GeoSiteCache::Unmarshal(std::string_view file, std::string_view code) {
  return unmarshal<router::GeoSite>(*this, file, code);
}

Result<router::CIDRList> memConservativeLoader::LoadIPByPath(std::string_view file, std::string_view code) {
  auto e = geoipcache_.Unmarshal(file, code);
  if (!e) return Fail(Sprintf("failed to decode geodata file: %s, base error: %s", file, e.error()));
  // Copies the ranges out, because the entry itself stays in the cache for later loads.
  return router::CIDRList((*e)->cidr().begin(), (*e)->cidr().end());
}

Result<router::DomainList> memConservativeLoader::LoadSiteByPath(std::string_view file, std::string_view list) {
  auto e = geositecache_.Unmarshal(file, list);
  if (!e) return Fail(Sprintf("failed to decode geodata file: %s, base error: %s", file, e.error()));
  return router::DomainList((*e)->domain().begin(), (*e)->domain().end());
}

// Only the path forms work with this loader: the walk needs a file it can seek in.
Result<router::CIDRList> memConservativeLoader::LoadIPByBytes(std::string_view, std::string_view) {
  return Fail("memConservative do not support LoadIPByBytes");
}

Result<router::DomainList> memConservativeLoader::LoadSiteByBytes(std::string_view, std::string_view) {
  return Fail("memConservative do not support LoadSiteByBytes");
}

std::unique_ptr<LoaderImplementation> newMemConservativeLoader() { return std::make_unique<memConservativeLoader>(); }

}  // namespace korvel::geodata::memconservative

/*
 * Reads a provider's bytes from a local file or over HTTP, and replaces files as a whole. An HTTP
 * read asks conditionally when the cache holds a tag for the content the caller has, spools the
 * body to a temporary file while hashing and counting it, and reads it back at the end. The tag is
 * then stored with the new hash, which is what lets the next read be conditional. File work of a
 * download runs as jobs on the blocking pool that share ownership of the spool. Errors from the
 * HTTP side pass through the URL redaction before they are returned.
 */
#include "korvel/component/resource/vehicle.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/format.h"
#include "korvel/component/http/http.h"
#include "korvel/component/profile/cachefile/cachefile.h"

namespace korvel::resource {
namespace {

std::atomic<bool> etagSupport{true};
// 256 << 20 is 268435456 bytes, or 256 MiB; used when a vehicle has no positive limit of its own.
std::atomic<int64_t> defaultSizeLimit{int64_t{256} << 20};

// Takes the error number as a value, because cleanup calls such as close and unlink may change
// errno before the message is built.
Error sysErr(std::string_view op, const std::string& path, int err) {
  return Error::FromSystem(err, Errorf("%s %s: %s", op, path, std::strerror(err)).Text());
}

// Each missing ancestor is made with 0755 (the umask may narrow it, as for any new directory).
Error mkdirAll(const std::filesystem::path& dir) {
  // Ends the recursion for a relative path: "a/b" leads to "a" and then to the empty path, after
  // which "a" and "a/b" are made in that order.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysErr("mkdir", dir.string(), ENOTDIR);
  }
  if (auto e = mkdirAll(dir.parent_path()); e) return e;
  // EEXIST is no failure: someone else may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysErr("mkdir", dir.string(), errno);
  return {};
}

// A write may take only part of the bytes: if 60 of 100 go out, the next round writes the
// remaining 40. An interrupted call is repeated.
Error writeAll(int fd, std::span<const uint8_t> b, const std::string& path) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("write", path, errno);
    }
    b = b.subspan(static_cast<size_t>(n));
  }
  return {};
}

// MD5 over a body read as it arrives.
class md5Stream {
 public:
  md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~md5Stream() { EVP_MD_CTX_free(ctx_); }
  md5Stream(const md5Stream&) = delete;
  md5Stream& operator=(const md5Stream&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so it is to be called once, after the last Update.
  HashType Sum() {
    HashType h;
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, h.md5.data(), &n);
    return h;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A download on its way to memory: the body goes to a temporary file beside the provider file as it arrives,
// through one reused buffer, and is read back whole only once it is known to be within the cap. The file goes
// with the last owner.
struct spoolFile {
  static constexpr size_t kBuffer = size_t{1} << 20;
  std::string path;
  int fd = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBuffer);
  size_t filled = 0;

  static Result<std::shared_ptr<spoolFile>> Open(const std::string& target) {
    std::filesystem::path p(target);
    if (auto e = mkdirAll(p.parent_path()); e) return Fail(e);
    auto s = std::make_shared<spoolFile>();
    // For "dir/a.yaml" the template is "dir/.a.yaml.download.XXXXXX". mkstemp fills in the last
    // six characters in place, so path then names the real file for the destructor to remove.
    s->path = (p.parent_path() / ("." + p.filename().string() + ".download.XXXXXX")).string();
    s->fd = ::mkstemp(s->path.data());
    if (s->fd < 0) return Fail(sysErr("open", target, errno));
    return s;
  }
  // Appends the filled part at the descriptor's position and starts the buffer over, whether or
  // not the write succeeded.
  Error Flush() {
    auto e = writeAll(fd, std::span<const uint8_t>(buf.data(), filled), path);
    filled = 0;
    return e;
  }
  // To be called after the last Flush, since it gives the buffer away. It reads by explicit
  // offset, because the writes left the descriptor's position at the end.
  Result<std::vector<uint8_t>> ReadBack() {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(sysErr("stat", path, errno));
    // The buffer is done with: the content is the one copy in memory.
    std::vector<uint8_t>().swap(buf);
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::pread(fd, out.data() + off, out.size() - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysErr("read", path, errno));
      if (n == 0) break;
      off += static_cast<size_t>(n);
    }
    // If the file ended before the size fstat gave, the tail that was not read is cut off.
    out.resize(off);
    return out;
  }
  ~spoolFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool schemeChar(char c) {
  // The cast matters: isalnum is undefined for a negative value, which a byte above 127 can be as
  // a plain char.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The error with its URLs redacted; its causes stay recognisable.
Error redacted(const Error& e) { return Error::Wrap(RedactURLs(e.Text()), {e}); }

}  // namespace

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
  }
  std::string out(url.substr(0, scheme + 3));
  std::string_view rest = url.substr(scheme + 3);
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The authority was cut off first, so an @ in the path is not mistaken for user info. The last @
  // counts, so a password that contains one is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out += authority;
  if (authorityEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(authorityEnd);
    out += tail.substr(0, tail.find_first_of("?#"));
  }
  return out;
}

// Finds each "://", walks back over the scheme and forward to a space, quote, angle bracket or
// backtick, and replaces that stretch. A "://" with no scheme before it stays as it is. done marks
// the end of the text already copied, and the walk back stops there.
std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t begin = at;
    while (begin > done && schemeChar(text[begin - 1])) --begin;
    if (begin == at) continue;
    size_t end = text.find_first_of(" \t\r\n\"'<>`", at);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(done, begin - done));
    out += RedactURL(text.substr(begin, end - begin));
    done = end;
    // The loop adds 3 before it searches on, so with end at 20 this sets 17 and the search resumes
    // at 20.
    at = end > 3 ? end - 3 : end;
  }
  out.append(text.substr(done));
  return out;
}

void SetETag(bool on) { etagSupport.store(on); }
int64_t DefaultSizeLimit() { return defaultSizeLimit.load(); }
void SetDefaultSizeLimit(int64_t bytes) { defaultSizeLimit.store(bytes > 0 ? bytes : int64_t{256} << 20); }
bool ETag() { return etagSupport.load(); }

// The tag is given out only if it belongs to the content the caller holds; otherwise a 304 would
// confirm bytes the caller does not have.
std::string StoredETag(const cachefile::CacheFile& cache, const std::string& url, const HashType& oldHash) {
  if (!ETag() || !oldHash.IsValid()) return "";
  auto rec = cache.GetETagWithHash(url);
  return rec.Hash == oldHash.md5 ? rec.ETag : "";
}

void RememberETag(cachefile::CacheFile& cache, const std::string& url, const HashType& hash, std::string etag) {
  if (!ETag()) return;
  cache.SetETagWithHash(url, cachefile::EtagWithHash{hash.md5, std::move(etag), std::chrono::system_clock::now()});
}

Error safeWrite(const std::string& path, std::span<const uint8_t> content) {
  std::filesystem::path p(path);
  if (auto e = mkdirAll(p.parent_path()); e) return e;
  // In the target's own directory, because rename is atomic only within one file system; a reader
  // sees the old file or the new one, not a part.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysErr("open", path, errno);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // mkstemp creates the file readable by its owner alone; fchmod sets the exact mode regardless of
  // the umask.
  if (::fchmod(fd, 0644) != 0) return fail(sysErr("chmod", path, errno));
  if (auto e = writeAll(fd, content, path); e) return fail(e);
  // The data must be on disk before the rename makes it the file.
  if (::fsync(fd) != 0) return fail(sysErr("sync", path, errno));
  // Close can still report a write error. The descriptor must not be closed a second time, so this
  // path does not go through fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sysErr("close", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sysErr("rename", path, err);
  }
  return {};
}

// Neither the context nor the old hash is used: the whole content is returned each time, and the
// caller's hash comparison finds out whether it changed.
Task<Result<VehicleRead>> FileVehicle::Read(ContextPtr, HashType) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return Fail(sysErr("open", path_, errno));
  VehicleRead out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.content.reserve(static_cast<size_t>(st.st_size));
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      co_return Fail(sysErr("read", path_, err));
    }
    if (n == 0) break;
    out.content.insert(out.content.end(), buf.data(), buf.data() + n);
  }
  ::close(fd);
  out.hash = utils::MakeHash(std::span<const uint8_t>(out.content));
  co_return out;
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

Task<Result<VehicleRead>> HTTPVehicle::Read(ContextPtr parent, HashType oldHash) {
  auto [ctx, cancel] = timeout_.count() > 0 ? Context::WithTimeout(parent, timeout_) : Context::WithCancel(parent);
  struct onExit {
    CancelFunc f;
    ~onExit() { f(); }
  } cancelOnExit{cancel};

  auto cache = cache_;
  if (!cache) {
    auto opened = co_await cachefile::AwaitCache();
    if (!opened) co_return Fail(opened.error());
    cache = *opened;
  }
  const http::Header* header = header_ ? &*header_ : nullptr;
  http::Header conditional;
  bool asked = false;
  if (auto stored = StoredETag(*cache, url_, oldHash); !stored.empty()) {
    // A copy: the vehicle's own headers stay as they are.
    if (header_) conditional = *header_;
    conditional.Set("If-None-Match", stored);
    header = &conditional;
    asked = true;
  }

  std::vector<http::Option> opts;
  opts.push_back(http::WithSpecialProxy(proxy_));
  auto resp = co_await http::HttpRequest(ctx, url_, "GET", header, nullptr, std::move(opts));
  if (!resp) co_return Fail(redacted(resp.error()));
  // Declared after cancelOnExit and so destroyed before it: the body is closed first, then the
  // context is cancelled.
  struct closeBody {
    http::BodyPtr b;
    ~closeBody() { b->Close(); }
  } closeOnExit{resp->Body};

  // Sees the response whatever its status, before the body is read.
  if (inRead_) inRead_(*resp);

  if (resp->StatusCode >= 200 && resp->StatusCode < 300) {
    const int64_t limit = sizeLimit_ > 0 ? sizeLimit_ : DefaultSizeLimit();
    // The announced length is only a hint: the count below is what holds the cap.
    if (resp->ContentLength > limit) co_return Fail(Errorf("response body exceeds %d bytes", limit));
    // Each job is made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
    auto openOp = runtime::Blocking([path = path_]() { return spoolFile::Open(path); });
    auto opened = co_await std::move(openOp);
    if (!opened) co_return Fail(opened.error());
    std::shared_ptr<spoolFile> spool = *opened;
    md5Stream md5;
    int64_t total = 0;
    for (;;) {
      auto& buf = spool->buf;
      // Reads behind the bytes already buffered. A full buffer is flushed below before the next
      // round, so there is room here.
      auto readSome = resp->Body->Read(
          std::span(reinterpret_cast<std::byte*>(buf.data()) + spool->filled, buf.size() - spool->filled));
      auto n = co_await std::move(readSome);
      bool eof = !n && n.error().Is(ErrEOF());
      if (!n && !eof) co_return Fail(redacted(n.error()));
      if (n) {
        // Subtracting avoids an overflow of the sum, as total does not exceed limit. With a limit
        // of 100 and 90 bytes taken, 10 more pass and 11 fail.
        if (static_cast<int64_t>(*n) > limit - total)
          co_return Fail(Errorf("response body exceeds %d bytes", limit));
        total += static_cast<int64_t>(*n);
        // Hashed before filled moves on, as filled still marks where the new bytes begin.
        md5.Update(buf.data() + spool->filled, *n);
        spool->filled += *n;
      }
      // A body of 2.5 MiB is flushed twice with 1 MiB and once at its end with the rest; an empty
      // body is not flushed at all.
      if (spool->filled == buf.size() || (eof && spool->filled > 0)) {
        // The job owns the spool too: a cancelled wait leaves it writing into a buffer that still exists.
        auto flushOp = runtime::Blocking([spool] { return spool->Flush(); });
        auto flushed = co_await std::move(flushOp);
        // Two failures are told apart: the job itself did not complete, or it did and Flush
        // returned an error.
        if (!flushed) co_return Fail(flushed.error());
        if (*flushed) co_return Fail(*flushed);
      }
      if (eof) break;
    }
    auto readOp = runtime::Blocking([spool] { return spool->ReadBack(); });
    auto content = co_await std::move(readOp);
    if (!content) co_return Fail(content.error());
    VehicleRead out;
    out.content = std::move(*content);
    out.hash = md5.Sum();
    // Stored before the content is parsed. If the parser refuses it, the caller keeps its old
    // hash, StoredETag finds no match, and the next read asks without a condition.
    RememberETag(*cache, url_, out.hash, resp->Headers.Get("ETag"));
    co_return out;
  }
  // Taken only as the answer to a tag that was sent. The old hash goes back with it, so the caller
  // can see whether its content is still the one confirmed.
  if (resp->StatusCode == 304 && asked) {
    VehicleRead out;
    out.hash = oldHash;
    out.noContent = true;
    co_return out;
  }
  co_return Fail(Error(resp->Status));
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            std::optional<http::Header> header, std::chrono::nanoseconds timeout,
                                            int64_t sizeLimit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header), timeout,
                                       sizeLimit);
}

}  // namespace korvel::resource

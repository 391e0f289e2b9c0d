/*
 * Requests URLs in coroutines and delivers the body either in memory or as a file on disk. Get and
 * FetchToTempFileWith share one request helper, FetchBody reads through Get, and FetchToTempFile
 * is the file variant without headers. The file variant alternates between reading from the
 * network and sending the open, write, sync and close calls to the blocking pool, so that the disk
 * does not stall the coroutine's thread. On success the file passes to the caller, who has to
 * install or delete it.
 */
#include "korvel/component/geodata/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/format.h"
#include "korvel/component/geodata/file.h"
#include "korvel/component/http/http.h"

namespace korvel::geodata {
namespace {
// The fetch functions take their limit as an argument and do not read this value, so a change
// leaves running downloads alone.
std::atomic<size_t> downloadLimit{size_t{256} << 20};
}  // namespace

size_t DownloadLimit() { return downloadLimit.load(); }
void SetDownloadLimit(size_t bytes) { downloadLimit.store(bytes); }

namespace {

// The coroutine owns its url and options, but header is a bare pointer that the caller must keep
// alive until the task is done.
http::Task<Result<http::Response>> getWith(ContextPtr ctx, std::string url, const http::Header* header,
                                           ca::Option caOption) {
  // Not a braced list: g++ 12 destroys the elements of an initializer list inside a coroutine twice.
  std::vector<http::Option> opts;
  opts.push_back(http::WithCAOption(std::move(caOption)));
  // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = http::HttpRequest(std::move(ctx), std::move(url), "GET", header, nullptr, std::move(opts));
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace

http::Task<Result<http::Response>> Get(ContextPtr ctx, std::string url, ca::Option caOption) {
  auto op = getWith(std::move(ctx), std::move(url), nullptr, std::move(caOption));
  auto r = co_await std::move(op);
  co_return r;
}

http::Task<Result<std::string>> FetchBody(ContextPtr ctx, std::string url, size_t limit, ca::Option caOption) {
  auto op = Get(std::move(ctx), std::move(url), std::move(caOption));
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  http::Response resp = std::move(*r);
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    resp.Body->Close();
    co_return Fail(Sprintf("unexpected status %s", resp.Status));
  }
  auto body = co_await resp.Body->ReadAll(limit);
  // Closed before the result is looked at, so that the error path closes the body too.
  resp.Body->Close();
  if (!body) co_return Fail(body.error());
  std::string out = std::move(*body);
  co_return out;
}

http::Task<Result<std::string>> FetchToTempFile(ContextPtr ctx, std::string url, std::string path, size_t limit,
                                                mode_t mode, ca::Option caOption) {
  // Without a header the 304 case cannot arise, so notModified needs no look here.
  auto op = FetchToTempFileWith(std::move(ctx), std::move(url), std::move(path), limit, mode, nullptr,
                                std::move(caOption));
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  std::string file = std::move(r->file);
  co_return file;
}

http::Task<Result<TempFileFetch>> FetchToTempFileWith(ContextPtr ctx, std::string url, std::string path,
                                                      size_t limit, mode_t mode, const http::Header* header,
                                                      ca::Option caOption) {
  // url is copied, not moved, because the size error below still names it.
  auto op = getWith(std::move(ctx), url, header, std::move(caOption));
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  http::Response resp = std::move(*r);
  // Closes the body on each way out of the coroutine, early returns included.
  struct closeBody {
    http::BodyPtr b;
    ~closeBody() { b->Close(); }
  } closer{resp.Body};
  // Unasked, a 304 is as unexpected as any other status outside 2xx.
  if (resp.StatusCode == 304 && header && header->Has("If-None-Match")) co_return TempFileFetch{true, "", ""};
  if (resp.StatusCode < 200 || resp.StatusCode > 299) co_return Fail(Sprintf("unexpected status %s", resp.Status));

  std::string tmp = TempFileName(path);
  // Each job is made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto openOp = runtime::Blocking([tmp, path, mode]() -> Result<int> {
    if (auto e = MakeParentDir(path)) return Fail(e);
    // O_EXCL refuses a name that already exists, so two downloads cannot write into one file. The
    // umask still applies to mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Fail(Error::FromSystem(errno, Sprintf("open %s: %s", tmp, std::strerror(errno))));
    return fd;
  });
  auto opened = co_await std::move(openOp);
  if (!opened) co_return Fail(opened.error());
  int fd = *opened;
  // Data is gathered to about 1 MiB, so that the 16 KiB reads do not each cost a trip to the
  // blocking pool.
  constexpr size_t kFlushAt = size_t{1} << 20;
  auto pending = std::make_shared<std::string>();
  size_t total = 0;
  std::byte buf[16384];
  Error failed;
  for (;;) {
    auto n = co_await resp.Body->Read(buf);
    // The end of the body arrives as an error value. It is told apart here so that the remaining
    // bytes still get written.
    bool eof = !n && n.error().Is(ErrEOF());
    if (!n && !eof) {
      failed = n.error();
      break;
    }
    if (n) {
      // total does not exceed limit, so the subtraction cannot wrap, whereas total plus *n might.
      // With limit 100 and total 90 a read of 10 passes and one of 11 fails.
      if (*n > limit - total) {
        failed = Error(Sprintf("download of %s: body larger than %d bytes", url, limit));
        break;
      }
      total += *n;
      pending->append(reinterpret_cast<const char*>(buf), *n);
    }
    // The end of the body flushes what is left; an empty body writes nothing and yields an empty
    // file.
    if (pending->size() >= kFlushAt || (eof && !pending->empty())) {
      // The job keeps the full buffer alive through its shared pointer, while a new one takes the
      // next reads.
      auto chunk = std::move(pending);
      pending = std::make_shared<std::string>();
      auto writeOp = runtime::Blocking([fd, chunk, tmp]() -> Error {
        size_t off = 0;
        // write may take fewer bytes than asked, so the loop goes on from off; an interrupted call
        // is repeated.
        while (off < chunk->size()) {
          ssize_t k = ::write(fd, chunk->data() + off, chunk->size() - off);
          if (k < 0 && errno == EINTR) continue;
          if (k < 0) return Error::FromSystem(errno, Sprintf("write %s: %s", tmp, std::strerror(errno)));
          off += static_cast<size_t>(k);
        }
        return Error();
      });
      auto w = co_await std::move(writeOp);
      // w tells whether the job itself went through, *w holds the error of the write.
      if (!w || *w) {
        failed = w ? *w : w.error();
        break;
      }
    }
    if (eof) break;
  }
  if (failed) {
    // No file is left behind.
    auto discardOp = runtime::Blocking([fd, tmp] {
      ::close(fd);
      ::unlink(tmp.c_str());
    });
    (void)co_await std::move(discardOp);
    co_return Fail(failed);
  }
  auto closeOp = runtime::Blocking([fd, tmp]() -> Error {
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      Error e = Error::FromSystem(errno, Sprintf("close %s: %s", tmp, std::strerror(errno)));
      ::unlink(tmp.c_str());
      return e;
    }
    return Error();
  });
  auto closed = co_await std::move(closeOp);
  if (!closed || *closed) co_return Fail(closed ? *closed : closed.error());
  // The caller can send the ETag back as If-None-Match in a later fetch.
  co_return TempFileFetch{false, tmp, resp.Headers.Get("ETag")};
}

}  // namespace korvel::geodata

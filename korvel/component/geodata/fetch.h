// The one place where geodata files and upgrade packages are requested. Requests dial directly for now; routing
// them through the kernel's own tunnel or a named proxy is a change here alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "korvel/common/base/context.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/message.h"

namespace korvel::geodata {

// A GET of url; the status is returned, not judged.
http::Task<Result<http::Response>> Get(ContextPtr ctx, std::string url, ca::Option caOption = {});

// A GET of url whose body is read into memory: a status other than 2xx, or a body past limit bytes, fails.
http::Task<Result<std::string>> FetchBody(ContextPtr ctx, std::string url, size_t limit, ca::Option caOption = {});

// The most a geodata or upgrade download may bring (256 MiB unless set); a setting of the kernel.
size_t DownloadLimit();
void SetDownloadLimit(size_t bytes);

// A GET of url whose body streams into a new file beside path (made with mode); gives that file's name. A status
// other than 2xx, or a body past limit bytes ("download of <url>: body larger than <limit> bytes"), fails and
// leaves no file; path itself is never touched. The file writes run on the blocking pool.
http::Task<Result<std::string>> FetchToTempFile(ContextPtr ctx, std::string url, std::string path, size_t limit,
                                                mode_t mode, ca::Option caOption = {});

// FetchToTempFile with request headers of the caller's: a 304 answer to a conditional request (one with
// If-None-Match) leaves no file and is reported as not modified; otherwise the file's name and the ETag.
struct TempFileFetch {
  bool notModified = false;
  std::string file;
  std::string etag;
};
http::Task<Result<TempFileFetch>> FetchToTempFileWith(ContextPtr ctx, std::string url, std::string path,
                                                      size_t limit, mode_t mode, const http::Header* header,
                                                      ca::Option caOption = {});

}  // namespace korvel::geodata

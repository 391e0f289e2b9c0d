// The content sources of providers: a local file, and a download kept in a local cache file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvel/component/http/message.h"
#include "korvel/constant/iface/provider.h"

namespace korvel::cachefile {
class CacheFile;
}

namespace korvel::resource {

using constant::provider::VehicleRead;
using constant::provider::VehicleType;
using utils::HashType;
template <class T>
using Task = boost::asio::awaitable<T>;

// Whether downloads ask conditionally with the ETag stored for the URL and store the ETags they get (on by
// default).
void SetETag(bool on);
bool ETag();

// The cap on a download whose provider sets no size limit (256 MiB unless set, the geodata download's cap): a
// server that never ends its body must not fill the memory or the disk. 0 or less restores 256 MiB.
int64_t DefaultSizeLimit();
void SetDefaultSizeLimit(int64_t bytes);

// The If-None-Match value of a download of url whose local copy has oldHash: the ETag stored for url when ETag
// support is on and the stored digest is oldHash; empty otherwise.
std::string StoredETag(const cachefile::CacheFile& cache, const std::string& url, const HashType& oldHash);
// With ETag support on, keeps the ETag a download of url answered with beside the digest of its content.
void RememberETag(cachefile::CacheFile& cache, const std::string& url, const HashType& hash, std::string etag);

// Writes content to path as a whole: through a temporary file in the same directory, renamed over the old one,
// so a crash or a full disk leaves the old file intact. Missing parent directories are made with 0755; the file
// is 0644.
Error safeWrite(const std::string& path, std::span<const uint8_t> content);

// The URL without its user part, query and fragment: subscription URLs carry their tokens there, and neither
// belongs in a log line or an error text.
std::string RedactURL(std::string_view url);
// The text with every URL in it redacted as above.
std::string RedactURLs(std::string_view text);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // The whole file and its hash; the old hash is not used.
  Task<Result<VehicleRead>> Read(ContextPtr ctx, HashType oldHash) override;
  VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return "file://" + path_; }
  Error Write(std::span<const uint8_t> content) override { return safeWrite(path_, content); }

 private:
  std::string path_;
};
std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  using InRead = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, std::optional<http::Header> header,
              std::chrono::nanoseconds timeout, int64_t sizeLimit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        sizeLimit_(sizeLimit) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // A GET of the URL within the time-out. A 304 to a conditional request gives no content and oldHash; any
  // status but 2xx is an error with the status text; a body over the size limit (DefaultSizeLimit() when the
  // vehicle has none) is an error. The body is spooled to a temporary file beside Path() as it arrives and read
  // back once whole, so a refused body never sits in memory; Path() itself is not touched. Error texts show URLs
  // redacted.
  Task<Result<VehicleRead>> Read(ContextPtr ctx, HashType oldHash) override;
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Error Write(std::span<const uint8_t> content) override { return safeWrite(path_, content); }

  // Called with every response before its status is looked at.
  void SetInRead(InRead hook) { inRead_ = std::move(hook); }
  // The cache file that keeps the ETags; the process-wide one unless set.
  void SetCacheFile(std::shared_ptr<cachefile::CacheFile> c) { cache_ = std::move(c); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  std::optional<http::Header> header_;
  std::chrono::nanoseconds timeout_;
  int64_t sizeLimit_;
  InRead inRead_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};
// sizeLimit 0 or less: DefaultSizeLimit().
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            std::optional<http::Header> header, std::chrono::nanoseconds timeout,
                                            int64_t sizeLimit);

}  // namespace korvel::resource

// The subscription fetch. The first byte picks the side (even: body, odd: exchange); the rest is its input.
// Body: any bytes as a response body, plain or gzip, fed in chunks the input chooses and against a limit it
// chooses: the body never passes the limit; a plain body is the bytes themselves; a gzip body that decodes is what
// a one-shot inflate of the same bytes gives; Base64 of it has the standard length.
// Exchange: any bytes as a server's whole answer, through the kernel's HTTP exchange: every dial (redirects
// included) gets a connection that reads them and takes every write. The fetch ends with a response whose body
// fits the limit and whose redirects are at most five, or with one of its failure texts.
#include <zlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/subscription.h"
#include "core/host/subscription_body.h"
#include "korvel/common/net/conn.h"

namespace {

// One-shot inflate of a gzip member; none when it is damaged or incomplete.
std::optional<std::string> inflateAll(std::string_view in, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

namespace {

namespace net = korvel::net;

class scriptedConn final : public net::Conn {
 public:
  scriptedConn(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  net::Task<korvel::Result<std::size_t>> Read(std::span<std::byte> b) override {
    if (at_ >= bytes_.size() || closed_) co_return korvel::Fail(korvel::ErrEOF());
    const std::size_t n = std::min({b.size(), chunk_, bytes_.size() - at_});
    std::memcpy(b.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  net::Task<korvel::Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  korvel::Error Close() override {
    closed_ = true;
    return {};
  }
  korvel::HostPort LocalAddr() const override { return *korvel::HostPort::Parse("127.0.0.1:40000"); }
  korvel::HostPort RemoteAddr() const override { return *korvel::HostPort::Parse("127.0.0.1:80"); }
  korvel::Error SetReadDeadline(net::Deadline) override { return {}; }
  korvel::Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

bool isFailureText(std::string_view t) {
  using namespace tarvolen::core;
  return t == kSubscriptionConnectionFailed || t == kSubscriptionDownloadFailed ||
         t == "subscription exceeds 20971520 bytes";
}

}  // namespace

namespace {

int fuzzBody(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::core;
  if (size < 2) return 0;
  const bool gzip = data[0] & 1;
  const std::size_t chunk = 1 + data[0] / 2;
  const std::size_t limit = data[1] * 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  SubscriptionBody b(gzip, limit);
  Error err;
  for (std::size_t at = 0; at < body.size() && !err; at += chunk) err = b.Feed(body.substr(at, chunk));
  const auto whole = inflateAll(body, limit);
  if (err) {
    if (err.Text() == subscriptionTooLargeText(limit)) {
      if (!gzip && body.size() <= limit) std::abort();
    } else if (!gzip || err.Text() != "subscription direct download failed") {
      std::abort();
    }
    return 0;
  }
  auto out = b.Finish();
  if (!out) {
    if (!gzip) std::abort();
    return 0;
  }
  if (out->size() > limit) std::abort();
  if (!gzip && *out != body) std::abort();
  if (gzip && (!whole || *whole != *out)) std::abort();
  if (base64Encode(*out).size() != 4 * ((out->size() + 2) / 3)) std::abort();
  return 0;
}

int fuzzExchange(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::core;
  if (size < 1) return 0;
  const bool follow = data[0] & 1;
  const std::size_t chunk = 1 + (data[0] >> 1) * 8;
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  FetchOptions opt;
  opt.dial = [answer, chunk](korvel::ContextPtr, std::string, std::string) -> net::Task<korvel::Result<net::ConnPtr>> {
    co_return std::make_shared<scriptedConn>(answer, chunk);
  };
  const std::string request = boost::json::serialize(boost::json::object{{"url", "http://sub.test/list?x=1"},
                                                                         {"followRedirects", follow},
                                                                         {"connectTimeoutMs", 5000},
                                                                         {"receiveTimeoutMs", 5000}});
  auto result = boost::asio::co_spawn(korvel::runtime::Strand(), handleFetchSubscription(request, opt),
                                      boost::asio::use_future)
                    .get();
  if (!result) {
    if (!isFailureText(result.error().Text())) std::abort();
    return 0;
  }
  const auto& o = *result;
  const auto code = o.at("statusCode").as_int64();
  if (code < 100 || code > 999) std::abort();
  if (o.at("body").as_string().size() > 4 * ((kSubscriptionBodyLimit + 2) / 3)) std::abort();
  if (o.at("redirects").as_array().size() > static_cast<std::size_t>(kSubscriptionMaxRedirects)) std::abort();
  if (!follow && !o.at("redirects").as_array().empty()) std::abort();
  if (!o.at("headers").is_object()) std::abort();
  return 0;
}

}  // namespace

// OpenSSL keeps an error queue per thread, made on first use and freed only when the thread ends, which the
// runtime's threads do not before exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  return data[0] & 1 ? fuzzExchange(data + 1, size - 1) : fuzzBody(data + 1, size - 1);
}

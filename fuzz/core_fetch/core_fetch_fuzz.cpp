// Any bytes as a response body, plain or gzip, fed in chunks the input chooses and against a limit it chooses:
// the body never passes the limit; a plain body is the bytes themselves; a gzip body that decodes is what a
// one-shot inflate of the same bytes gives; Base64 of it has the standard length.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/subscription_body.h"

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

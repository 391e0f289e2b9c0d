/*
 * Collects a response body piece by piece, inflating it on the way when it is gzip, and turns the
 * result and its headers into forms that fit in JSON. Feed is called for each piece in order, then
 * Finish once, since it moves the collected bytes out. The inflater exists only for gzip bodies,
 * and its presence selects the path in both methods.
 */
#include "core/host/subscription_body.h"

#include <openssl/evp.h>
#include <zlib.h>

#include "core/host/subscription.h"

namespace tarvolen::core {

std::string subscriptionTooLargeText(std::size_t limit) {
  return "subscription exceeds " + std::to_string(limit) + " bytes";
}

struct SubscriptionBody::Inflater {
  // Zeroed first, because zlib reads the allocator and input fields during initialisation.
  z_stream z{};
  bool ended = false;
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  Inflater() { inflateInit2(&z, 16 + MAX_WBITS); }
  ~Inflater() { inflateEnd(&z); }
};

SubscriptionBody::SubscriptionBody(bool gzip, std::size_t limit) : limit_(limit) {
  if (gzip) inflater_ = std::make_unique<Inflater>();
}

SubscriptionBody::~SubscriptionBody() = default;

Error SubscriptionBody::Feed(std::string_view bytes) {
  if (!inflater_) {
    // out_ never grows past limit_, so the subtraction cannot wrap: with a limit of 10 and 8 bytes
    // held, 2 more pass and 3 fail.
    if (bytes.size() > limit_ - out_.size()) return Error(subscriptionTooLargeText(limit_));
    out_.append(bytes);
    return Error();
  }
  auto& z = inflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char chunk[65536];
  // Bytes after the end of the gzip stream are ignored.
  while (!inflater_->ended) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) inflater_->ended = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return Error(std::string(kSubscriptionDownloadFailed));
    const std::size_t n = sizeof chunk - z.avail_out;
    // Checked for each chunk, so a small input that expands hugely is stopped within 64 KiB of
    // output past the limit.
    if (n > limit_ - out_.size()) return Error(subscriptionTooLargeText(limit_));
    out_.append(chunk, n);
    // Done with this input once it is consumed and zlib held nothing back (the chunk was not filled).
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  return Error();
}

Result<std::string> SubscriptionBody::Finish() {
  // A gzip body with no bytes at all fails here too, as its end was never seen.
  if (inflater_ && !inflater_->ended) return korvel::Fail(std::string(kSubscriptionDownloadFailed));
  return std::move(out_);
}

json::object headersToJson(const korvel::http::Header& h) {
  json::object o;
  for (const auto& [name, values] : h.All()) {
    json::array list;
    for (const auto& v : values) list.emplace_back(v);
    o.emplace(name, std::move(list));
  }
  return o;
}

std::string base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that keep whole 3-byte groups.
  constexpr std::size_t kSlice = 3 * 1024 * 1024;
  std::size_t at = 0, w = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    w += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + w),
                                                  reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                  static_cast<int>(n)));
    at += n;
  }
  out.resize(w);
  return out;
}

}  // namespace tarvolen::core

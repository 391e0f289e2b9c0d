/*
 * Parses padding schemes and turns them into record sizes. A factory is built from raw text and
 * not changed afterwards; it draws sizes for a packet number, and Shape lays a payload of n bytes
 * over such a list, adding padding where the payload falls short.
 */
#include "korvel/transport/anytls/padding/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "korvel/common/utils/hash.h"

namespace korvel::anytls::padding {

const std::string_view DefaultScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

namespace {

// A signed decimal integer, the whole text; a leading "+" is allowed.
bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Uniform in [0, n), n > 0.
uint64_t uniform(uint64_t n) {
  // The limit is a multiple of n, and draws at or above it are repeated; a bare remainder would
  // favour small results.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    if (r < limit) return r % n;
  }
}

}  // namespace

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string raw) {
  if (raw.size() > static_cast<size_t>(MaxRecordPayload)) return nullptr;
  auto f = std::make_shared<PaddingFactory>();
  f->md5_ = utils::MakeHash(std::string_view(raw)).String();
  f->scheme_ = util::StringMapFromBytes(raw);
  if (f->scheme_.empty()) return nullptr;
  auto it = f->scheme_.find("stop");
  int64_t stop = 0;
  // A missing stop reads as empty text, which parseInt refuses, so a scheme without one is
  // rejected.
  if (!parseInt(it == f->scheme_.end() ? std::string_view() : std::string_view(it->second), stop)) return nullptr;
  f->stop_ = static_cast<uint32_t>(stop);
  f->raw_ = std::move(raw);
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme_.find(std::to_string(pkt));
  if (it == scheme_.end()) return out;
  std::string_view v = it->second;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    auto item = v.substr(start, end - start);
    // Advanced before the checks, so that skipping a malformed item cannot repeat it forever.
    start = end + 1;
    auto dash = item.find('-');
    if (dash != std::string_view::npos && item.find('-', dash + 1) == std::string_view::npos) {
      int64_t a = 0, b = 0;
      if (!parseInt(item.substr(0, dash), a) || !parseInt(item.substr(dash + 1), b)) continue;
      int64_t lo = std::min(a, b), hi = std::max(a, b);
      if (lo <= 0) continue;
      // The upper bound is excluded: 100-400 yields 100 to 399. Equal bounds must bypass uniform,
      // which would otherwise take a remainder by 0.
      int64_t size = lo == hi ? lo : lo + static_cast<int64_t>(uniform(static_cast<uint64_t>(hi - lo)));
      out.push_back(std::min(size, MaxRecordPayload));
    } else if (item == "c") {
      out.push_back(CheckMark);
    }
  }
  return out;
}

FactoryPtr DefaultPaddingFactory() {
  static const FactoryPtr f = PaddingFactory::New(std::string(DefaultScheme));
  return f;
}

bool UpdatePaddingScheme(std::string raw, Holder& holder) {
  auto f = PaddingFactory::New(std::move(raw));
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

std::vector<Record> Shape(std::span<const int64_t> sizes, size_t n) {
  std::vector<Record> out;
  size_t left = n;
  for (int64_t l : sizes) {
    // A check mark ends the list once the payload is used up, so no padding-only records follow
    // it.
    if (l == CheckMark) {
      if (left == 0) break;
      continue;
    }
    const auto size = static_cast<size_t>(l);
    if (left > size) {
      out.push_back({size, false, 0});
      left -= size;
    } else if (left > 0) {
      // With 150 bytes left and a size of 600, the padding is 443, as 150 + 7 + 443 = 600. With
      // 596 left it would be -3, so none is added.
      const int64_t pad = l - static_cast<int64_t>(left) - 7;
      out.push_back({left, pad > 0, pad > 0 ? static_cast<size_t>(pad) : 0});
      left = 0;
    } else {
      out.push_back({0, true, size});
    }
  }
  // Payload beyond the listed sizes goes out as one unpadded record; with an empty list that is
  // all of it.
  if (left > 0) out.push_back({left, false, 0});
  return out;
}

}  // namespace korvel::anytls::padding

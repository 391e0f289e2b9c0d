// The node's side of auth_chain_a and _b for tests and benchmarks: its hash chain, generator, RC4 state and, for
// _b, the size lists, making the frames a node sends after the header the client wrote (no cipher IV, the
// cipher key as user key, overhead 4).
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "korvel/common/base/base64.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"
#include "korvel/transport/ssr/tools/tools.h"

namespace korvel::ssr::ssrtest {

using Bytes = std::vector<uint8_t>;

class chainServer {
 public:
  // listKey: the key _b's size lists come from (none: auth_chain_a).
  chainServer(const Bytes& header, const Bytes& key, const Bytes& listKey = {}) : key_(key), b_(!listKey.empty()) {
    if (b_) {
      tools::XorShift128Plus g;
      g.InitFromBin(listKey);
      for (auto* l : {&list1_, &list2_}) {
        const uint64_t c = l == &list1_ ? g.Next() % 8 + 4 : g.Next() % 16 + 8;
        for (uint64_t i = 0; i < c; ++i) l->push_back(static_cast<size_t>(g.Next() % 2340 % 2040 % 1440));
        std::sort(l->begin(), l->end());
      }
    }
    auto lch = tools::HmacMD5(key, std::span(header).first(4));
    auto k = shadowsocks::core::Kdf(EncodeBase64(key, Base64::Std) + EncodeBase64(lch, Base64::Std), 16);
    enc_ = std::make_unique<shadowstream::RC4>(k);
    last_ = tools::HmacMD5(key, std::span(header).subspan(12, 20));
  }
  // One frame of d bytes; R its padding length.
  Bytes frame(const Bytes& d, size_t* r = nullptr) {
    Bytes k = key_;
    k.resize(k.size() + 4);
    tools::PutLE32(&k[k.size() - 4], id_++);
    Bytes f(2);
    tools::PutLE16(f.data(), static_cast<uint32_t>(d.size() ^ tools::LE16(&last_[14])));
    const size_t pad = padding(d.size());
    if (r) *r = pad;
    Bytes enc(d.size());
    enc_->XORKeyStream(enc.data(), d.data(), d.size());
    const size_t s = d.empty() || pad == 0 ? pad : static_cast<size_t>((g_.Next() % 8589934609ull) % pad);
    f.insert(f.end(), s, 0xAA);
    f.insert(f.end(), enc.begin(), enc.end());
    f.insert(f.end(), pad - s, 0xBB);
    last_ = tools::HmacMD5(k, f);
    f.insert(f.end(), last_.begin(), last_.begin() + 2);
    return f;
  }

 private:
  size_t padding(size_t n) {
    if (n > 1440 || (b_ && n == 1440)) return 0;
    g_.InitFromBinAndLength(last_, n);
    if (b_) {
      constexpr size_t o = 4;
      for (auto* l : {&list1_, &list2_}) {
        const size_t p = static_cast<size_t>(std::lower_bound(l->begin(), l->end(), n + o) - l->begin());
        const size_t f = p + static_cast<size_t>(g_.Next() % l->size());
        if (f < l->size()) return (*l)[f] - n - o;
        if (l == &list2_ && f < p + l->size() - 1) return 0;
      }
    }
    return static_cast<size_t>(g_.Next() % (n > 1300 ? 31 : n > 900 ? 127 : n > 400 ? 521 : 1021));
  }

  Bytes key_;
  bool b_;
  std::vector<size_t> list1_, list2_;
  std::array<uint8_t, 16> last_;
  std::unique_ptr<shadowstream::RC4> enc_;
  tools::XorShift128Plus g_;
  uint32_t id_ = 1;
};

}  // namespace korvel::ssr::ssrtest

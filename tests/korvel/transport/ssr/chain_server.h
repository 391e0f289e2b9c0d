// The node's side of auth_chain_a for tests and benchmarks: its hash chain, generator and RC4 state, making
// the frames a node sends after the header the client wrote (no cipher IV, the cipher key as user key).
#pragma once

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
  chainServer(const Bytes& header, const Bytes& key) : key_(key) {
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
    size_t pad = 0;
    if (d.size() <= 1440) {
      g_.InitFromBinAndLength(last_, d.size());
      const uint64_t n = d.size();
      pad = static_cast<size_t>(g_.Next() % (n > 1300 ? 31 : n > 900 ? 127 : n > 400 ? 521 : 1021));
    }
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
  Bytes key_;
  std::array<uint8_t, 16> last_;
  std::unique_ptr<shadowstream::RC4> enc_;
  tools::XorShift128Plus g_;
  uint32_t id_ = 1;
};

}  // namespace korvel::ssr::ssrtest

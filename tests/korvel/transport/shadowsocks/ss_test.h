// Small helpers of the Shadowsocks tests: hex, byte views and a stream replaying captured bytes.
#pragma once

#include <string>
#include <vector>

#include "korvel/common/net/wrappers.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::sstest {

using socktest::await;

inline std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A stream that yields `data` and then ends.
inline net::ConnPtr replay(const std::string& data) {
  auto [x, y] = socktest::pair();
  y->Close();
  std::vector<std::byte> v(reinterpret_cast<const std::byte*>(data.data()),
                           reinterpret_cast<const std::byte*>(data.data()) + data.size());
  return net::NewCachedConn(x, std::move(v));
}

// What writing through wrap(a) puts on the wire, once a is closed.
template <class Wrap, class Fn>
std::string wire(Wrap wrap, Fn fn) {
  auto [a, b] = socktest::pair();
  auto w = wrap(a);
  auto reader = socktest::start(
      [](net::ConnPtr c) -> net::Task<std::string> {
        std::string out;
        std::vector<std::byte> buf(65536);
        for (;;) {
          auto r = co_await c->Read(buf);
          if (!r) break;
          out.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
        co_return out;
      }(b));
  fn(w);
  a->Close();
  return reader.get();
}

}  // namespace korvel::sstest

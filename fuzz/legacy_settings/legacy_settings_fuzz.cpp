// The input's lines are setting texts. Checks: a range number that reads reads again the same in decimal, hex,
// octal and binary, and a failure quotes the text; a list of ranges reads when each of its texts does, into as
// many ranges, the 16-bit reading the low bits of the 32-bit one; the listen address of a host reads back as that
// host and port, and is off exactly for port 0; a Shadowsocks URL's address is a part of its text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/shadowsocks/shadowsocks.h"

namespace {
using namespace korvel;
namespace lst = korvel::listener;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string inBase(uint32_t v, unsigned base, const char* prefix) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[v % base]);
    v /= base;
  } while (v);
  return prefix + digits;
}

void rangeNumber(const std::string& text) {
  auto r = lst::detail::parseRangeNumber(text);
  if (!r) {
    check(r.error().Text().starts_with("parsing \"" + text + "\": "));
    return;
  }
  for (auto [base, prefix] : {std::pair{10u, ""}, {16u, "0x"}, {8u, "0o"}, {2u, "0b"}, {8u, "0"}}) {
    auto again = lst::detail::parseRangeNumber(inBase(*r, base, prefix));
    check(again && *again == *r);
  }
}

void ranges(const std::vector<std::string>& texts) {
  auto wide = lst::parseRange<uint32_t>({{7, 9}}, texts);
  auto narrow = lst::parseRange<uint16_t>({{7, 9}}, texts);
  check(wide.has_value() == narrow.has_value());
  bool each = true;
  for (const auto& t : texts) {
    const auto colon = t.find(':');
    each = each && colon != std::string::npos && lst::detail::parseRangeNumber(t.substr(0, colon)) &&
           lst::detail::parseRangeNumber(t.substr(colon + 1));
  }
  check(wide.has_value() == each);
  if (!wide) return;
  check(wide->size() == texts.size() + 1 && narrow->size() == wide->size());
  for (size_t i = 0; i < wide->size(); ++i) {
    check((*narrow)[i].first == uint16_t((*wide)[i].first) && (*narrow)[i].second == uint16_t((*wide)[i].second));
  }
}

void listenAddress(const std::string& host, int port) {
  check(lst::genAddr(host, port, false) == "127.0.0.1:" + std::to_string(port));
  const std::string a = lst::genAddr(host, port, true);
  check(lst::portIsZero(a) == (port == 0) || !SplitHostPort(a));
  // Brackets of the host's own would stand for another address than the one written.
  if (host.find_first_of("[]") != std::string::npos) return;
  auto hp = SplitHostPort(a);
  check(hp.has_value());
  check(hp->first == (host == "*" ? "" : host) && hp->second == std::to_string(port));
}

void ssURL(const std::string& text) {
  auto u = lst::shadowsocks::ParseSSURL(text);
  if (!u) return;
  check(text.find(u->Addr) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  switch (data[0] % 4) {
    case 0:
      for (const auto& l : lines) rangeNumber(l);
      break;
    case 1: ranges(lines); break;
    case 2:
      for (const auto& l : lines) listenAddress(l, (data[0] >> 2) % 2 ? 0 : 1 + (l.size() * 7919) % 65535);
      break;
    default:
      for (const auto& l : lines) ssURL(l);
      break;
  }
  return 0;
}

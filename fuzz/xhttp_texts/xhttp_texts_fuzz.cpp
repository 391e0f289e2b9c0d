// Byte 0 picks the reader, the rest is its input. Checks: a range that parses is ordered and draws inside
// itself; a padding found in a request is judged the same by length whatever the method says of its runs of
// X; a query value set is read back; metadata read from a path stays inside that path.
#include <cstdlib>
#include <string>

#include "korvel/transport/xhttp/xhttp.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = xhttp::ParseRange(in, "1-2");
      if (r && in.find('-') != std::string::npos) {
        check(r->Min <= r->Max && r->Min >= 0);
        auto v = r->Rand();
        check(v >= r->Min && v <= r->Max);
      }
      break;
    }
    case 1: {
      xhttp::Config c;
      c.XPaddingObfsMode = data[0] & 4;
      c.XPaddingKey = "xp";
      c.XPaddingHeader = "X-Pad";
      c.XPaddingPlacement = (data[0] & 8) ? "header" : "queryInHeader";
      http::ServerRequest r;
      size_t nl = in.find('\n');
      r.Target = "/" + in.substr(0, nl);
      r.Path = r.Target.substr(0, r.Target.find('?'));
      if (nl != std::string::npos) {
        r.Headers.Set("Referer", in.substr(nl + 1));
        r.Headers.Set("X-Pad", in.substr(nl + 1));
        r.Headers.Set("Cookie", in.substr(nl + 1));
      }
      auto p = c.ExtractXPaddingFromRequest(r, c.XPaddingObfsMode);
      const bool byLength = !p.empty() && p.size() >= 100 && p.size() <= 1000;
      check(c.IsPaddingValid(p, 100, 1000, "") == byLength);
      check(xhttp::HuffmanLen(p) * 8 >= p.size() * 5);
      break;
    }
    case 2: {
      size_t eq = in.find('=');
      std::string key = in.substr(0, eq), value = eq == std::string::npos ? "" : in.substr(eq + 1);
      if (key.empty()) break;
      auto q = xhttp::SetQueryValue("a=1&b=2", key, value);
      check(xhttp::QueryValue(q, key).value_or("\x01") == value);
      break;
    }
    case 3: {
      xhttp::Config c;
      c.SessionPlacement = (data[0] & 4) ? "path" : "header";
      http::ServerRequest r;
      r.Path = "/p/" + in.substr(0, in.find('?'));
      r.Target = "/p/" + in;
      auto m = c.ExtractMetaFromRequest(r, "/p/");
      check(m.SessionID.find('/') == std::string::npos && m.Seq.find('/') == std::string::npos);
      check(r.Path.find(m.Seq) != std::string::npos);
      break;
    }
  }
  return 0;
}

// Helper input from any local client or core: the first byte picks the target, the rest is split at NUL bytes
// into the request's parts. Nothing may crash, a handler runs only with the right token, and every logged line is
// one valid UTF-8 line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "helper/service/hub/hub.h"
#include "korvel/common/base/utf8.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string_view> parts(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nul = in.find('\0');
    out.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    in.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto p = parts(in);
      auto at = [&](std::size_t i) { return i < p.size() ? std::string(p[i]) : std::string(); };
      helper::hub::Request r{at(0), at(1), {}, {}, at(4), {}};
      // An empty part stands for a header left out; "=" for the right token.
      if (p.size() > 2 && !p[2].empty()) r.token = p[2] == "=" ? std::string(kToken) : at(2);
      if (p.size() > 3 && !p[3].empty()) r.contentType = at(3);
      // A caller the service is installed for, or another user.
      if ((data[0] / 3) % 2 == 1) r.caller = 1000;
      const bool allowed = r.token && *r.token == kToken && r.caller;
      auto check = [&] {
        if (!allowed) std::abort();
      };
      const helper::hub::Handlers handlers{[&](const helper::hub::StartParams&, uid_t) {
                                             check();
                                             return std::string();
                                           },
                                           [&] { check(); }, [&] {
                                             check();
                                             return std::string();
                                           }};
      const auto reply = helper::hub::route(r, kToken, handlers);
      if (reply.status == 200 && !allowed) std::abort();
      break;
    }
    case 1:
      (void)helper::hub::parseStartParams(in);
      break;
    default: {
      helper::hub::LineSplitter split([](std::string_view line) {
        if (line.find('\n') != std::string_view::npos || !korvel::IsValidUTF8(line)) std::abort();
      });
      // Chunk sizes come from the data itself, so lines cross read boundaries.
      std::size_t i = 0;
      while (i < in.size()) {
        const std::size_t n = 1 + static_cast<unsigned char>(in[i]) % 17;
        split.feed(in.substr(i, n));
        i += n;
      }
      split.finish();
    }
  }
  return 0;
}

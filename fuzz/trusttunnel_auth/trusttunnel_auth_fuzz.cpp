// Any text as a "Proxy-Authorization" value: what parses names a user and password that encode back into a
// header the reader takes the same way, and only a "Basic " value in some letter case parses.
#include <cctype>
#include <cstdint>
#include <string>

#include "korvel/transport/trusttunnel/protocol.h"

using namespace korvel::trusttunnel;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string header(reinterpret_cast<const char*>(data), size);
  auto got = parseBasicAuth(header);
  if (!got) return 0;
  check(size > 6);
  for (size_t i = 0; i < 6; ++i)
    check(std::tolower(static_cast<unsigned char>(header[i])) == "basic "[i]);
  check(got->User.find(':') == std::string::npos);
  auto again = parseBasicAuth(BasicAuthValue(got->User, got->Password));
  check(again && again->User == got->User && again->Password == got->Password);
  check(PasswordEqual(got->Password, again->Password));
  check(!PasswordEqual(got->Password, got->Password + "x"));
  return 0;
}

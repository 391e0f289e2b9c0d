// Input: the outer ClientHello message behind a 2-byte length, then an EncodedClientHelloInner. A decoded inner
// hello must parse as a ClientHello carrying the outer's session id.
#include <cstdlib>
#include <string>

#include "korvel/component/tls/ech.h"
#include "korvel/component/tls/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::tls;
  if (size < 2) return 0;
  size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  n = std::min(n, in.size());
  auto outer = ParseClientHello(in.substr(0, n));
  if (!outer) return 0;
  auto inner = DecodeECHInner(*outer, in.substr(n));
  if (!inner) return 0;
  auto parsed = ParseClientHello(*inner);
  if (parsed && parsed->sessionId != outer->sessionId) std::abort();
  return 0;
}

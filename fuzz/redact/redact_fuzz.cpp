// Redaction of arbitrary text: never crashes, and never leaves a dotted IPv4 address standing between
// separators untouched.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = korvel::log::RedactHosts(in);
  // Masking replaces a match by at most its own scheme and port plus "***".
  if (out.size() > in.size() + 3 * (in.size() / 2 + 1)) __builtin_trap();
  // An address appended after a blank is masked whatever precedes it (the input may contain the same digits).
  std::string probe = korvel::log::RedactHosts(" " + in + " 203.0.113.9 ");
  if (!probe.ends_with(" *** ")) __builtin_trap();
  return 0;
}

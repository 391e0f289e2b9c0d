// ParseVmessURL on any text: a result's parts come from the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/listener/vmess/vmess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto u = korvel::listener::vmess::ParseVmessURL(text);
  if (u && u->Listen.size() > text.size()) std::abort();
  return 0;
}

// Any text as a stored language tag: a result has one to three non-empty parts without "_", and joined back
// they give the tag.
#include <cstdint>
#include <string>

#include "app/shell/root/locale_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parts = tarvolen::shell::parseLocaleTag(text);
  if (!parts) return 0;
  std::string joined = parts->language;
  for (const auto& p : {parts->script, parts->country}) {
    if (!p) continue;
    if (p->empty() || p->find('_') != std::string::npos) __builtin_trap();
    joined += "_" + *p;
  }
  if (parts->language.empty() || parts->language.find('_') != std::string::npos) __builtin_trap();
  if (parts->script && !parts->country) __builtin_trap();
  if (joined != text) __builtin_trap();
  return 0;
}

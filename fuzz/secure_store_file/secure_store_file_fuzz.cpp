// Any bytes as the secure storage file: what is read holds only boxed values and is written back to a file that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/secret/secure_store.h"

namespace se = tarvolen::secret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = se::ParseSecureStoreFile(text);
  if (!entries) return 0;
  for (const auto& [key, boxed] : *entries)
    if (!se::IsProtected(boxed)) std::abort();
  const auto again = se::ParseSecureStoreFile(se::FormatSecureStoreFile(*entries));
  if (!again || *again != *entries) std::abort();
  return 0;
}

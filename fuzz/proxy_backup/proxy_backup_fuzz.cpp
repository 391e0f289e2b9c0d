// Any bytes as a backup file: the reader either refuses them or gives a backup that is written back and read
// again unchanged, so a restore never acts on settings other than those saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sysproxy/sysproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto backup = tarvolen::sysproxy::parseProxyBackup(text);
  if (!backup) {
    if (backup.error().empty()) std::abort();
    return 0;
  }
  const auto again = tarvolen::sysproxy::parseProxyBackup(tarvolen::sysproxy::formatProxyBackup(*backup));
  if (!again || *again != *backup) std::abort();
  return 0;
}

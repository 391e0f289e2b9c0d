// Any text as a stored snapshot: what is read lies in range and is written back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/account/session/snapshot_store.h"

namespace ac = tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = ac::decodeSubscriptionSnapshot(text);
  if (!s) return 0;
  for (std::int64_t v : {s->upload, s->download, s->transferEnable})
    if (v < 0 || v > ac::kMaxSnapshotCounter) std::abort();
  if (!s->subscribeUrl.empty() || (s->plan && !s->plan->prices.empty())) std::abort();
  const auto again = ac::decodeSubscriptionSnapshot(ac::encodeSubscriptionSnapshot(*s));
  if (!again || *again != *s) std::abort();
  return 0;
}

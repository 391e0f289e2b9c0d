// A message of the core as text: strict UTF-8, JSON, then a reply, an event or nothing; any failure is an
// exception with a reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app/core_link/transport_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::corelink;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto chars = utf8Length(text);
  if (!chars) return 0;
  if (*chars > size) std::abort();
  try {
    auto decoded = decodeTransportMessage(parseJsonText(text));
    if (auto* reply = std::get_if<DecodedReply>(&decoded)) {
      if (reply->id.empty()) std::abort();
      if (auto* outcome = std::get_if<ActionOutcome>(&reply->value))
        if ((outcome->code == tarvolen::models::ResultType::success) != outcome->data.has_value()) std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}

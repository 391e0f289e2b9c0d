// Input: any bytes as the getConnections reply. It reads or it does not; what reads holds only entries with an
// id and a metadata object, none of them keeping its remote destination, and every entry of the list is either
// read or counted as skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "app/core_link/connections_reply.h"

namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto reply = tarvolen::corelink::decodeConnectionsReply(in);
  if (!reply) return 0;
  boost::system::error_code ec;
  const json::value v = json::parse(in, ec);
  if (ec || !v.is_object()) std::abort();
  const json::value* list = v.get_object().if_contains("connections");
  const std::size_t entries = list && list->is_array() ? list->get_array().size() : 0;
  if (reply->connections.size() + std::size_t(reply->skipped) != entries) std::abort();
  for (const auto& c : reply->connections)
    if (!c.metadata.remoteDestination.empty()) std::abort();
  return 0;
}

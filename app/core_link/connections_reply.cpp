/*
 * Decodes the core's connection list into tracker records, the text overload parsing first and
 * passing the value on. Unparsable text or a wrongly typed reply or list gives no value, while a
 * missing or null list gives an empty reply. A bad entry is only counted as skipped, so the others
 * are kept.
 */
#include "app/core_link/connections_reply.h"

#include <boost/json/parse.hpp>

namespace tarvolen::corelink {

namespace json = boost::json;

std::optional<ConnectionsReply> decodeConnectionsReply(const json::value& reply) {
  if (!reply.is_object()) return std::nullopt;
  ConnectionsReply out;
  const json::value* list = reply.get_object().if_contains("connections");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  out.connections.reserve(list->get_array().size());
  for (const json::value& entry : list->get_array()) {
    const json::object* fields = entry.if_object();
    const json::value* metadata = fields ? fields->if_contains("metadata") : nullptr;
    if (!fields || !metadata || !metadata->is_object()) {
      ++out.skipped;
      continue;
    }
    models::Expected<models::TrackerInfo> info = [&] {
      if (!metadata->get_object().contains("remoteDestination")) return models::trackerInfoFromJson(entry);
      // The entry is const, so the field is erased from a copy; entries without it are decoded
      // directly and need none.
      json::object copy = *fields;
      copy["metadata"].get_object().erase("remoteDestination");
      return models::trackerInfoFromJson(copy);
    }();
    if (!info) {
      ++out.skipped;
      continue;
    }
    out.connections.push_back(*std::move(info));
  }
  return out;
}

std::optional<ConnectionsReply> decodeConnectionsReply(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return decodeConnectionsReply(v);
}

}  // namespace tarvolen::corelink

// The getConnections reply as the connections page reads it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/models/core_data.h"

namespace tarvolen::corelink {

struct ConnectionsReply {
  std::vector<models::TrackerInfo> connections;
  // Entries that did not read (metadata not an object, a field of the wrong type): left out, so that one bad
  // entry does not freeze the whole list.
  int skipped = 0;
};

// None unless the reply is a JSON object whose "connections" is a list, null or absent (the last two: no
// connections). Each entry's metadata is read without its "remoteDestination".
std::optional<ConnectionsReply> decodeConnectionsReply(const boost::json::value& reply);
std::optional<ConnectionsReply> decodeConnectionsReply(std::string_view text);

}  // namespace tarvolen::corelink

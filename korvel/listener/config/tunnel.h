// One `tunnels` entry: a local address whose traffic goes to one fixed target, optionally through a named proxy.
// Written either as one line "network,address,target[,proxy]" (checked) or as a map of the four keys (taken as
// it stands).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/listener/config/option_record.h"

namespace korvel::listener {

struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  // The one-line form: "invalid tunnel config %s", "invalid tunnel network %s",
  // "invalid tunnel target or address %s".
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const Tunnel&, const Tunnel&) = default;

  // Its JSON form in the document keeps the declared names.
  using Self = Tunnel;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Network, "Network", "network").JSONKey("Network"),
                           record::Field(&Self::Address, "Address", "address").JSONKey("Address"),
                           record::Field(&Self::Target, "Target", "target").JSONKey("Target"),
                           record::Field(&Self::Proxy, "Proxy", "proxy").JSONKey("Proxy"));
  }
  KORVEL_RECORD_FIELDS(Tunnel, "yaml")
};

}  // namespace korvel::listener

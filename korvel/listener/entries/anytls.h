// The `anytls` entry: an AnyTLS server on the entry's listen addresses.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::anytls {
// Declared only, which spares includers the server's own header; code that needs the complete type
// belongs in the .cpp.
class Listener;
}

namespace korvel::listener::entries {

struct AnyTLSOption : Option<AnyTLSOption> {
  // The name matters: `Option<T>::Name` reads `Base.NameStr` from each option record other than
  // BaseOption itself.
  BaseOption Base;
  std::map<std::string, std::string> Users;
  KORVEL_SERVER_TLS_FIELDS
  std::string PaddingScheme;

  using Self = AnyTLSOption;
  // `Equal` compares the JSON made from the record's fields, so a setting left out here could
  // change without the two records being seen as different.
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
                           KORVEL_SERVER_TLS_MEMBERS,
                           record::Field(&Self::PaddingScheme, "PaddingScheme", "padding-scheme"));
  }
  KORVEL_RECORD_FIELDS(AnyTLSOption, "inbound")
};

class AnyTLS final : public ServerEntry<AnyTLSOption, config::AnyTLSServer, anytls::Listener> {
 public:
  AnyTLS() : ServerEntry("AnyTLS") {}
  static Result<std::shared_ptr<AnyTLS>> New(AnyTLSOption option);
  ~AnyTLS() override;
};

}  // namespace korvel::listener::entries

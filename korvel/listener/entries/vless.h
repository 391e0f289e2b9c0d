// The `vless` entry: a VLESS server on the entry's listen addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::vless {
// A declaration is enough to name the type as a template argument below; vless.cpp includes the
// full header.
class Listener;
}

namespace korvel::listener::entries {

// One element of the `users` list. Vless::New copies the three strings into the server record by
// position, in this order, without checking the UUID or the flow.
struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  using Self = VlessUser;
  // Ties each member to its field name and its configuration key; a member left out of this tuple
  // is not described to the record code.
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Username, "Username", "username"),
                           record::Field(&Self::UUID, "UUID", "uuid"), record::Field(&Self::Flow, "Flow", "flow"));
  }
  KORVEL_RECORD_FIELDS(VlessUser, "inbound")
};

// The option side of the XHTTP settings. A new setting needs three changes that agree: the member
// here, its entry in Members, and its place in the positional list in Build.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  // Held as text, as are the chunk size and the Sc limits below; Build passes the strings on
  // unparsed, so a malformed number is not noticed here.
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  using Self = XHTTPConfig;
  static constexpr auto Members() {
    namespace r = record;
    // Keys are the member names in lower case with hyphens between words, an abbreviation counting
    // as one word: NoSSEHeader becomes "no-sse-header".
    return std::make_tuple(
        r::Field(&Self::Path, "Path", "path"), r::Field(&Self::Host, "Host", "host"),
        r::Field(&Self::Mode, "Mode", "mode"), r::Field(&Self::XPaddingBytes, "XPaddingBytes", "x-padding-bytes"),
        r::Field(&Self::XPaddingObfsMode, "XPaddingObfsMode", "x-padding-obfs-mode"),
        r::Field(&Self::XPaddingKey, "XPaddingKey", "x-padding-key"),
        r::Field(&Self::XPaddingHeader, "XPaddingHeader", "x-padding-header"),
        r::Field(&Self::XPaddingPlacement, "XPaddingPlacement", "x-padding-placement"),
        r::Field(&Self::XPaddingMethod, "XPaddingMethod", "x-padding-method"),
        r::Field(&Self::UplinkHTTPMethod, "UplinkHTTPMethod", "uplink-http-method"),
        r::Field(&Self::SessionPlacement, "SessionPlacement", "session-placement"),
        r::Field(&Self::SessionKey, "SessionKey", "session-key"),
        r::Field(&Self::SeqPlacement, "SeqPlacement", "seq-placement"), r::Field(&Self::SeqKey, "SeqKey", "seq-key"),
        r::Field(&Self::UplinkDataPlacement, "UplinkDataPlacement", "uplink-data-placement"),
        r::Field(&Self::UplinkDataKey, "UplinkDataKey", "uplink-data-key"),
        r::Field(&Self::UplinkChunkSize, "UplinkChunkSize", "uplink-chunk-size"),
        r::Field(&Self::NoSSEHeader, "NoSSEHeader", "no-sse-header"),
        r::Field(&Self::ScStreamUpServerSecs, "ScStreamUpServerSecs", "sc-stream-up-server-secs"),
        r::Field(&Self::ScMaxBufferedPosts, "ScMaxBufferedPosts", "sc-max-buffered-posts"),
        r::Field(&Self::ScMaxEachPostBytes, "ScMaxEachPostBytes", "sc-max-each-post-bytes"));
  }
  KORVEL_RECORD_FIELDS(XHTTPConfig, "inbound")

  // The server-side record, field by field.
  config::XHTTPConfig Build() const;
};

// Everything a `vless` entry can be configured with. Members must follow the fields, since
// Vless::New reads the fields directly and cannot tell a key that was never mapped from one left
// empty.
struct VlessOption : Option<VlessOption> {
  BaseOption Base;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  // The member has the same name as its type, so the type is written with its namespace;
  // unqualified, the name would change meaning inside the struct.
  entries::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  // Declares the shared server TLS fields; KORVEL_SERVER_TLS_MEMBERS in the tuple below is its
  // counterpart, and the two belong together.
  KORVEL_SERVER_TLS_FIELDS
  entries::RealityConfig RealityConfig;
  entries::MuxOption MuxOption;

  using Self = VlessOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::Decryption, "Decryption", "decryption"),
                           record::Field(&Self::WsPath, "WsPath", "ws-path"),
                           record::Field(&Self::XHTTPConfig, "XHTTPConfig", "xhttp-config"),
                           record::Field(&Self::GrpcServiceName, "GrpcServiceName", "grpc-service-name"),
                           KORVEL_SERVER_TLS_MEMBERS,
                           record::Field(&Self::RealityConfig, "RealityConfig", "reality-config"),
                           record::Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(VlessOption, "inbound")
};

// The base supplies init, config_ and record_; this class adds the step that copies the VLESS
// settings into the record.
class Vless final : public ServerEntry<VlessOption, config::VlessServer, vless::Listener> {
 public:
  // Public because New goes through std::make_shared. An entry made by this constructor alone has
  // not been through init, so create entries with New.
  Vless() : ServerEntry("Vless") {}
  static Result<std::shared_ptr<Vless>> New(VlessOption option);
  // Defined in vless.cpp, where the listener's full header is included.
  ~Vless() override;
};

Result<InboundListenerPtr> NewVless(VlessOption option);

}  // namespace korvel::listener::entries

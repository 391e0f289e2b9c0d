// The option records of the protocol servers' listeners, and their text form: the JSON that tells whether a
// running listener already has the settings of a new record (equal records give equal texts, secrets included).
// The text form is for comparison only: it holds secrets and must never reach a log line or an error.
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/listener/config/config.h"
#include "korvel/listener/config/option_record.h"
#include "korvel/listener/entries/base.h"
#include "korvel/transport/kcptun/config.h"

namespace korvel::listener::config {

// The record's keyed JSON as text: members keyed and ordered as declared, empty "omit" members left out, maps
// sorted by key, an absent list, map or optional value null; "" when encoding fails.
template <record::Described T>
std::string TextForm(const T& rec) {
  // Encoding can throw, for instance when memory runs out while the JSON tree is built, and a
  // caller of String() gets an empty text instead of the exception. No JSON value is written as an
  // empty text, so that result can be told from the text of a real record.
  try {
    return boost::json::serialize(record::ToKeyedJSON(rec));
  } catch (...) {
    return {};
  }
}

using record::Field;
// Stands as the last argument of Field. With EchKey empty, AnyTLSServer writes no "ech-key" at
// all, while an empty Certificate, whose entry has no such mark, still shows up as
// "certificate":"".
inline constexpr bool omit = true;

// Members() ties the data members to their names and JSON keys, and the text is built from that
// list. A member added to the struct but not to the list changes no text, so a running listener
// would pass as up to date when only that setting differs. The same rule binds the other records
// below.
struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  // A map, so the order in which users were put in leaves no trace: adding "b" and then "a" gives
  // the same text as "a" and then "b".
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  // Stored as the given word, not as a ClientAuthPolicy. ClientAuthTypeFromString turns both ""
  // and an unknown word into None, yet two records that differ in this way still give different
  // texts.
  std::string ClientAuthType;
  std::string ClientAuthCert;
  // Compared as the string it is. Where it names a watched file, new contents of that file leave
  // the text as it was, since nothing here opens the file.
  std::string EchKey;
  bool AllowInsecure = false;
  std::string PaddingScheme;

  using Self = AnyTLSServer;
  // The pointers to members are named inside a function body, where the class is complete. The
  // third argument of Field is the key in the text, and it is spelled out by hand: PrivateKey
  // becomes "private-key".
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable"), Field(&Self::Listen, "Listen", "listen"),
        Field(&Self::Users, "Users", "users", omit), Field(&Self::Certificate, "Certificate", "certificate"),
        Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type", omit),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert", omit),
        Field(&Self::EchKey, "EchKey", "ech-key", omit), Field(&Self::AllowInsecure, "AllowInsecure", "allow-insecure", omit),
        Field(&Self::PaddingScheme, "PaddingScheme", "padding-scheme", omit));
  }
  KORVEL_RECORD_FIELDS(AnyTLSServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

// The password travels in clear from here through ShadowTLS::Users and
// ShadowsocksServer::ShadowTLS into the text that ShadowsocksServer::String() returns.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  using Self = ShadowTLSUser;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Name, "Name", "Name"), Field(&Self::Password, "Password", "Password"));
  }
  KORVEL_RECORD_FIELDS(ShadowTLSUser, "inbound")
};

// ShadowTLS uses this type twice, as its plain Handshake member and as the value type of its map
// by server name, so a member added here shows up in both places of the text.
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  using Self = ShadowTLSHandshakeOptions;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Dest, "Dest", "Dest"), Field(&Self::Proxy, "Proxy", "Proxy"));
  }
  KORVEL_RECORD_FIELDS(ShadowTLSHandshakeOptions, "inbound")
};

struct ShadowTLS {
  bool Enable = false;
  // Zero until set, and written even then as "Version":0, because its entry has no omit.
  int64_t Version = 0;
  std::string Password;
  // No value is written as null, and a list that is present but empty as an empty array. "No list"
  // and "empty list" are therefore different settings to the comparison.
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  // A name can hold only one set of options, and the names come out sorted. Without a value the
  // key stays in the text with null, as its entry has no omit.
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;

  using Self = ShadowTLS;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Enable, "Enable", "Enable"), Field(&Self::Version, "Version", "Version"),
                           Field(&Self::Password, "Password", "Password"), Field(&Self::Users, "Users", "Users"),
                           Field(&Self::Handshake, "Handshake", "Handshake"),
                           Field(&Self::HandshakeForServerName, "HandshakeForServerName", "HandshakeForServerName"),
                           Field(&Self::StrictMode, "StrictMode", "StrictMode"),
                           Field(&Self::WildcardSNI, "WildcardSNI", "WildcardSNI"));
  }
  KORVEL_RECORD_FIELDS(ShadowTLS, "inbound")
};

struct KcpTun {
  bool Enable = false;
  kcptun::Config Config;
  using Self = KcpTun;
  // Embed gets only the name "Config" and no JSON key, unlike the Field entry beside it. What the
  // text shows for this part is settled by the description of kcptun::Config, not by this list.
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Enable, "Enable", "enable"), record::Embed(&Self::Config, "Config"));
  }
  KORVEL_RECORD_FIELDS(KcpTun, "inbound")
};

// Both members are written whatever their values, so a changed Mode alters the text even while
// Enable is false.
struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  using Self = SimpleObfs;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Enable, "Enable", "Enable"), Field(&Self::Mode, "Mode", "Mode"));
  }
  KORVEL_RECORD_FIELDS(SimpleObfs, "inbound")
};

// Joins the listener's own settings with four nested option records. A change deep inside, such as
// the password of one ShadowTLS user, alters the one text of the whole server, so the comparison
// tells that something changed but not which part.
struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  entries::MuxOption MuxOption;
  // The config:: prefix is needed because the member has the same name as its type. Without it the
  // name would change its meaning inside the class, which C++ does not allow and GCC rejects. The
  // same holds for the next two members.
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;

  using Self = ShadowsocksServer;
  // The key styles are mixed: the listener's own settings use the member's name, such as "Cipher",
  // and the nested records use dashed keys, such as "shadow-tls". A new entry must choose its key
  // explicitly.
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Enable, "Enable", "Enable"), Field(&Self::Listen, "Listen", "Listen"),
                           Field(&Self::Password, "Password", "Password"), Field(&Self::Cipher, "Cipher", "Cipher"),
                           Field(&Self::Udp, "Udp", "Udp"), Field(&Self::MuxOption, "MuxOption", "mux-option"),
                           Field(&Self::ShadowTLS, "ShadowTLS", "shadow-tls"),
                           Field(&Self::KcpTun, "KcpTun", "kcp-tun"),
                           Field(&Self::SimpleObfs, "SimpleObfs", "simple-obfs"));
  }
  KORVEL_RECORD_FIELDS(ShadowsocksServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

struct SudokuServer {
  bool Enable = false;
  std::string Listen;
  std::string Key;
  std::string AEADMethod;
  // Optional, so the record can hold "not set" apart from an explicit 0, which a plain int64_t
  // that starts at 0 could not do. Without a value the omit mark drops the key instead of writing
  // null.
  std::optional<int64_t> PaddingMin;
  std::optional<int64_t> PaddingMax;
  std::string TableType;
  // The key in the text is "handshake-timeout", so the unit shows only in the member's name.
  std::optional<int64_t> HandshakeTimeoutSecond;
  // Holds three states: no value, false and true. The first leaves the key out, so whoever reads
  // the member must decide what an absent value stands for.
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  // Kept in the given order and apart from CustomTable, so the same tables in another order count
  // as a changed record.
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::string Fallback;
  // Its entry has no omit, so the key "mux-option" is present even when no mux setting was given.
  entries::MuxOption MuxOption;

  using Self = SudokuServer;
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable"), Field(&Self::Listen, "Listen", "listen"),
        Field(&Self::Key, "Key", "key"), Field(&Self::AEADMethod, "AEADMethod", "aead-method", omit),
        Field(&Self::PaddingMin, "PaddingMin", "padding-min", omit),
        Field(&Self::PaddingMax, "PaddingMax", "padding-max", omit),
        Field(&Self::TableType, "TableType", "table-type", omit),
        Field(&Self::HandshakeTimeoutSecond, "HandshakeTimeoutSecond", "handshake-timeout", omit),
        Field(&Self::EnablePureDownlink, "EnablePureDownlink", "enable-pure-downlink", omit),
        Field(&Self::CustomTable, "CustomTable", "custom-table", omit),
        Field(&Self::CustomTables, "CustomTables", "custom-tables", omit),
        Field(&Self::DisableHTTPMask, "DisableHTTPMask", "disable-http-mask", omit),
        Field(&Self::HTTPMaskMode, "HTTPMaskMode", "http-mask-mode", omit),
        Field(&Self::PathRoot, "PathRoot", "path-root", omit), Field(&Self::Fallback, "Fallback", "fallback", omit),
        Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(SudokuServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  // Here an empty value is written as "ech-key":"", as the entry has no omit, while AnyTLSServer
  // and Hysteria2Server leave the key out. The comparison works either way, because both of its
  // texts come from the same record type.
  std::string EchKey;
  // Order counts in a list: "tcp","udp" and "udp","tcp" give different texts although they hold
  // the same items.
  std::vector<std::string> Network;
  std::string CongestionController;
  // Zero is both the start value and the empty one: 0 leaves "cwnd" out, and 32 writes "cwnd":32.
  // An explicit 0 cannot be told from a value that was never set.
  int64_t CWND = 0;
  std::string BBRProfile;

  using Self = TrustTunnelServer;
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable"), Field(&Self::Listen, "Listen", "listen"),
        Field(&Self::Users, "Users", "users", omit), Field(&Self::Certificate, "Certificate", "certificate"),
        Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type", omit),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert", omit),
        Field(&Self::EchKey, "EchKey", "ech-key"), Field(&Self::Network, "Network", "network", omit),
        Field(&Self::CongestionController, "CongestionController", "congestion-controller", omit),
        Field(&Self::CWND, "CWND", "cwnd", omit), Field(&Self::BBRProfile, "BBRProfile", "bbr-profile", omit));
  }
  KORVEL_RECORD_FIELDS(TrustTunnelServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

// Each entry here has omit, even Enable, so a record left at its defaults writes no members.
// Hysteria2Server lists this record without omit, which keeps the key "realm-opts" with an empty
// object.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;

  using Self = Hysteria2RealmOption;
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable", omit), Field(&Self::ServerURL, "ServerURL", "server-url", omit),
        Field(&Self::Token, "Token", "token", omit), Field(&Self::RealmID, "RealmID", "realm-id", omit),
        Field(&Self::STUNServers, "STUNServers", "stun-servers", omit), Field(&Self::SNI, "SNI", "sni", omit),
        Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify", omit),
        Field(&Self::Fingerprint, "Fingerprint", "fingerprint", omit),
        Field(&Self::Certificate, "Certificate", "certificate", omit),
        Field(&Self::PrivateKey, "PrivateKey", "private-key", omit), Field(&Self::ALPN, "ALPN", "alpn", omit),
        Field(&Self::Proxy, "Proxy", "proxy", omit));
  }
  KORVEL_RECORD_FIELDS(Hysteria2RealmOption, "inbound")
};

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Obfs, ObfsPassword;
  // Each bound is dropped on its own: with 512 and 0 only "obfs-min-packet-size":512 appears. The
  // record does not check that the minimum lies below the maximum.
  int64_t ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  // Kept as text and not parsed, so two spellings of the same value count as different settings.
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  entries::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  // Unsigned, while CWND and UdpMTU are signed. A negative number assigned to one of these four
  // wraps round, -1 becoming 18446744073709551615, so a range check has to come before the
  // assignment.
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;

  using Self = Hysteria2Server;
  // Six entries have no omit: Enable, Listen, Certificate, PrivateKey, MuxOption and RealmOpts. A
  // record left at its defaults therefore gives a text with just these six keys.
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable"), Field(&Self::Listen, "Listen", "listen"),
        Field(&Self::Users, "Users", "users", omit), Field(&Self::Obfs, "Obfs", "obfs", omit),
        Field(&Self::ObfsPassword, "ObfsPassword", "obfs-password", omit),
        Field(&Self::ObfsMinPacketSize, "ObfsMinPacketSize", "obfs-min-packet-size", omit),
        Field(&Self::ObfsMaxPacketSize, "ObfsMaxPacketSize", "obfs-max-packet-size", omit),
        Field(&Self::Certificate, "Certificate", "certificate"), Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type", omit),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert", omit),
        Field(&Self::EchKey, "EchKey", "ech-key", omit), Field(&Self::MaxIdleTime, "MaxIdleTime", "max-idle-time", omit),
        Field(&Self::ALPN, "ALPN", "alpn", omit), Field(&Self::Up, "Up", "up", omit),
        Field(&Self::Down, "Down", "down", omit),
        Field(&Self::IgnoreClientBandwidth, "IgnoreClientBandwidth", "ignore-client-bandwidth", omit),
        Field(&Self::Masquerade, "Masquerade", "masquerade", omit), Field(&Self::CWND, "CWND", "cwnd", omit),
        Field(&Self::BBRProfile, "BBRProfile", "bbr-profile", omit), Field(&Self::UdpMTU, "UdpMTU", "udp-mtu", omit),
        Field(&Self::MuxOption, "MuxOption", "mux-option"), Field(&Self::RealmOpts, "RealmOpts", "realm-opts"),
        Field(&Self::InitialStreamReceiveWindow, "InitialStreamReceiveWindow", "initial-stream-receive-window", omit),
        Field(&Self::MaxStreamReceiveWindow, "MaxStreamReceiveWindow", "max-stream-receive-window", omit),
        Field(&Self::InitialConnectionReceiveWindow, "InitialConnectionReceiveWindow",
              "initial-connection-receive-window", omit),
        Field(&Self::MaxConnectionReceiveWindow, "MaxConnectionReceiveWindow", "max-connection-receive-window", omit));
  }
  KORVEL_RECORD_FIELDS(Hysteria2Server, "inbound")
  std::string String() const { return TextForm(*this); }
};

struct Hysteria2RealmServer {
  bool Enable = false;
  // An empty Token is still written as "token":"" here, whereas in Hysteria2RealmOption the key
  // disappears.
  std::string Listen, Token;
  // A limit of 0 leaves its key out of the text. The record gives 0 no meaning of its own, so the
  // code that applies the limits has to.
  int64_t MaxRealms = 0, MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader, RealmNamePattern, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> ALPN;

  using Self = Hysteria2RealmServer;
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable"), Field(&Self::Listen, "Listen", "listen"),
        Field(&Self::Token, "Token", "token"), Field(&Self::MaxRealms, "MaxRealms", "max-realms", omit),
        Field(&Self::MaxRealmsPerIP, "MaxRealmsPerIP", "max-realms-per-ip", omit),
        Field(&Self::TrustedProxyHeader, "TrustedProxyHeader", "trusted-proxy-header", omit),
        Field(&Self::RealmNamePattern, "RealmNamePattern", "realm-name-pattern", omit),
        Field(&Self::Certificate, "Certificate", "certificate"), Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type", omit),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert", omit),
        Field(&Self::EchKey, "EchKey", "ech-key", omit), Field(&Self::ALPN, "ALPN", "alpn", omit));
  }
  KORVEL_RECORD_FIELDS(Hysteria2RealmServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

struct TrojanUser {
  std::string Username;
  std::string Password;
  using Self = TrojanUser;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Username, "Username", "Username"),
                           Field(&Self::Password, "Password", "Password"));
  }
  KORVEL_RECORD_FIELDS(TrojanUser, "inbound")
};

// The switch is called Enabled here, not Enable as in the server records, and its key follows that
// spelling.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  using Self = TrojanSSOption;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Enabled, "Enabled", "Enabled"), Field(&Self::Method, "Method", "Method"),
                           Field(&Self::Password, "Password", "Password"));
  }
  KORVEL_RECORD_FIELDS(TrojanSSOption, "inbound")
};

struct TrojanServer {
  bool Enable = false;
  // Order counts: "h:1,h:2" and "h:2,h:1" name the same sockets but give different texts.
  std::string Listen;  // one or more addresses joined by ","
  // A list, unlike the user maps of AnyTLSServer and Hysteria2Server. It keeps order and repeated
  // usernames, so swapping two users changes the text.
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  // RealityOptions needs no prefix, because the member's name differs from the type's and lookup
  // finds the type in the enclosing namespace.
  RealityOptions RealityConfig;
  entries::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;

  using Self = TrojanServer;
  // No entry has omit, so the 14 keys are all written, empty or not.
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "Enable"), Field(&Self::Listen, "Listen", "Listen"),
        Field(&Self::Users, "Users", "Users"), Field(&Self::WsPath, "WsPath", "WsPath"),
        Field(&Self::GrpcServiceName, "GrpcServiceName", "GrpcServiceName"),
        Field(&Self::Certificate, "Certificate", "Certificate"), Field(&Self::PrivateKey, "PrivateKey", "PrivateKey"),
        Field(&Self::ClientAuthType, "ClientAuthType", "ClientAuthType"),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "ClientAuthCert"), Field(&Self::EchKey, "EchKey", "EchKey"),
        Field(&Self::AllowInsecure, "AllowInsecure", "AllowInsecure"),
        Field(&Self::RealityConfig, "RealityConfig", "RealityConfig"),
        Field(&Self::MuxOption, "MuxOption", "mux-option"),
        Field(&Self::TrojanSSOption, "TrojanSSOption", "TrojanSSOption"));
  }
  KORVEL_RECORD_FIELDS(TrojanServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

struct VlessUser {
  std::string Username;
  // The record holds the text as given. A plain name and the version-5 UUID it maps to stand for
  // the same user but compare as different.
  std::string UUID;  // a UUID, or any text that maps to a version-5 UUID
  std::string Flow;  // "" or "xtls-rprx-vision"
  using Self = VlessUser;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Username, "Username", "Username"), Field(&Self::UUID, "UUID", "UUID"),
                           Field(&Self::Flow, "Flow", "Flow"));
  }
  KORVEL_RECORD_FIELDS(VlessUser, "inbound")
};

// The server side of the XHTTP transport.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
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
  // A string although it holds a size, so "" stays distinct from "0". The characters are compared
  // and not the number: "100" and "0100" differ.
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
  using Self = XHTTPConfig;
  // None of the 21 entries has omit, so a VlessServer that leaves XHTTP unused still carries the
  // whole block with its empty values.
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Path, "Path", "Path"), Field(&Self::Host, "Host", "Host"), Field(&Self::Mode, "Mode", "Mode"),
        Field(&Self::XPaddingBytes, "XPaddingBytes", "XPaddingBytes"),
        Field(&Self::XPaddingObfsMode, "XPaddingObfsMode", "XPaddingObfsMode"),
        Field(&Self::XPaddingKey, "XPaddingKey", "XPaddingKey"),
        Field(&Self::XPaddingHeader, "XPaddingHeader", "XPaddingHeader"),
        Field(&Self::XPaddingPlacement, "XPaddingPlacement", "XPaddingPlacement"),
        Field(&Self::XPaddingMethod, "XPaddingMethod", "XPaddingMethod"),
        Field(&Self::UplinkHTTPMethod, "UplinkHTTPMethod", "UplinkHTTPMethod"),
        Field(&Self::SessionPlacement, "SessionPlacement", "SessionPlacement"),
        Field(&Self::SessionKey, "SessionKey", "SessionKey"), Field(&Self::SeqPlacement, "SeqPlacement", "SeqPlacement"),
        Field(&Self::SeqKey, "SeqKey", "SeqKey"),
        Field(&Self::UplinkDataPlacement, "UplinkDataPlacement", "UplinkDataPlacement"),
        Field(&Self::UplinkDataKey, "UplinkDataKey", "UplinkDataKey"),
        Field(&Self::UplinkChunkSize, "UplinkChunkSize", "UplinkChunkSize"),
        Field(&Self::NoSSEHeader, "NoSSEHeader", "NoSSEHeader"),
        Field(&Self::ScStreamUpServerSecs, "ScStreamUpServerSecs", "ScStreamUpServerSecs"),
        Field(&Self::ScMaxBufferedPosts, "ScMaxBufferedPosts", "ScMaxBufferedPosts"),
        Field(&Self::ScMaxEachPostBytes, "ScMaxEachPostBytes", "ScMaxEachPostBytes"));
  }
  KORVEL_RECORD_FIELDS(XHTTPConfig, "inbound")
};

struct VlessServer {
  bool Enable = false;
  std::string Listen;  // one or more addresses joined by ","
  std::vector<VlessUser> Users;
  // The two spellings mean the same but give different texts, so going from one to the other looks
  // like a changed record.
  std::string Decryption;  // "" or "none": no VLESS encryption
  std::string WsPath;
  // One block for the whole server, beside WsPath and GrpcServiceName. The record itself does not
  // stop several of the three from being set at once.
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  RealityOptions RealityConfig;
  entries::MuxOption MuxOption;

  using Self = VlessServer;
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "Enable"), Field(&Self::Listen, "Listen", "Listen"),
        Field(&Self::Users, "Users", "Users"), Field(&Self::Decryption, "Decryption", "Decryption"),
        Field(&Self::WsPath, "WsPath", "WsPath"), Field(&Self::XHTTPConfig, "XHTTPConfig", "XHTTPConfig"),
        Field(&Self::GrpcServiceName, "GrpcServiceName", "GrpcServiceName"),
        Field(&Self::Certificate, "Certificate", "Certificate"), Field(&Self::PrivateKey, "PrivateKey", "PrivateKey"),
        Field(&Self::ClientAuthType, "ClientAuthType", "ClientAuthType"),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "ClientAuthCert"), Field(&Self::EchKey, "EchKey", "EchKey"),
        Field(&Self::AllowInsecure, "AllowInsecure", "AllowInsecure"),
        Field(&Self::RealityConfig, "RealityConfig", "RealityConfig"),
        Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(VlessServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

struct VmessUser {
  std::string Username;
  std::string UUID;  // a UUID, or any text that maps to a version-5 UUID
  // Written even when 0, as no entry of VmessUser has omit.
  int64_t AlterID = 0;
  using Self = VmessUser;
  static constexpr auto Members() {
    return std::make_tuple(Field(&Self::Username, "Username", "Username"), Field(&Self::UUID, "UUID", "UUID"),
                           Field(&Self::AlterID, "AlterID", "AlterID"));
  }
  KORVEL_RECORD_FIELDS(VmessUser, "inbound")
};

// Close to VlessServer but without Decryption, XHTTPConfig and AllowInsecure, so code written for
// both records cannot count on those members.
struct VmessServer {
  bool Enable = false;
  std::string Listen;  // one or more addresses joined by ","
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityOptions RealityConfig;
  entries::MuxOption MuxOption;

  using Self = VmessServer;
  // The mux option alone has a dashed key; the other keys equal the member names, capitals
  // included.
  static constexpr auto Members() {
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "Enable"), Field(&Self::Listen, "Listen", "Listen"),
        Field(&Self::Users, "Users", "Users"), Field(&Self::WsPath, "WsPath", "WsPath"),
        Field(&Self::GrpcServiceName, "GrpcServiceName", "GrpcServiceName"),
        Field(&Self::Certificate, "Certificate", "Certificate"), Field(&Self::PrivateKey, "PrivateKey", "PrivateKey"),
        Field(&Self::ClientAuthType, "ClientAuthType", "ClientAuthType"),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "ClientAuthCert"), Field(&Self::EchKey, "EchKey", "EchKey"),
        Field(&Self::RealityConfig, "RealityConfig", "RealityConfig"),
        Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(VmessServer, "inbound")
  std::string String() const { return TextForm(*this); }
};

}  // namespace korvel::listener::config

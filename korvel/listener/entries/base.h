// What every `listeners` entry shares: the common option block and the base record built from it (name, rule,
// listen address and port list, expanded into one listen address per port), option records that know whether
// they hold the same settings, the per-entry user store and the option sub-records of several kinds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/listener/config/config.h"
#include "korvel/listener/config/option_record.h"
#include "korvel/listener/config/server_sockets.h"

namespace korvel::listener::entries {

using constant::InboundConfig;
using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;

// Equal is byte equality of the two records' JSON forms (every field, an absent list apart from an empty one);
// records of two kinds never hold the same settings.
template <class T>
class Option : public InboundConfig {
 public:
  bool Equal(const InboundConfig& other) const override {
    if (typeid(other) != typeid(T)) return false;
    return record::EncodeJSON(static_cast<const T&>(*this)) == record::EncodeJSON(static_cast<const T&>(other));
  }
  std::string Name() const override;
};

struct BaseOption : Option<BaseOption> {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;

  // In-name, rule and proxy of this block, made afresh on every call.
  inbound::Additions Additions() const;

  using Self = BaseOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::NameStr, "NameStr", "name"),
                           record::Field(&Self::Listen, "Listen", "listen"),
                           record::Field(&Self::Port, "Port", "port"),
                           record::Field(&Self::SpecialRules, "SpecialRules", "rule"),
                           record::Field(&Self::SpecialProxy, "SpecialProxy", "proxy"));
  }
  KORVEL_RECORD_FIELDS(BaseOption, "inbound")
};

template <class T>
std::string Option<T>::Name() const {
  if constexpr (std::is_same_v<T, BaseOption>) {
    return static_cast<const T&>(*this).NameStr;
  } else {
    return static_cast<const T&>(*this).Base.NameStr;
  }
}

struct AuthUser {
  std::string Username;
  std::string Password;

  using Self = AuthUser;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Username, "Username", "username"),
                           record::Field(&Self::Password, "Password", "password"));
  }
  KORVEL_RECORD_FIELDS(AuthUser, "inbound")
};
// Absent (follow the kernel's users) and empty (no authentication) differ.
using AuthUsers = std::optional<std::vector<AuthUser>>;

// Absent: the process-wide store; empty: the store that never authenticates; otherwise a store of its own.
AuthStorePtr GetAuthStore(const AuthUsers& users);

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;

  using Self = BrutalOptions;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Enabled, "Enabled", "enabled"),
                           record::Field(&Self::Up, "Up", "up", true), record::Field(&Self::Down, "Down", "down", true));
  }
  KORVEL_RECORD_FIELDS(BrutalOptions, "inbound")
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;

  using Self = MuxOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Padding, "Padding", "padding", true),
                           record::Field(&Self::Brutal, "Brutal", "brutal"));
  }
  KORVEL_RECORD_FIELDS(MuxOption, "inbound")
};

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;

  using Self = RealityLimitFallback;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::AfterBytes, "AfterBytes", "after-bytes"),
                           record::Field(&Self::BytesPerSec, "BytesPerSec", "bytes-per-sec"),
                           record::Field(&Self::BurstBytesPerSec, "BurstBytesPerSec", "burst-bytes-per-sec"));
  }
  KORVEL_RECORD_FIELDS(RealityLimitFallback, "inbound")
};

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;

  // The server record of the protocol listeners, field for field.
  RealityOptions Build() const;

  using Self = RealityConfig;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Dest, "Dest", "dest"),
                           record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           record::Field(&Self::ShortID, "ShortID", "short-id"),
                           record::Field(&Self::ServerNames, "ServerNames", "server-names"),
                           record::Field(&Self::MaxTimeDifference, "MaxTimeDifference", "max-time-difference"),
                           record::Field(&Self::Proxy, "Proxy", "proxy"),
                           record::Field(&Self::LimitFallbackUpload, "LimitFallbackUpload", "limit-fallback-upload"),
                           record::Field(&Self::LimitFallbackDownload, "LimitFallbackDownload",
                                         "limit-fallback-download"));
  }
  KORVEL_RECORD_FIELDS(RealityConfig, "inbound")
};

// The shared part of every entry. It reads the option block it was built from, which its kind owns.
class Base {
 public:
  // Writes the default listen address "0.0.0.0" into an empty `listen`; fails on a listen text that is no IP
  // literal or a bad port list.
  static Result<Base> New(BaseOption& option);

  std::string Name() const { return name_; }
  // One "host:port" per port of the list, joined with ","; "host:0" without ports.
  std::string RawAddress() const;
  inbound::Additions Additions() const { return option_->Additions(); }
  const BaseOption& Option() const { return *option_; }

 private:
  const BaseOption* option_ = nullptr;
  std::string name_;
  std::string specialRules_;
  IP listenAddr_;
  utils::IntRanges<uint16_t> ports_;
};

// Each item of a raw address, in order.
using listener::SplitAddresses;

// The one error of several closing failures (their texts on lines of their own), or none.
Error JoinErrors(std::vector<Error> errs);

}  // namespace korvel::listener::entries

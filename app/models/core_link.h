// Records exchanged with the core: requests, replies, pushed events and the data records of some actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/enums.h"
#include "app/models/patch.h"
#include "app/models/record.h"
#include "app/models/settings.h"

namespace tarvolen::models {

struct Action {
  ActionMethod method = ActionMethod::message;
  json::value data;  // null, a text, or a data record's JSON object as text (dataText)
  std::string id;

  TV_RECORD(Action, TV_FIELD(method), TV_FIELD(data), TV_FIELD(id))
};

struct ActionResult {
  ActionMethod method = ActionMethod::message;
  json::value data;
  std::optional<std::string> id;
  ResultType code = ResultType::success;  // absent counts as success

  TV_RECORD(ActionResult, TV_FIELD(method).required(), TV_FIELD(data), TV_FIELD(id), TV_FIELD(code))
};

struct CoreEvent {
  CoreEventType type = CoreEventType::log;
  json::value data;

  TV_RECORD(CoreEvent, TV_FIELD(type).required(), TV_FIELD(data))
};

struct InitParams {
  std::string homeDir;
  std::int64_t version = 0;

  TV_RECORD(InitParams, TV_FIELD(homeDir).key("home-dir"), TV_FIELD(version))
};

struct SetupParams {
  Map<std::string, std::string> selectedMap;
  std::string testUrl;
  bool dnsHijackProtection = false;
  std::optional<ChainProxyProps> chainProxy;  // plain form: the core needs the password
  std::string chainProxyGroupName;
  std::string chainProxyNodeName;

  TV_RECORD(SetupParams, TV_FIELD(selectedMap).key("selected-map"), TV_FIELD(testUrl).key("test-url"),
            TV_FIELD(dnsHijackProtection).key("dns-hijack-protection"), TV_FIELD(chainProxy).key("chain-proxy"),
            TV_FIELD(chainProxyGroupName).key("chain-proxy-group-name"),
            TV_FIELD(chainProxyNodeName).key("chain-proxy-node-name"))
};

struct UpdateParams {
  Tun tun;
  std::int64_t mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::off;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = false;
  bool tcpConcurrent = false;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  bool unifiedDelay = false;
  bool geoAutoUpdate = false;
  std::int64_t geoUpdateInterval = 0;
  std::string secret;  // the controller's

  TV_RECORD(UpdateParams, TV_FIELD(tun), TV_FIELD(mixedPort).key("mixed-port"), TV_FIELD(allowLan).key("allow-lan"),
            TV_FIELD(findProcessMode).key("find-process-mode"), TV_FIELD(mode), TV_FIELD(logLevel).key("log-level"),
            TV_FIELD(ipv6), TV_FIELD(tcpConcurrent).key("tcp-concurrent"),
            TV_FIELD(externalController).key("external-controller"), TV_FIELD(unifiedDelay).key("unified-delay"),
            TV_FIELD(geoAutoUpdate).key("geo-auto-update"), TV_FIELD(geoUpdateInterval).key("geo-update-interval"),
            TV_FIELD(secret))
};

struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;

  TV_RECORD(ChangeProxyParams, TV_FIELD(groupName).key("group-name"), TV_FIELD(proxyName).key("proxy-name"))
};

// A data record as an action's data: its JSON object encoded as a JSON text, not a nested object.
template <Record R>
json::value dataText(const R& record) {
  return json::value(json::serialize(toJson(record)));
}

inline json::object actionToJson(const Action& a) { return toJson(a); }
inline std::string actionToText(const Action& a) { return json::serialize(toJson(a)); }
inline Expected<ActionResult> actionResultFromJson(const json::value& v) { return fromJson<ActionResult>(v); }
inline json::object actionResultToJson(const ActionResult& r) { return toJson(r); }
inline Expected<CoreEvent> coreEventFromJson(const json::value& v) { return fromJson<CoreEvent>(v); }
inline json::object coreEventToJson(const CoreEvent& e) { return toJson(e); }
inline json::object initParamsToJson(const InitParams& p) { return toJson(p); }
inline json::object setupParamsToJson(const SetupParams& p) { return toJson(p); }
// The object sent to the core: its "tun" without the keys the core does not take at run time.
json::object updateParamsToJson(const UpdateParams& p);
inline json::object changeProxyParamsToJson(const ChangeProxyParams& p) { return toJson(p); }

}  // namespace tarvolen::models

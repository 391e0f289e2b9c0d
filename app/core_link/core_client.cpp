/*
 * Turns the application's operations into actions sent through the controller and reads the
 * replies into typed results. Simple actions go through textCall or boolCall; the others call
 * invokeAction themselves and take the reply apart. An empty reply means that no usable answer
 * came, and each method settles whether that becomes a text, false, an empty value or an
 * exception. Where a method asks for a reply shape, the controller drops plain values of another
 * type, which is why get_string() and get_bool() follow without a type check.
 */
#include "app/core_link/core_client.h"

#include <charconv>

#include <QDir>

#include "app/core_link/connections_reply.h"
#include "app/core_link/core_log.h"
#include "app/core_link/transport_decode.h"
#include "app/state/utils/app_paths.h"

namespace tarvolen::corelink {

using models::ActionMethod;
using namespace std::chrono_literals;

namespace {

// startListener's message speaks of 5 seconds, so it has to change together with this limit.
constexpr auto kListenerLimit = 5s;
constexpr auto kTunStatusLimit = 3s;
constexpr auto kDelayLimit = 6s;
constexpr std::int64_t kDelayTestTimeoutMs = 10000;

// Null for an empty reply and also for one that holds an ActionOutcome, so a caller that tests for
// null treats both alike. The pointer leads into `r`, which has to outlive its use.
const json::value* plain(const Reply& r) { return r ? std::get_if<json::value>(&*r) : nullptr; }

// The object travels as the text of a JSON string, not as a nested object: {"a":1} is sent as
// "{\"a\":1}".
json::value jsonText(const json::object& o) { return json::value(json::serialize(o)); }

// Gives the decoded value, or throws the model's error text as a CoreCallError, so callers meet
// one exception type for bad data.
template <class T>
T decoded(models::Expected<T> v) {
  if (!v) throw CoreCallError(v.error().text());
  return *std::move(v);
}

// Whatever standard exception the parser throws leaves here as a CoreCallError with the same text.
json::value parsed(std::string_view text) {
  try {
    return parseJsonText(text);
  } catch (const std::exception& e) {
    throw CoreCallError(e.what());
  }
}

}  // namespace

CoreClient::CoreClient(CoreController& controller, std::function<QString()> homeDir)
    : controller_(controller), homeDir_(std::move(homeDir)) {}

CoreClient& CoreClient::instance() {
  // Allocated once and not deleted, so no destructor runs while static objects are torn down at
  // exit.
  static auto* client =
      new CoreClient(CoreController::instance(), [] { return state::AppPaths::instance().getHomeDirPath(); });
  return *client;
}

// `onEmpty` is a view that is read after the wait, so its characters must outlive the call, as the
// string literals given in these methods do.
QCoro::Task<std::string> CoreClient::textCall(ActionMethod method, json::value data, std::string_view onEmpty) {
  auto r = co_await controller_.invokeAction(method, std::move(data), std::nullopt, ReplyShape::text);
  const auto* v = plain(r);
  co_return v ? std::string(v->get_string()) : std::string(onEmpty);
}

// False stands for the core's own "false" as well as for no usable reply; a caller that must tell
// them apart needs its own invokeAction, as getTunStatus has.
QCoro::Task<bool> CoreClient::boolCall(ActionMethod method, json::value data,
                                       std::optional<std::chrono::milliseconds> timeout) {
  auto r = co_await controller_.invokeAction(method, std::move(data), timeout, ReplyShape::boolean);
  const auto* v = plain(r);
  co_return v && v->get_bool();
}

QCoro::Task<QString> CoreClient::startCore(bool requirePrivileged) {
  try {
    co_await controller_.startCoreGuarded(requirePrivileged);
  } catch (const CoreFailure&) {
    // Passed on with its type, so the caller can still read the stage; the handler below would
    // flatten it to a text.
    throw;
  } catch (...) {
    co_return errorText(std::current_exception());
  }
  co_return QString();
}

QCoro::Task<bool> CoreClient::isCoreInitialised() { return boolCall(ActionMethod::getIsInit); }

QCoro::Task<bool> CoreClient::initCore(std::int64_t version) {
  // The home directory is asked for at each call, so a change after construction is picked up.
  models::InitParams params{homeDir_().toStdString(), version};
  return boolCall(ActionMethod::initVexlo, jsonText(models::initParamsToJson(params)));
}

// Not a coroutine itself: the parameters become JSON before the task is handed back, so the
// reference need not stay valid while the caller waits. The other methods that pass references
// straight to textCall or boolCall rely on this too.
QCoro::Task<std::string> CoreClient::setupConfig(const models::SetupParams& params) {
  return textCall(ActionMethod::setupConfig, jsonText(models::setupParamsToJson(params)), kCoreUnavailable);
}

QCoro::Task<std::string> CoreClient::updateConfig(const models::UpdateParams& params) {
  return textCall(ActionMethod::updateConfig, jsonText(models::updateParamsToJson(params)), kCoreUnavailable);
}

QCoro::Task<std::string> CoreClient::validateConfig(const QString& path) {
  return textCall(ActionMethod::validateConfig, json::value(path.toStdString()), kCoreUnavailable);
}

QCoro::Task<json::object> CoreClient::getProfileConfig(std::int64_t profileId) {
  // Profile 7 is read from "profiles/7.yaml" below the home directory.
  const QString path = QDir(QDir(homeDir_()).filePath(QStringLiteral("profiles")))
                           .filePath(QString::number(profileId) + QStringLiteral(".yaml"));
  auto r = co_await controller_.invokeAction(ActionMethod::getConfig, json::value(path.toStdString()));
  // Without a reply there is no configuration to give: an empty one would read as a profile without rules.
  if (!r) throw CoreCallError(std::string(kCoreUnavailable));
  const auto* outcome = std::get_if<ActionOutcome>(&*r);
  if (!outcome) throw CoreCallError("getConfig reply is not an outcome");
  // The code is tested before the data, so a failed parse surfaces with the core's own error and
  // not as missing data.
  if (outcome->code != models::ResultType::success) throw CoreCallError(outcome->error);
  if (!outcome->data || !outcome->data->is_object()) throw CoreCallError("getConfig data is not an object");
  json::object config;
  // Rebuilt to keep the key order with "rule" renamed in place.
  for (const auto& kv : outcome->data->get_object())
    config.emplace(kv.key() == "rule" ? json::string_view("rules") : kv.key(), kv.value());
  co_return config;
}

QCoro::Task<std::expected<json::object, std::string>> CoreClient::getConfig(std::string path) {
  auto r = co_await controller_.invokeAction(ActionMethod::getConfig, json::value(path));
  if (!r) co_return json::object{};
  const auto* outcome = std::get_if<ActionOutcome>(&*r);
  if (!outcome) co_return std::unexpected(std::string("getConfig reply is not an outcome"));
  if (outcome->code != models::ResultType::success) co_return std::unexpected(outcome->error);
  // Success without an object is still an error here, so an empty map comes back only for a
  // missing reply or a configuration that is itself empty.
  if (!outcome->data || !outcome->data->is_object())
    co_return std::unexpected(std::string("getConfig data is not an object"));
  json::object config = outcome->data->get_object();
  co_return config;
}

QCoro::Task<ActionOutcome> CoreClient::fetchSubscription(SubscriptionRequest request) {
  json::object headers;
  // The headers become object keys, so of two entries with the same name the later value is sent.
  for (const auto& [k, v] : request.headers) headers[k] = v;
  json::object data{{"url", request.url},
                    {"headers", std::move(headers)},
                    {"followRedirects", request.followRedirects},
                    {"connectTimeoutMs", request.connectTimeoutMs},
                    {"receiveTimeoutMs", request.receiveTimeoutMs}};
  // The core may use up both of its own limits, and 2 s are left for its answer to arrive: 5000 ms
  // to connect and 20000 ms to receive give 27 s. Without the margin, the wait here could end just
  // before the core reports its timeout.
  const auto limit = std::chrono::milliseconds(request.connectTimeoutMs + request.receiveTimeoutMs) + 2s;
  auto r = co_await controller_.invokeAction(ActionMethod::fetchSubscription, jsonText(data), limit);
  // An outcome is handed on as it is, the core's errors included; no reply, or one of another
  // kind, becomes an error outcome, so the caller has one type to check.
  if (r)
    if (const auto* outcome = std::get_if<ActionOutcome>(&*r)) co_return *outcome;
  co_return ActionOutcome{std::nullopt, models::ResultType::error, std::string(kCoreUnavailable)};
}

QCoro::Task<models::Expected<models::ProxiesData>> CoreClient::getProxies() {
  auto r = co_await controller_.invokeAction(ActionMethod::getProxies, nullptr, std::nullopt, ReplyShape::object);
  const auto* v = plain(r);
  // No reply counts as no proxies, not as an error; the error side of the result is left to data
  // that does not decode.
  if (!v) co_return models::ProxiesData{};
  co_return models::proxiesDataFromJson(*v);
}

QCoro::Task<std::string> CoreClient::changeProxy(const std::string& groupName, const std::string& proxyName) {
  return textCall(ActionMethod::changeProxy, jsonText(models::changeProxyParamsToJson({groupName, proxyName})),
                  kCoreUnavailable);
}

QCoro::Task<models::Delay> CoreClient::asyncTestDelay(std::string proxyName, std::string testUrl,
                                                      std::optional<models::ChainProxyProps> chain) {
  json::object data{{"proxy-name", proxyName}, {"timeout", kDelayTestTimeoutMs}, {"test-url", testUrl}};
  // The key is left out altogether when no chain is given.
  if (chain) data["chain-proxy"] = models::toJson(*chain);
  auto r = co_await controller_.invokeAction(ActionMethod::asyncTestDelay, jsonText(data), kDelayLimit,
                                             ReplyShape::text);
  std::string text;
  if (const auto* v = plain(r)) text = std::string(v->get_string());
  else text = json::serialize(json::object{{"name", proxyName}, {"url", testUrl}, {"value", -1}});
  co_return decoded(models::delayFromJson(parsed(text)));
}

QCoro::Task<TrafficSnapshot> CoreClient::getTrafficSnapshot(bool onlyProxy) {
  auto r = co_await controller_.invokeAction(ActionMethod::getTrafficSnapshot, onlyProxy, std::nullopt, ReplyShape::text);
  const auto* v = plain(r);
  // No reply and an empty text both give a default snapshot; text that is there but has the wrong
  // form throws below.
  if (!v || v->get_string().empty()) co_return TrafficSnapshot{};
  const json::value snapshot = parsed(v->get_string());
  const auto* o = snapshot.if_object();
  // A snapshot that is not an object leaves both pointers null, which the test below turns into
  // the same error as a missing part.
  const auto* current = o ? o->if_contains("current") : nullptr;
  const auto* total = o ? o->if_contains("total") : nullptr;
  if (!current || !current->is_object() || !total || !total->is_object())
    throw CoreCallError("traffic snapshot lacks its current and total objects");
  co_return TrafficSnapshot{decoded(models::trafficFromJson(*current)), decoded(models::trafficFromJson(*total))};
}

// The task is dropped and the request runs on by itself; its result, or the lack of one, is not
// reported to the caller.
void CoreClient::resetTraffic() { auto call = controller_.invokeAction(ActionMethod::resetTraffic); }

QCoro::Task<std::vector<models::TrackerInfo>> CoreClient::getConnections() {
  auto r = co_await controller_.invokeAction(ActionMethod::getConnections, nullptr, std::nullopt, ReplyShape::text);
  const auto* v = plain(r);
  // Copied out of the reply because the decoder takes the text over. An empty text goes to the
  // decoder as well; there is no early return as in getExternalProviders.
  std::string text(v ? std::string_view(v->get_string()) : std::string_view());
  // Counted in a statement of its own: inside the call below, the text might already be moved away
  // when it is measured. If no count can be given, the byte size serves instead.
  const std::size_t chars = utf8Length(text).value_or(text.size());
  json::value list;
  try {
    list = co_await decodeJsonMaybeInBackground(std::move(text), chars);
  } catch (const std::exception& e) {
    throw CoreCallError(e.what());
  }
  std::optional<ConnectionsReply> reply = decodeConnectionsReply(list);
  if (!reply) throw CoreCallError("connections reply is not an object with a list");
  if (reply->skipped > 0) {
    logCore(QStringLiteral("getConnections: %1 entries that do not read were skipped").arg(reply->skipped),
            models::LogLevel::warning);
  }
  // The move must be written out, since a member of the optional is not moved by itself on return.
  co_return std::move(reply->connections);
}

QCoro::Task<bool> CoreClient::closeConnections() { return boolCall(ActionMethod::closeConnections); }
QCoro::Task<bool> CoreClient::resetCoreConnections() { return boolCall(ActionMethod::resetConnections); }
QCoro::Task<bool> CoreClient::closeConnection(const std::string& id) {
  return boolCall(ActionMethod::closeConnection, json::value(id));
}

QCoro::Task<std::vector<models::ExternalProvider>> CoreClient::getExternalProviders() {
  auto r = co_await controller_.invokeAction(ActionMethod::getExternalProviders, nullptr, std::nullopt,
                                             ReplyShape::text);
  const auto* v = plain(r);
  std::vector<models::ExternalProvider> out;
  // No reply and an empty text both read as no providers.
  if (!v || v->get_string().empty()) co_return out;
  std::string text(v->get_string());
  const std::size_t chars = utf8Length(text).value_or(text.size());
  json::value list;
  try {
    list = co_await decodeJsonMaybeInBackground(std::move(text), chars);
  } catch (const std::exception& e) {
    throw CoreCallError(e.what());
  }
  if (!list.is_array()) throw CoreCallError("provider list is not a list");
  // One provider that does not decode fails the whole call, unlike getConnections, which leaves
  // out the bad entry and keeps the rest.
  for (const auto& p : list.get_array()) out.push_back(decoded(models::externalProviderFromJson(p)));
  co_return out;
}

QCoro::Task<std::optional<models::ExternalProvider>> CoreClient::getExternalProvider(const std::string& name) {
  auto r = co_await controller_.invokeAction(ActionMethod::getExternalProvider, json::value(name), std::nullopt,
                                             ReplyShape::text);
  const auto* v = plain(r);
  // Nothing is given both when the core does not answer and when it answers with an empty text.
  if (!v || v->get_string().empty()) co_return std::nullopt;
  co_return decoded(models::externalProviderFromJson(parsed(v->get_string())));
}

// Without a reply these give "Core is unavailable": "" would read as success.
QCoro::Task<std::string> CoreClient::updateExternalProvider(const std::string& name) {
  return textCall(ActionMethod::updateExternalProvider, json::value(name), kCoreUnavailable);
}

QCoro::Task<std::string> CoreClient::sideLoadExternalProvider(const std::string& name, const std::string& content) {
  return textCall(ActionMethod::sideLoadExternalProvider,
                  jsonText(json::object{{"providerName", name}, {"data", content}}), kCoreUnavailable);
}

QCoro::Task<std::string> CoreClient::updateGeoData(models::GeoResource resource) {
  return textCall(ActionMethod::updateGeoData, json::value(models::valueName(resource)), kCoreUnavailable);
}

QCoro::Task<std::string> CoreClient::deleteFile(const QString& path) {
  return textCall(ActionMethod::deleteFile, json::value(path.toStdString()), kCoreUnavailable);
}

QCoro::Task<std::int64_t> CoreClient::getMemory() {
  const std::string text = co_await textCall(ActionMethod::getMemory, nullptr, "");
  std::int64_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // The whole text must be a number that fits: "2048" gives 2048, while "2048 kB" stops at the
  // space and gives 0. An empty text, as after a missing reply, and an overflowing number also
  // give 0.
  co_return ec == std::errc() && end == text.data() + text.size() ? bytes : 0;
}

QCoro::Task<bool> CoreClient::forceCoreGc() { return boolCall(ActionMethod::forceGc); }

// Sent without waiting, like resetTraffic.
void CoreClient::stopLog() { auto call = controller_.invokeAction(ActionMethod::stopLog); }

QCoro::Task<bool> CoreClient::crashCore() { return boolCall(ActionMethod::crash); }

QCoro::Task<bool> CoreClient::startListener() {
  // Tested up front, because invokeAction would otherwise wait for a connection to come instead of
  // failing at once.
  if (!controller_.isConnected())
    throw CoreFailure(CoreFailureStage::listenerStart, QStringLiteral("Core IPC is disconnected"));
  auto r = co_await controller_.invokeAction(ActionMethod::startListener, true, kListenerLimit);
  const auto* v = plain(r);
  // No shape was asked for, so the answer may be a bool or a text; true and the empty text mean
  // success. A false, or a text with something in it, falls through to the failure.
  if (v && ((v->is_bool() && v->get_bool()) || (v->is_string() && v->get_string().empty()))) co_return true;
  // A missing reply gets a text of its own, a plain value gives its text, and an ActionOutcome
  // leaves the message empty.
  const QString m = !r ? QStringLiteral("No core response within 5 seconds")
                   : v ? QString::fromStdString(dataText(*v))
                       : QString();
  throw coreFailureFromText(m, CoreFailureStage::listenerStart);
}

QCoro::Task<bool> CoreClient::stopListener() { return boolCall(ActionMethod::stopListener, nullptr, kListenerLimit); }

QCoro::Task<bool> CoreClient::getTunStatus() {
  if (!controller_.isConnected())
    throw CoreFailure(CoreFailureStage::tunStatus, QStringLiteral("Core IPC is disconnected"));
  auto r = co_await controller_.invokeAction(ActionMethod::getTunStatus, nullptr, kTunStatusLimit,
                                             ReplyShape::boolean);
  const auto* v = plain(r);
  // A missing reply must not pass for false, which is a real answer about the device, so it is
  // thrown.
  if (!v) throw CoreFailure(CoreFailureStage::tunStatus);
  co_return v->get_bool();
}

}  // namespace tarvolen::corelink

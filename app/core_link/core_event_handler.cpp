/*
 * Turns the core's raw events into typed listener calls. add() queues an event and posts one
 * drain() to the event loop, which takes the whole queue as a batch and passes each event to
 * dispatch(). There the JSON payload is checked and decoded by the event's type, and one of the
 * wrong form throws, which drain() reports before it goes on. The queue, the posted flag and the
 * listener list have no lock, so they belong to a single thread.
 */
#include "app/core_link/core_event_handler.h"

#include <exception>
#include <stdexcept>

#include <QMetaObject>

#include "app/core_link/core_notices.h"
#include "app/l10n/app_localizations.h"
#include "app/state/utils/clock.h"

namespace tarvolen::corelink {

namespace json = boost::json;
using models::CoreEventType;

namespace {

[[noreturn]] void badEvent(const std::string& what) { throw std::runtime_error("core event: " + what); }

template <class T>
T orFail(models::Expected<T> v) {
  if (!v) badEvent(v.error().text());
  return *std::move(v);
}

const json::object& objectData(const json::value& data) {
  if (!data.is_object()) badEvent("data is not an object");
  return data.get_object();
}

std::string textData(const json::value& data) {
  if (!data.is_string()) badEvent("data is not a text");
  return std::string(data.get_string());
}

// The request's metadata without "remoteDestination", other keys in their order.
json::value requestWithoutRemoteDestination(const json::value& data) {
  // Works on a copy, because the event is const and is decoded anew for each listener. Metadata
  // that is missing or not an object passes through unchanged for the parser to judge.
  json::object out = objectData(data);
  if (auto* meta = out.if_contains("metadata"); meta && meta->is_object()) {
    json::object kept;
    for (const auto& kv : meta->get_object())
      if (kv.key() != "remoteDestination") kept.emplace(kv.key(), kv.value());
    *meta = std::move(kept);
  }
  return out;
}

}  // namespace

QString geoResourceUpdatingKey(models::GeoResource resource) {
  return QStringLiteral("geo_resource_") + QString::fromLatin1(models::valueName(resource));
}

CoreEventHandler::CoreEventHandler(NoticeSink* notices) : notices_(notices) {}
CoreEventHandler::~CoreEventHandler() = default;

CoreEventHandler& CoreEventHandler::instance() {
  static auto* handler = new CoreEventHandler();
  return *handler;
}

// Looked up at each use, so a sink installed after construction is still found; null when there is
// neither.
NoticeSink* CoreEventHandler::notices() const { return notices_ ? notices_ : noticeSink(); }

void CoreEventHandler::add(models::CoreEvent event) {
  queue_.push_back(std::move(event));
  // One posted drain serves all events that arrive before it runs: three add() calls in one turn
  // post once.
  if (drainPosted_) return;
  drainPosted_ = true;
  // With context_ as the receiver, Qt drops a pending call when the handler is destroyed, so the
  // lambda does not run on a dead object.
  QMetaObject::invokeMethod(&context_, [this] { drain(); }, Qt::QueuedConnection);
}

void CoreEventHandler::addListener(CoreEventListener* listener) { listeners_.push_back(listener); }

void CoreEventHandler::removeListener(CoreEventListener* listener) { std::erase(listeners_, listener); }

void CoreEventHandler::drain() {
  // Cleared before any handler runs, so an event added by a handler posts a new drain; taking the
  // queue out keeps that event from changing the batch being looped over.
  drainPosted_ = false;
  auto batch = std::exchange(queue_, {});
  for (const auto& event : batch) {
    // A copy: a handler may add or remove listeners.
    const auto listeners = listeners_;
    // A failure ends only its own event: later listeners miss that one, but the rest of the batch
    // goes on.
    try {
      dispatch(event, listeners);
    } catch (...) {
      state::reportUnhandledError(std::current_exception());
    }
  }
}

void CoreEventHandler::dispatch(const models::CoreEvent& event, const std::vector<CoreEventListener*>& listeners) {
  for (CoreEventListener* listener : listeners) {
    switch (event.type) {
      case CoreEventType::log:
        listener->onLog(orFail(models::logFromEvent(event.data)));
        break;
      case CoreEventType::delay:
        listener->onDelay(orFail(models::delayFromJson(event.data)));
        break;
      case CoreEventType::request:
        listener->onRequest(orFail(models::trackerInfoFromJson(requestWithoutRemoteDestination(event.data))));
        break;
      case CoreEventType::loaded:
        listener->onLoaded(textData(event.data));
        break;
      case CoreEventType::crash:
        listener->onCrash(textData(event.data));
        break;
      case CoreEventType::geoUpdate: {
        const auto& o = objectData(event.data);
        const auto* type = o.if_contains("type");
        const auto* updating = o.if_contains("updating");
        const auto* skipped = o.if_contains("skipped");
        const auto* error = o.if_contains("error");
        // The type and updating fields are required, while skipped and error may be absent or
        // null. All checks come before the notice, so a malformed event shows none.
        if (!type || !type->is_string()) badEvent("geoUpdate type is not a text");
        if (!updating || !updating->is_bool()) badEvent("geoUpdate updating is not a bool");
        if (skipped && !skipped->is_bool() && !skipped->is_null()) badEvent("geoUpdate skipped is not a bool");
        if (error && !error->is_string() && !error->is_null()) badEvent("geoUpdate error is not a text");
        const QString typeText = QString::fromStdString(std::string(type->get_string()));
        auto resource = models::parseGeoResource(typeText.toLower().toStdString());
        if (!resource) badEvent("Invalid geo resource: " + typeText.toStdString());
        const QString name = QString::fromLatin1(models::valueName(*resource));
        const auto& m = l10n::currentAppLocalizations();
        QString notice;
        // The first match wins: updating, then a non-empty error, then skipped, else updated. With
        // updating false, error "" and skipped true, the notice is geoSkipped.
        if (updating->get_bool()) notice = m.geoUpdating(name);
        else if (error && error->is_string() && !error->get_string().empty())
          notice = QString::fromStdString(std::string(error->get_string()));
        else if (skipped && skipped->is_bool() && skipped->get_bool()) notice = m.geoSkipped(name);
        else notice = m.geoUpdated(name);
        if (auto* sink = notices()) sink->showNotice(notice);
        listener->setUpdating(geoResourceUpdatingKey(*resource), updating->get_bool());
        break;
      }
    }
  }
}

}  // namespace tarvolen::corelink

// The core's pushed events (and the application's own "crash" event): queued, then offered to every listener on
// a later turn of the UI loop, in arrival order.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "app/models/core_data.h"
#include "app/models/core_link.h"
#include "app/models/enums.h"

namespace tarvolen::corelink {

class NoticeSink;

// What the application's root state does with each event.
class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const models::Log& entry) = 0;  // appended to the log list
  virtual void onDelay(const models::Delay& delay) = 0;
  virtual void onRequest(const models::TrackerInfo& request) = 0;
  virtual void onLoaded(const std::string& providerName) = 0;
  virtual void onCrash(const std::string& reason) = 0;
  // The "is updating" cell of `key`.
  virtual void setUpdating(const QString& key, bool updating) = 0;
};

// "geo_resource_" and the resource's name.
QString geoResourceUpdatingKey(models::GeoResource resource);

class CoreEventHandler {
 public:
  // Notices go to `notices`, or to the installed sink when none is given.
  explicit CoreEventHandler(NoticeSink* notices = nullptr);
  ~CoreEventHandler();
  static CoreEventHandler& instance();

  void add(models::CoreEvent event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);

 private:
  void drain();
  void dispatch(const models::CoreEvent& event, const std::vector<CoreEventListener*>& listeners);
  NoticeSink* notices() const;

  QObject context_;
  NoticeSink* notices_;
  std::deque<models::CoreEvent> queue_;
  bool drainPosted_ = false;
  std::vector<CoreEventListener*> listeners_;
};

}  // namespace tarvolen::corelink

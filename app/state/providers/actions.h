// The action notifiers: no state, kept for the whole run, holding the operations of the subsystems that use them.
// The theme action assigns the platform brightness and the view size after the next frame, through a frame hook
// that the shell (or a test) supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/delay_test_queue.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/simple_notifiers.h"
#include "app/state/providers/system_action_notifier.h"

namespace tarvolen::state {

// What the theme action needs of the toolkit: run a callback once the next frame has been drawn, and the
// platform's current brightness.
class ViewPlatform {
 public:
  virtual ~ViewPlatform() = default;
  virtual void afterNextFrame(std::function<void()> callback) = 0;
  virtual models::Brightness platformBrightness() const = 0;
};

// Without a window: the next turn of the event loop counts as the next frame; the brightness is light.
class EventLoopViewPlatform final : public ViewPlatform {
 public:
  void afterNextFrame(std::function<void()> callback) override;
  models::Brightness platformBrightness() const override { return models::Brightness::light; }
};

ViewPlatform& viewPlatform();
// Null goes back to the event-loop stand-in.
void setViewPlatform(std::shared_ptr<ViewPlatform> platform);

// The core, set-up and common action notifiers live with the core link (app/core_link/actions).
class StoreActionNotifier : public ActionNotifier {};
class ProfilesActionNotifier : public ActionNotifier {};
// The geodata files of the resources page: one update started in the core, and a file's download URL.
class GeoResourceActionNotifier : public ActionNotifier {
 public:
  // The core's reply is not examined: progress and outcome arrive as geoUpdate events. A failed call passes.
  QCoro::Task<void> updateGeoData(models::GeoResource resource);
  // Throws "Invalid url" for anything but an http(s) URL with a host; else stores the map with `url` for the
  // resource, only when it differs.
  void updateUrl(models::GeoResource resource, const std::string& url);
};

class ThemeActionNotifier : public ActionNotifier {
 public:
  // After the next frame: the platform's brightness into systemBrightnessProvider.
  void updateSystemBrightness();
  // After the next frame: `size` into viewSizeProvider.
  void updateViewSize(const models::ViewSize& size);
};

class ProxiesActionNotifier : public ActionNotifier {
 public:
  // Resets the delay-test queue whenever the core's initialisation or the current profile changes; closes it
  // when the state goes.
  NoState build(Ref& ref) override;

  // Stores `name` as the current profile's current group, unless there is no current profile or it has that name.
  void setCurrentGroupName(const std::string& name);
  // Stores `set` as the current profile's unfolded groups; nothing without a current profile.
  void updateCurrentUnfoldSet(const models::Set<std::string>& set);

  // Fetches the groups from the core (up to 3 tries 200 ms apart while the listing is empty; one try with
  // `requireNodes`), builds them on a worker and publishes them in groupsProvider. A failure is logged and
  // empties the groups; only with `requireNodes` is it thrown. Only the newest started call publishes.
  QCoro::Task<models::List<models::Group>> updateGroups(bool requireNodes = false);
  // A result the core pushed: stored unless the queue is closed or a test of its key runs or ended < 500 ms ago.
  void queueDelayResult(const models::Delay& delay);
  // Merged into the plain delays, or with a chain session into the chain delays while that session is current.
  void applyDelayResult(const models::Delay& delay, const ChainDelayToken& chainSession = nullptr);
  void applyDelayResults(const std::vector<models::Delay>& delays, const ChainDelayToken& chainSession = nullptr);

  // Made on first use; closed when this state goes.
  DelayTestQueue& delayTestQueue();

 private:
  std::shared_ptr<DelayTestQueue> queue_;
  std::uint64_t updateGroupsStarted_ = 0;
};

// Delay results merged into `delayMap`: a URL's inner map is copied once, on its first change; when nothing
// changes the given map itself (the same storage) comes back.
models::DelayMap mergeDelayResults(const models::DelayMap& delayMap, const std::vector<models::Delay>& delays);

extern const NotifierProvider<SystemActionNotifier> systemActionProvider;
extern const NotifierProvider<StoreActionNotifier> storeActionProvider;
extern const NotifierProvider<ThemeActionNotifier> themeActionProvider;
extern const NotifierProvider<ProxiesActionNotifier> proxiesActionProvider;
extern const NotifierProvider<ProfilesActionNotifier> profilesActionProvider;
extern const NotifierProvider<GeoResourceActionNotifier> geoResourceActionProvider;

}  // namespace tarvolen::state

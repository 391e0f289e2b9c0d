// The action notifiers: no state, kept for the whole run, holding the operations of the subsystems that use them.
// The theme action assigns the platform brightness and the view size after the next frame, through a frame hook
// that the shell (or a test) supplies.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/state/providers/view_state_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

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

class CoreActionNotifier : public ActionNotifier {};
class CommonActionNotifier : public ActionNotifier {};
class SetupActionNotifier : public ActionNotifier {};
class SystemActionNotifier : public ActionNotifier {};
class StoreActionNotifier : public ActionNotifier {};
class ProfilesActionNotifier : public ActionNotifier {};
class GeoResourceActionNotifier : public ActionNotifier {};

class ThemeActionNotifier : public ActionNotifier {
 public:
  // After the next frame: the platform's brightness into systemBrightnessProvider.
  void updateSystemBrightness();
  // After the next frame: `size` into viewSizeProvider.
  void updateViewSize(const models::ViewSize& size);
};

class ProxiesActionNotifier : public ActionNotifier {
 public:
  // Stores `name` as the current profile's current group, unless there is no current profile or it has that name.
  void setCurrentGroupName(const std::string& name);
};

extern const NotifierProvider<CoreActionNotifier> coreActionProvider;
extern const NotifierProvider<CommonActionNotifier> commonActionProvider;
extern const NotifierProvider<SetupActionNotifier> setupActionProvider;
extern const NotifierProvider<SystemActionNotifier> systemActionProvider;
extern const NotifierProvider<StoreActionNotifier> storeActionProvider;
extern const NotifierProvider<ThemeActionNotifier> themeActionProvider;
extern const NotifierProvider<ProxiesActionNotifier> proxiesActionProvider;
extern const NotifierProvider<ProfilesActionNotifier> profilesActionProvider;
extern const NotifierProvider<GeoResourceActionNotifier> geoResourceActionProvider;

}  // namespace tarvolen::state

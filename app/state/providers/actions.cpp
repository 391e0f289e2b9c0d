/*
 * Defines the action providers and the operations of the theme, proxies and geodata actions. These
 * notifiers keep no settings themselves: they read the current profile or configuration and write
 * a changed copy through the notifier that owns it. The theme action instead defers its write
 * through the replaceable view platform, so its callbacks check that the notifier still exists and
 * is live.
 */
#include "app/state/providers/actions.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <stdexcept>

#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/small_utils.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"

namespace tarvolen::state {

using L = Lifetime;

const NotifierProvider<SystemActionNotifier> systemActionProvider("systemActionProvider", L::kept);
const NotifierProvider<StoreActionNotifier> storeActionProvider("storeActionProvider", L::kept);
const NotifierProvider<ThemeActionNotifier> themeActionProvider("themeActionProvider", L::kept);
const NotifierProvider<ProxiesActionNotifier> proxiesActionProvider("proxiesActionProvider", L::kept);
const NotifierProvider<ProfilesActionNotifier> profilesActionProvider("profilesActionProvider", L::kept);
const NotifierProvider<GeoResourceActionNotifier> geoResourceActionProvider("geoResourceActionProvider", L::kept);

namespace {
// One slot shared by getter and setter, filled on first use, so it does not depend on the order of
// static initialisation. It never holds null, which lets viewPlatform dereference it unchecked.
std::shared_ptr<ViewPlatform>& chosenPlatform() {
  static std::shared_ptr<ViewPlatform> platform = std::make_shared<EventLoopViewPlatform>();
  return platform;
}
}  // namespace

void EventLoopViewPlatform::afterNextFrame(std::function<void()> callback) {
  // The queued connection makes the callback wait for the event loop even when called on the
  // application's own thread. The application object is the context, so it must exist by now.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback), Qt::QueuedConnection);
}

ViewPlatform& viewPlatform() { return *chosenPlatform(); }

void setViewPlatform(std::shared_ptr<ViewPlatform> platform) {
  chosenPlatform() = platform ? std::move(platform) : std::make_shared<EventLoopViewPlatform>();
}

void ThemeActionNotifier::updateSystemBrightness() {
  // A weak reference keeps a waiting callback from prolonging the notifier's life.
  std::weak_ptr<ThemeActionNotifier> weak = self(this);
  viewPlatform().afterNextFrame([weak] {
    auto me = weak.lock();
    if (!me || !me->isLive()) return;
    // Platform and brightness are looked up when the callback runs, so a change made while waiting
    // is picked up.
    me->ref().notifier(systemBrightnessProvider)->setState(viewPlatform().platformBrightness());
  });
}

void ThemeActionNotifier::updateViewSize(const models::ViewSize& size) {
  std::weak_ptr<ThemeActionNotifier> weak = self(this);
  // Unlike the brightness, the size is copied at the time of the call, so each callback stores the
  // size it was given.
  viewPlatform().afterNextFrame([weak, size] {
    auto me = weak.lock();
    if (!me || !me->isLive()) return;
    me->ref().notifier(viewSizeProvider)->setState(size);
  });
}

void ProxiesActionNotifier::setCurrentGroupName(const std::string& name) {
  Ref r = ref();
  const auto current = r.read(currentProfileProvider);
  // Leaving on an equal name avoids storing an unchanged profile.
  if (!current || current->currentGroupName == name) return;
  r.notifier(profilesProvider)->putProfile(current->copyWith(&models::Profile::currentGroupName, name));
}

void ProxiesActionNotifier::updateCurrentUnfoldSet(const models::Set<std::string>& set) {
  Ref r = ref();
  const auto current = r.read(currentProfileProvider);
  if (!current) return;
  // There is no equality test here: an equal set is put again too.
  r.notifier(profilesProvider)->putProfile(current->copyWith(&models::Profile::unfoldSet, set));
}

QCoro::Task<void> GeoResourceActionNotifier::updateGeoData(models::GeoResource resource) {
  CoreApi* core = stateCoreApi();
  // Inside a coroutine this throw reaches the caller when the task is awaited, not at the call.
  if (!core) throw std::runtime_error("core link is not set");
  auto reply = co_await core->updateGeoData(resource);
  (void)reply;
}

void GeoResourceActionNotifier::updateUrl(models::GeoResource resource, const std::string& url) {
  // Checked before the configuration is touched, so a refused URL leaves the stored map as it was.
  if (!isGeoDownloadUrl(QString::fromStdString(url))) throw std::runtime_error("Invalid url");
  ref().notifier(patchVexloConfigProvider)->updateStateIfChanged([&](const models::PatchVexloConfig& patch) {
    // The entries are copied and a new map is built from them. With entries A and B, a URL for B
    // replaces B's in place, while one for C is appended third.
    std::vector<std::pair<models::GeoResource, std::string>> entries(patch.geoXUrl.begin(), patch.geoXUrl.end());
    bool found = false;
    for (auto& [key, value] : entries)
      if (key == resource) {
        value = url;
        found = true;
      }
    if (!found) entries.emplace_back(resource, url);
    return patch.copyWith(&models::PatchVexloConfig::geoXUrl, models::GeoXUrl(std::move(entries)));
  });
}

}  // namespace tarvolen::state

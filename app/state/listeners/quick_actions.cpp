/*
 * Turns single commands into changes of provider state: each function reads what it needs from the
 * container and derives the next value, and writes go through a copy that changes one field and
 * leaves the rest of the settings as they were. The two mode commands share setMode, while
 * toggleStart writes nothing itself and hands the wanted state to its callback.
 */
#include "app/state/listeners/quick_actions.h"

#include "app/state/providers/actions.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using models::Mode;

namespace {

void setMode(ProviderContainer& container, Mode mode) {
  container.notifier(patchVexloConfigProvider)->updateStateIfChanged([mode](const models::PatchVexloConfig& p) {
    return p.copyWith([mode](models::PatchVexloConfig& next) { next.mode = mode; });
  });
}

}  // namespace

void cycleOutboundMode(ProviderContainer& container) {
  const Mode mode = container.read(patchVexloConfigProvider).mode;
  switch (mode) {
    case Mode::rule: return setMode(container, Mode::global);
    case Mode::global: return setMode(container, Mode::direct);
    case Mode::direct: return setMode(container, Mode::rule);
  }
}

void changeOutboundMode(ProviderContainer& container, Mode mode) {
  setMode(container, mode);
  if (mode == Mode::global) container.notifier(proxiesActionProvider)->setCurrentGroupName("GLOBAL");
}

void restoreTunOnConnect(ProviderContainer& container, bool willConnect) {
  const models::NetworkProps network = container.read(networkSettingProvider);
  // Worked out before TUN is written below, because switching it off there would otherwise lose
  // the choice. With nothing stored, tun.enable true and the system proxy off, true is remembered
  // and TUN goes off; a later connect with the system proxy on finds the stored true and turns TUN
  // on again.
  const bool remembered = network.tunEnabledOnConnect.value_or(container.read(patchVexloConfigProvider).tun.enable);
  container.notifier(networkSettingProvider)->updateStateIfChanged([remembered](const models::NetworkProps& n) {
    return n.copyWith([remembered](models::NetworkProps& next) { next.tunEnabledOnConnect = remembered; });
  });
  const bool enable = willConnect && network.systemProxy && remembered;
  container.notifier(patchVexloConfigProvider)->updateStateIfChanged([enable](const models::PatchVexloConfig& p) {
    return p.copyWith([enable](models::PatchVexloConfig& next) { next.tun.enable = enable; });
  });
}

void toggleSystemProxy(ProviderContainer& container) {
  const bool enable = !container.read(systemProxyDisplayEnabledProvider);
  container.notifier(networkSettingProvider)->updateStateIfChanged([enable](const models::NetworkProps& n) {
    return n.copyWith([enable](models::NetworkProps& next) { next.systemProxy = enable; });
  });
}

void toggleStart(ProviderContainer& container, const std::function<void(bool run)>& setRunStatus) {
  setRunStatus(!container.read(isStartProvider));
}

}  // namespace tarvolen::state

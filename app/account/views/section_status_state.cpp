/*
 * Derives one section's status row from the panel session and keeps it current. A session change
 * requests a queued rebuild, while a new section or a retry rebuilds directly. Each rebuild reads
 * the session afresh, replaces the row and emits changed. Without a container nothing is bound and
 * the row stays hidden.
 */
#include "app/account/views/section_status_state.h"

#include "app/account/panel_ops.h"
#include "app/account/session/panel_session.h"
#include "app/l10n/app_localizations.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::account {

QString panelSectionTitle(PanelAccountData section) {
  const l10n::AppLocalizations m;
  switch (section) {
    case PanelAccountData::user: return m.accountInformation();
    case PanelAccountData::subscription: return m.subscriptionData();
    case PanelAccountData::plans: return m.plans();
  }
  return {};
}

SectionStatusRow sectionStatusRow(const std::optional<PanelState>& state, PanelAccountData section) {
  // Readiness is tested before loading, so a section that counts as ready shows no row whatever
  // loadingSections holds.
  if (!state || isPanelSectionReady(*state, section)) return {};
  const l10n::AppLocalizations m;
  SectionStatusRow row;
  row.shown = true;
  row.loading = state->loadingSections.contains(section);
  const QString name = panelSectionTitle(section);
  // A section that is neither ready nor loading gets the failure message.
  row.message = row.loading ? m.panelSectionLoading(name) : m.panelSectionFailed(name);
  return row;
}

PanelSectionStatusState::PanelSectionStatusState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  bind();
}

PanelSectionStatusState::PanelSectionStatusState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

QString PanelSectionStatusState::section() const { return QString::fromLatin1(panelSectionName(section_)); }

// An unknown name or the current section's own name changes nothing and emits nothing.
void PanelSectionStatusState::setSection(const QString& name) {
  for (auto s : {PanelAccountData::user, PanelAccountData::subscription, PanelAccountData::plans})
    if (name == QLatin1String(panelSectionName(s)) && s != section_) {
      section_ = s;
      rebuild();
    }
}

void PanelSectionStatusState::bind() {
  if (!container_) return;
  subscriptions_.push_back(container_->listen<state::AsyncValue<PanelState>>(
      panelSessionProvider, [this](const auto&, const auto&) { rebuildSoon_.request(); }));
  rebuild();
}

void PanelSectionStatusState::rebuild() {
  if (!container_) return;
  const auto session = container_->read(panelSessionProvider);
  std::optional<PanelState> state;
  if (const PanelState* v = session.valueOrNull()) state = *v;
  row_ = sectionStatusRow(state, section_);
  emit changed();
}

void PanelSectionStatusState::retry() {
  // A press during loading is ignored, so it starts no second refresh.
  if (!container_ || row_.loading) return;
  auto running = container_->notifier(panelSessionProvider)->refreshPanelSection(section_);
  (void)running;
  // Shows what the refresh set before it first suspended, without waiting for the queued rebuild.
  rebuild();
}

}  // namespace tarvolen::account

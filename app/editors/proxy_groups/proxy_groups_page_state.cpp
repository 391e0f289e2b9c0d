/*
 * Keeps the rows of one profile's proxy groups in step with the state container. Choosing a
 * profile runs bind, which replaces the listeners and rebuilds at once; later announcements only
 * queue a rebuild on the event loop. A rebuild copies the groups, works out their rows and then
 * emits changed, so views read a finished snapshot. Editors get a copy of a group plus the page's
 * profile and services, while a move goes straight to the groups' notifier, whose announcement
 * brings the new order back.
 */
#include "app/editors/proxy_groups/proxy_groups_page_state.h"

#include <QQmlEngine>

#include "app/editors/lists/list_kit.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::editors {

namespace {
const l10n::LocalizedMessages& pageTexts() { return l10n::currentAppLocalizations(); }
QString pageQ(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Nothing is bound yet: the profile id is still -1, and the first setProfileId with another id
// starts the listening.
ProxyGroupsPageState::ProxyGroupsPageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {}

ProxyGroupsPageState::ProxyGroupsPageState(state::ProviderContainer& container, std::int64_t profileId,
                                           ProxyGroupEditorServices services, QObject* parent)
    : QObject(parent), container_(&container), profileId_(profileId), services_(std::move(services)) {
  bind();
}

// The listeners capture `this`, so they go before any other member does. A rebuild still queued is
// dropped by Qt along with its context object.
ProxyGroupsPageState::~ProxyGroupsPageState() { subscriptions_.clear(); }

void ProxyGroupsPageState::setProfileIdValue(const QVariant& id) {
  bool ok = false;
  const qlonglong v = id.toString().toLongLong(&ok);
  // Text that is no number leaves the current profile in place.
  if (ok) setProfileId(v);
}

void ProxyGroupsPageState::setProfileId(std::int64_t id) {
  if (id == profileId_) return;
  profileId_ = id;
  bind();
}

void ProxyGroupsPageState::bind() {
  subscriptions_.clear();
  groups_.clear();
  rows_.clear();
  // Without a container or with a negative id the page ends up empty, and the signal lets the view
  // drop the old rows.
  if (!container_ || profileId_ < 0) return emit changed();
  if (!services_.showNotice)
    services_.showNotice = [](QString text) { state::GlobalAppState::instance().showNotice(text); };
  // From the event loop: reading the rows' validity inside a state's announcement would read states still being
  // made.
  auto again = [this](const auto&, const auto&) {
    // Several announcements before the event loop runs again share one rebuild, and those caused
    // by the rebuild itself are ignored, or it would keep queuing new ones.
    if (rebuildPending_ || rebuilding_) return;
    rebuildPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          rebuildPending_ = false;
          rebuild();
        },
        Qt::QueuedConnection);
  };
  subscriptions_.push_back(container_->listen<state::AsyncValue<state::ProxyGroupList>>(
      state::proxyGroupsProvider(profileId_), again));
  subscriptions_.push_back(
      container_->listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(profileId_), again));
  rebuild();
}

void ProxyGroupsPageState::rebuild() {
  // Reading the validity of a row may make its state, which reports back here.
  if (rebuilding_) return;
  rebuilding_ = true;
  groups_ = container_->notifier(state::proxyGroupsProvider(profileId_))->groupsOrEmpty().items();
  // Works from `groups_` and its count, so the groups have to be replaced first.
  rows_ = computeRows();
  // Lowered before the signal, so a handler of changed that picks another profile gets its rebuild
  // and is not turned away by the guard.
  rebuilding_ = false;
  emit changed();
}

QString ProxyGroupsPageState::title() const { return pageTexts().proxyGroup(); }
QString ProxyGroupsPageState::emptyText() const { return pageTexts().proxyGroupEmpty(); }

QVariantList ProxyGroupsPageState::computeRows() const {
  QVariantList out;
  for (int i = 0; i < count(); ++i) {
    const models::ProxyGroup& g = groups_[std::size_t(i)];
    const bool valid = container_->read(state::customOverwriteGroupIsValidProvider(state::GroupKey{profileId_, g}));
    out.push_back(QVariantMap{{QStringLiteral("id"), qint64(g.id)},
                              {QStringLiteral("name"), pageQ(g.name)},
                              {QStringLiteral("typeName"), pageQ(std::string(models::valueName(g.type)))},
                              {QStringLiteral("icon"), pageQ(g.icon.value_or(""))},
                              {QStringLiteral("invalid"), !valid},
                              {QStringLiteral("position"), itemPositionName(listItemPosition(i, count()))}});
  }
  return out;
}

ProxyGroupEditorState* ProxyGroupsPageState::editorOf(models::ProxyGroup group) {
  if (!container_) return nullptr;
  auto* editor = new ProxyGroupEditorState(*container_, profileId_, std::move(group), services_);
  // The editor is made without a parent, and this lets the QML engine collect it once no script
  // refers to it. A C++ caller has to delete it itself.
  QQmlEngine::setObjectOwnership(editor, QQmlEngine::JavaScriptOwnership);
  return editor;
}

ProxyGroupEditorState* ProxyGroupsPageState::editorFor(int index) {
  if (index < 0 || index >= count()) return nullptr;
  return editorOf(groups_[std::size_t(index)]);
}

ProxyGroupEditorState* ProxyGroupsPageState::newEditor() {
  models::ProxyGroup g;
  g.id = -1;
  g.name = "";
  g.type = models::GroupType::Selector;
  return editorOf(std::move(g));
}

void ProxyGroupsPageState::move(int from, int to) {
  if (!container_) return;
  // The callback holds its own copy of the notice function and not the page, so a failure reported
  // after the page is gone can still be shown.
  auto notice = services_.showNotice;
  container_->notifier(state::proxyGroupsProvider(profileId_))->moveProxyGroup(from, to, [notice](const std::string& e) {
    notice(QString::fromStdString(e));
  });
}

int ProxyGroupsPageState::dropIndex(int from, double centreY, double rowHeight) const {
  return reorderDropIndex(from, centreY, rowHeight, count());
}

}  // namespace tarvolen::editors

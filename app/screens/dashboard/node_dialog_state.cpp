/*
 * Turns provider state into what the node dialog displays. A provider change queues one
 * `rebuild()`, while search, sort, filter and group choices call it directly; it picks the group,
 * derives the texts and rows, hands the rows to the model and then emits `changed()`. The model
 * splices them into its old rows, so views keep their delegates and scroll position. User actions
 * do not edit the rows: they go to the node actions, and their effect returns through the
 * providers. Coroutines started here carry what they need as parameters, and the group test checks
 * `alive_` before touching the dialog again.
 */
#include "app/screens/dashboard/node_dialog_state.h"

#include <algorithm>

#include "app/l10n/messages.h"
#include "app/models/proxy_selection.h"
#include "app/screens/dashboard/default_node_actions.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/row_splice.h"

namespace tarvolen::screens::dashboard {

using models::Group;
using state::ProviderContainer;

namespace {

// Whitespace counts as blank too, so a test URL of spaces falls back to the group's URL.
bool isBlank(const std::optional<std::string>& s) {
  return !s || QString::fromStdString(*s).trimmed().isEmpty();
}

// The flag is looked up from `name` alone, so a chain name already appended to `text` cannot
// decide it.
QString withFlag(const QString& name, const QString& text) {
  const QString flag = regionFlagOf(name);
  return flag.isEmpty() ? text : flag + QLatin1Char(' ') + text;
}

}  // namespace

// Rows.

void NodeRowModel::setRows(std::vector<NodeRow> rows) {
  const std::size_t before = rows_.size();
  // Rows are matched by node name, so a changed delay or selection updates a row in place and does
  // not remove and re-add it.
  ui_kit::spliceRows(
      rows_, std::move(rows), [](const NodeRow& a, const NodeRow& b) { return a.name == b.name; },
      [this](std::size_t i, NodeRow&& row) { changeRow(i, std::move(row)); },
      [this](bool inserting, int first, int last, const std::function<void()>& apply) {
        if (inserting) beginInsertRows({}, first, last);
        else beginRemoveRows({}, first, last);
        // `apply` alters `rows_` and must run between the begin and end calls; Qt views rely on
        // the row count changing exactly there.
        apply();
        if (inserting) endInsertRows();
        else endRemoveRows();
      });
  // Compared with the size before the splice, so a replacement that leaves as many rows as before
  // does not signal a count change.
  if (rows_.size() != before) emit countChanged();
}

void NodeRowModel::changeRow(std::size_t i, NodeRow row) {
  NodeRow& old = rows_[i];
  if (old == row) return;
  // Some roles are computed from a field and not stored, so one field can touch several: `delay`
  // feeds four, and `selected` also decides `UnavailableRole`. A new derived role must be added
  // beside each field it reads, or delegates keep the old value.
  QList<int> roles;
  if (old.name != row.name) roles << NameRole;
  if (old.title != row.title) roles << TitleRole;
  if (old.innerText != row.innerText) roles << InnerTextRole << NestedRole;
  if (old.delay != row.delay) roles << DelayRole << HasDelayRole << UnavailableRole << ShownDelayRole;
  if (old.selected != row.selected) roles << SelectedRole << UnavailableRole;
  // Stored before `dataChanged`, because views read the new values back through `data()` while
  // handling that signal.
  old = std::move(row);
  const QModelIndex at = index(static_cast<int>(i));
  emit dataChanged(at, at, roles);
}

int NodeRowModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, and Qt expects a list model to report no children under a valid parent.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant NodeRowModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const NodeRow& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case NameRole: return r.name;
    case TitleRole: return r.title;
    case InnerTextRole: return r.innerText;
    case NestedRole: return !r.innerText.isEmpty();
    // An unmeasured node gives an invalid QVariant, which lets QML tell it from a measured 0.
    case DelayRole: return r.delay ? QVariant(static_cast<qint64>(*r.delay)) : QVariant();
    case HasDelayRole: return r.delay.has_value();
    case SelectedRole: return r.selected;
    // A negative delay marks a node unavailable, except for the selected one, which is never shown
    // as such.
    case UnavailableRole: return r.delay && *r.delay < 0 && !r.selected;
    // The halved figure: a stored 181 is shown as 91, and a missing delay as 0, so `hasDelay` must
    // be consulted to tell that from a real 0.
    case ShownDelayRole: return static_cast<int>(displayDelay(r.delay.value_or(0)));
    default: return {};
  }
}

QHash<int, QByteArray> NodeRowModel::roleNames() const {
  return {{NameRole, "name"},         {TitleRole, "title"},       {InnerTextRole, "innerText"},
          {NestedRole, "nested"},     {DelayRole, "delay"},       {HasDelayRole, "hasDelay"},
          {SelectedRole, "selected"}, {UnavailableRole, "unavailable"}, {ShownDelayRole, "shownDelay"}};
}

// Dialog.

NodeDialogState::NodeDialogState(QObject* parent) : QObject(parent), rows_(this) {
  container_ = state::qml::stateContainer();
  bind();
}

NodeDialogState::NodeDialogState(ProviderContainer& container, state::NodeActions* actions, QObject* parent)
    : QObject(parent), container_(&container), actions_(actions), rows_(this) {
  bind();
}

NodeDialogState::~NodeDialogState() { *alive_ = false; }

// Without injected actions the default ones are fetched on each call. The result can be null, so
// callers test it before use.
state::NodeActions* NodeDialogState::actions() const {
  if (actions_) return actions_;
  return defaultNodeActions();
}

void NodeDialogState::bind() {
  if (!container_) {
    // With no container there is nothing to listen to; the dialog keeps a localized title and an
    // empty model.
    title_ = l10n::messageFor(QStringLiteral("Node selection"), QStringLiteral("nodeSelection"));
    return;
  }
  auto& c = *container_;
  // One rebuild after the container's changes have settled, however many providers announced one.
  auto again = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(c.listen<models::GroupsState>(state::currentGroupsStateProvider, again));
  subscriptions_.push_back(c.listen<models::CoreStatus>(state::coreStatusProvider, again));
  subscriptions_.push_back(c.listen<std::optional<models::Profile>>(state::currentProfileProvider, again));
  subscriptions_.push_back(c.listen<models::DelayMap>(state::activeDelayMapProvider, again));
  subscriptions_.push_back(c.listen<models::List<Group>>(state::groupsProvider, again));
  subscriptions_.push_back(c.listen<models::NetworkProps>(state::networkSettingProvider, again));
  subscriptions_.push_back(c.listen<models::PatchVexloConfig>(state::patchVexloConfigProvider, again));
  subscriptions_.push_back(c.listen<std::string>(state::selectedChainProxyNameProvider, again));
  subscriptions_.push_back(c.listen<models::AppSettingProps>(state::appSettingProvider, again));
  // The first build runs directly, so the properties are filled before QML first reads them.
  rebuild();
}

// The one place that writes the group, the texts and the rows, always from fresh provider reads.
// It dereferences `container_`, so callers must have checked it.
void NodeDialogState::rebuild() {
  auto& c = *container_;
  const auto visible = c.read(state::currentGroupsStateProvider).value;
  const auto profile = c.read(state::currentProfileProvider);
  coreDown_ = c.read(state::coreStatusProvider) == models::CoreStatus::disconnected;

  // The dialog's own choice comes before the profile's current group.
  std::optional<std::string> wanted = dialogGroup_;
  if (!wanted && profile) wanted = profile->currentGroupName;
  group_.reset();
  if (wanted) group_ = models::findGroupByName(visible, *wanted);
  // Covers both no wish at all and a wished group that is not visible.
  if (!group_ && !visible.isEmpty()) group_ = visible[0];
  // The first group shown is pinned, so a later change of the profile's current group does not
  // switch an open dialog. If the pinned group vanishes, the first visible one stands in, but the
  // pin stays and the group returns once it is visible again.
  if (group_ && !dialogGroup_) dialogGroup_ = group_->name;

  groupNames_.clear();
  for (const auto& g : visible) groupNames_ << QString::fromStdString(g.name);
  title_ = group_ ? QString::fromStdString(group_->name)
                  : l10n::messageFor(QStringLiteral("Node selection"), QStringLiteral("nodeSelection"));
  // `visible[0]` exists whenever `group_` is set, because the group was taken from that list.
  description_ = group_ ? groupTypeDescription(*group_, visible[0].name == group_->name) : QString();

  std::vector<NodeRow> rows;
  if (group_) {
    const auto all = c.read(state::groupsProvider);
    const auto selectedMap = c.read(state::selectedMapProvider);
    const auto delays = c.read(state::activeDelayMapProvider);
    const std::string groupUrl = c.read(state::realTestUrlProvider(group_->testUrl));
    // The delay shown for a node: followed through nested groups, at the innermost test URL met.
    auto delayAt = [&](const models::SelectedProxyState& followed) -> std::optional<std::int64_t> {
      const std::string& url = isBlank(followed.testUrl) ? groupUrl : *followed.testUrl;
      const auto* inner = delays.find(url);
      const auto* v = inner ? inner->find(followed.proxyName) : nullptr;
      // No map for the URL, no entry for the node and an entry without a value all come out as "no
      // delay".
      return v ? *v : std::nullopt;
    };
    // The filter and sort get the same followed delay that the row displays, so a nested group is
    // judged by the node it leads to.
    auto delayOf = [&](const std::string& name) {
      return delayAt(models::followSelectedProxy(name, all, selectedMap));
    };
    std::string selected;
    // The group is looked up again in the full list, and the stored choice, or an empty string
    // when there is none, goes through `effectiveSelectedProxy`. If the group is missing there,
    // `selected` stays empty and no row is marked.
    if (auto g = models::findGroupByName(all, group_->name)) {
      const auto* stored = selectedMap.find(group_->name);
      selected = models::effectiveSelectedProxy(*g, stored ? *stored : std::string());
    }
    const auto mode = c.read(state::patchVexloConfigProvider).mode;
    const auto current = models::selectCurrentGroup(visible, profile ? profile->currentGroupName : std::nullopt, mode);
    const auto chain = c.read(state::networkSettingProvider).chainProxy;
    // The chain is shown only in the group that profile and mode make current; the same node
    // listed in another group gets no chain name.
    const bool chainOn = chain.enabled && models::isChainProxyValid(chain) && current && current->name == group_->name;
    const QString chainName = QString::fromStdString(c.read(state::selectedChainProxyNameProvider));

    const std::vector<models::Proxy> members = group_->all.items();
    const auto shown = filterAndSortNodes(members, delayOf, hideUnavailable_, search_, sortMode_);
    rows.reserve(shown.size());
    for (const auto& n : shown) {
      NodeRow r;
      r.name = QString::fromStdString(n.name);
      r.selected = !selected.empty() && selected == n.name;
      const auto followed = models::followSelectedProxy(n.name, all, selectedMap);
      const std::string& inner = followed.proxyName;
      // Following the selections ended at another name, so this entry is a group leading to an
      // inner node.
      const bool nested = !inner.empty() && inner != n.name;
      // The chain name goes on the line that names the final node. With chain "Exit" on and "Auto"
      // selected and leading to "Tokyo 1", the title stays "Auto" and the inner text reads "Tokyo
      // 1 → Exit" behind Japan's flag. Selected directly, "Tokyo 1" carries both in its title.
      const bool applies = r.selected && chainOn;
      r.title = withFlag(r.name, appendChainProxyName(applies && !nested, chainName, r.name));
      if (nested) {
        const QString innerName = QString::fromStdString(inner);
        r.innerText = appendChainProxyName(applies, chainName, withFlag(innerName, innerName));
      }
      r.delay = delayAt(followed);
      rows.push_back(std::move(r));
    }
    // Shown against total, such as "3/12" when the filters leave three of twelve nodes.
    countText_ = QString::number(rows.size()) + QLatin1Char('/') + QString::number(members.size());
    // An empty group is not a filter miss; its text is chosen by the block after this one.
    noMatches_ = !members.empty() && rows.empty();
    emptyText_ = noMatches_ ? l10n::messageFor(QStringLiteral("No nodes match these filters"),
                                               QStringLiteral("noMatchingNodes"))
                            : QString();
  } else {
    countText_.clear();
    noMatches_ = false;
  }
  // Must follow the branches above, since it replaces the text they set for a group without nodes
  // and supplies the only one when there is no group.
  if (!group_ || group_->all.isEmpty()) {
    emptyText_ = coreDown_ ? l10n::messageFor(QStringLiteral("Core connection failed. Check the core status."),
                                              QStringLiteral("coreConnectionFailedPrompt"))
                           : l10n::messageFor(QStringLiteral("Click the sync button at the top to update nodes."),
                                              QStringLiteral("syncNodesPrompt"));
  }
  // The rows go in last, after the texts and flags are set, so a handler of the model's own
  // signals already reads matching values from the dialog.
  rows_.setRows(std::move(rows));
  emit changed();
}

void NodeDialogState::setSearchText(const QString& text) {
  // An unchanged value returns early, which keeps a two-way QML binding from rebuilding in a
  // circle.
  if (text == search_) return;
  search_ = text;
  if (container_) rebuild();
}

void NodeDialogState::setSortMode(int mode) {
  // Values outside 0 to 2 are ignored before the cast; the upper bound has to grow along with
  // `NodeSortMode`.
  if (mode < 0 || mode > 2 || mode == sortMode()) return;
  sortMode_ = static_cast<NodeSortMode>(mode);
  if (container_) rebuild();
}

void NodeDialogState::setHideUnavailable(bool on) {
  if (on == hideUnavailable_) return;
  hideUnavailable_ = on;
  if (container_) rebuild();
}

void NodeDialogState::selectDialogGroup(const QString& name) {
  dialogGroup_ = name.toStdString();
  // Only the search is cleared; sort mode and the unavailable filter carry over to the new group.
  // Picking the group already shown clears it as well.
  search_.clear();
  if (container_) rebuild();
}

void NodeDialogState::selectNode(const QString& name) {
  auto* a = actions();
  if (!group_ || !a) return;
  // Only passes the tap on. The row becomes selected when the providers report the change and a
  // rebuild follows.
  a->selectProxyNode(group_->name, group_->type, name.toStdString());
}

void NodeDialogState::testNode(const QString& name) {
  auto* a = actions();
  if (!group_ || !a) return;
  // The lambda captures nothing on purpose: its closure is a temporary that dies after the call,
  // while parameters are copied into the coroutine frame and survive suspension. It does not touch
  // the dialog, so it needs no alive check.
  [](state::NodeActions* a, std::string name, std::optional<std::string> url) -> QCoro::Task<void> {
    try {
      co_await a->testProxyDelay(name, url);
    } catch (const std::exception&) {
      // The node keeps its earlier mark; the next test writes it again.
    }
  }(a, name.toStdString(), group_->testUrl);
}

void NodeDialogState::runDelayTest() {
  auto* a = actions();
  // One test at a time: `testing_` stays set until the coroutine ends, and further requests are
  // dropped meanwhile.
  if (!group_ || testing_ || !a) return;
  testing_ = true;
  emit changed();
  // The group name is copied at the start, so switching groups during the test does not redirect
  // it. `alive` is held weakly, and `me` may be used only after it has been checked.
  [](NodeDialogState* me, std::weak_ptr<bool> alive, state::NodeActions* a, ProviderContainer* c,
     std::string group) -> QCoro::Task<void> {
    bool ok = true;
    try {
      std::optional<std::string> shown = group;
      co_await a->testDefaultGroupDelays(shown);
      // The dialog may have closed during the test; the group refresh is then skipped. An
      // exception from the refresh counts as a failed test, just like one from the test itself.
      if (!alive.expired() && *alive.lock()) {
        auto proxies = c->notifier(state::proxiesActionProvider);
        co_await proxies->updateGroups();
      }
    } catch (const std::exception&) {
      ok = false;
    }
    // Checked again because the refresh suspended too. Past this point both outcomes clear
    // `testing_`, so a failure does not leave the button blocked.
    if (alive.expired() || !*alive.lock()) co_return;
    if (!ok)
      a->showNotice(l10n::messageFor(QStringLiteral("Latency test failed. Please try again."),
                                     QStringLiteral("delayTestFailed")));
    me->testing_ = false;
    emit me->changed();
    emit me->testFinished(ok);
  }(this, alive_, a, container_, group_->name);
}

void NodeDialogState::opened() {
  if (!container_) return;
  // Requires a connected core, which is stricter than `coreDown_`: a status that is neither
  // connected nor disconnected skips the refresh without counting as down.
  if (container_->read(state::coreStatusProvider) != models::CoreStatus::connected) return;
  container_->notifier(state::proxiesActionProvider)->updateGroups();
}

}  // namespace tarvolen::screens::dashboard
